#include "proxy/upstream_pool.h"

#include <gtest/gtest.h>
#include <poll.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/write.hpp>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "proxy/tests/port_queues.h"
#include "proxy/tests/proxy_test_support.h"

namespace velmora {
namespace upstream_pool_test {

using namespace proxy_test;
using asio::ip::tcp;
using proxy_detail::PlainConnection;
using proxy_detail::TlsConnection;
using proxy_detail::UpstreamPool;
using proxy_detail::UpstreamPoolLimits;

// Answers the first request of each connection; what it does with a later
// request on the same connection is `later`'s business.
Session firstAnswerThen(std::string answer, std::function<asio::awaitable<void>(UpstreamConn&)> later) {
  return [answer, later](UpstreamConn& conn) -> asio::awaitable<void> {
    if (!co_await conn.readRequest()) co_return;
    if (!co_await conn.write(answer)) co_return;
    if (co_await conn.readRequest()) co_await later(conn);
  };
}

TEST(UpstreamPool, RequestsOfSeveralClientsShareOneUpstreamConnection) {
  FakeUpstream upstream(answerJson(R"({"ok":true})"));
  ProxyHarness proxy(plainListener(upstream.port()));
  for (int i = 0; i < 3; ++i) {
    TestClient client(proxy.port());
    client.send(makePost("/v1/messages", "{}"));
    const auto response = client.receive();
    ASSERT_TRUE(response);
    EXPECT_EQ(response->body(), R"({"ok":true})");
  }
  EXPECT_EQ(upstream.requests().size(), 3u);
  EXPECT_EQ(upstream.connections(), 1);
}

// An upstream that closed the kept connection while it sat idle: the next
// request goes over a new one and is answered.
TEST(UpstreamPool, ConnectionClosedWhileIdleIsReplaced) {
  FakeUpstream upstream([](UpstreamConn& conn) -> asio::awaitable<void> {
    if (!co_await conn.readRequest()) co_return;
    co_await conn.write(rawResponse(200, "application/json", R"({"n":1})"));
  });
  ProxyHarness proxy(plainListener(upstream.port()));
  TestClient client(proxy.port());
  for (int i = 0; i < 2; ++i) {
    client.send(makePost("/v1/messages", "{}"));
    const auto response = client.receive();
    ASSERT_TRUE(response);
    EXPECT_EQ(response->body(), R"({"n":1})");
    // The upstream's close has reached the proxy before the next request.
    ASSERT_TRUE(waitUntilClosedBy(upstream.port()));
  }
  EXPECT_EQ(upstream.connections(), 2);
  EXPECT_EQ(upstream.requests().size(), 2u);
}

// Even a connection given back a moment ago is looked at before it is
// taken, so an upstream that hangs up right after each answer is found out
// before the next request is written, which goes on a new connection. The
// next request comes as soon as the close has reached the proxy's side: one
// that comes before it takes the connection the upstream is closing, which
// the test after this one is about.
TEST(UpstreamPool, RequestsRightAfterAnUpstreamHangUpAreAnswered) {
  FakeUpstream upstream([](UpstreamConn& conn) -> asio::awaitable<void> {
    if (!co_await conn.readRequest()) co_return;
    co_await conn.write(rawResponse(200, "application/json", R"({"n":1})"));
  });
  ProxyHarness proxy(plainListener(upstream.port()));
  TestClient client(proxy.port());
  for (int i = 0; i < 20; ++i) {
    client.send(makePost("/v1/messages", "{}"));
    const auto response = client.receive();
    ASSERT_TRUE(response);
    EXPECT_EQ(response->body(), R"({"n":1})");
    ASSERT_TRUE(waitUntilClosedBy(upstream.port()));
  }
  EXPECT_EQ(upstream.requests().size(), static_cast<size_t>(upstream.connections()));
}

// The close can also race the next request: the upstream takes it and hangs
// up, with or without a byte of answer. It may have acted on the request, so
// the request is never sent again: the client hears what the upstream did.
TEST(UpstreamPool, ReusedConnectionThatTookTheRequestNeverSendsItAgain) {
  struct Case {
    const char* name;
    std::function<asio::awaitable<void>(UpstreamConn&)> later;
  };
  const Case cases[] = {
      {"closed without a byte", [](UpstreamConn&) -> asio::awaitable<void> { co_return; }},
      {"reset without a byte", [](UpstreamConn& conn) -> asio::awaitable<void> {
         conn.reset();
         co_return;
       }},
      {"closed inside the header", [](UpstreamConn& conn) -> asio::awaitable<void> {
         co_await conn.write("HTTP/1.1 200 OK\r\nContent-");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeUpstream upstream(firstAnswerThen(rawResponse(200, "application/json", "{}"), c.later));
    ProxyHarness proxy(plainListener(upstream.port()));
    TestClient client(proxy.port());
    client.send(makePost("/v1/messages", R"({"first":true})"));
    ASSERT_TRUE(client.receive());
    client.send(makePost("/v1/messages", R"({"second":true})"));
    const auto response = client.receive();
    ASSERT_TRUE(response);
    EXPECT_EQ(response->result_int(), 502);
    const std::vector<Request> requests = upstream.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests.back().body(), R"({"second":true})");
    EXPECT_EQ(upstream.connections(), 1);
    ASSERT_TRUE(proxy.waitForTurns(2));
    EXPECT_EQ(proxy.captured().transcripts[1].status, 502);
  }
}

// A server that gives up a kept connection answers the request that raced
// its close with 408 and hangs up: that request goes again on a new
// connection. On a new connection a 408 is the upstream's answer.
TEST(UpstreamPool, RequestTimeoutOnAKeptConnectionIsRetriedOnce) {
  const std::string timeout = "HTTP/1.1 408 Request Timeout\r\nConnection: close\r\nContent-Length: 0\r\n\r\n";
  FakeUpstream upstream(firstAnswerThen(rawResponse(200, "application/json", "{}"),
                                        [timeout](UpstreamConn& conn) -> asio::awaitable<void> {
                                          co_await conn.write(timeout);
                                        }));
  ProxyHarness proxy(plainListener(upstream.port()));
  TestClient client(proxy.port());
  for (int i = 0; i < 2; ++i) {
    client.send(makePost("/v1/messages", "{}"));
    const auto response = client.receive();
    ASSERT_TRUE(response);
    EXPECT_EQ(response->result_int(), 200);
  }
  EXPECT_EQ(upstream.requests().size(), 3u);
  EXPECT_EQ(upstream.connections(), 2);
  ASSERT_TRUE(proxy.waitForTurns(2));
  EXPECT_EQ(proxy.captured().transcripts[1].status, 200);

  FakeUpstream alwaysTimeout(answerEach([timeout](const Request&) { return timeout; }));
  ProxyHarness direct(plainListener(alwaysTimeout.port()));
  TestClient second(direct.port());
  second.send(makePost("/v1/messages", "{}"));
  const auto response = second.receive();
  ASSERT_TRUE(response);
  EXPECT_EQ(response->result_int(), 408);
  EXPECT_EQ(alwaysTimeout.requests().size(), 1u);
}

// Answers after which the upstream connection is not fit for another
// request, although the upstream keeps it open: each request gets a new one,
// and the client still gets every answer.
TEST(UpstreamPool, ConnectionIsKeptOnlyAfterAnAnswerReadCleanlyToItsEnd) {
  struct Case {
    const char* name;
    std::string answer;
    std::string body;
  };
  const Case cases[] = {
      {"Connection: close", rawResponse(200, "application/json", "{}", "Connection: close\r\n"), "{}"},
      // Refused as what it is: a 504 when the deadline ends the wait for its rest.
      {"answer cut short", "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 100\r\n\r\n{\"par",
       R"({"error":{"message":"velmora: answer cut short after 5 of 100 bytes: timed out","type":"api_error"},)"
       R"("type":"error"})"},
      {"bytes after the answer", rawResponse(200, "application/json", "{}") + "HTTP/1.1 200 OK\r\n", "{}"},
      {"HTTP/1.0 answer", "HTTP/1.0 200 OK\r\nContent-Type: application/json\r\nContent-Length: 2\r\n\r\n{}", "{}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeUpstream upstream(answerEach([&c](const Request&) { return c.answer; }));
    ListenerConfig config = plainListener(upstream.port());
    config.upstreamTimeoutSeconds = 1;  // ends the wait for the cut answer's rest
    ProxyHarness proxy(config);
    for (int i = 0; i < 2; ++i) {
      TestClient client(proxy.port());
      client.send(makePost("/v1/messages", "{}"));
      const auto response = client.receive();
      ASSERT_TRUE(response);
      EXPECT_EQ(response->body(), c.body);
    }
    EXPECT_EQ(upstream.connections(), 2);
  }
}

// An HTTP/1.0 client without keep-alive: the upstream was asked as HTTP/1.0
// too and may close, so its connection is not kept.
TEST(UpstreamPool, RequestOverHttp10IsNotFollowedOnItsConnection) {
  FakeUpstream upstream(answerJson("{}"));
  ProxyHarness proxy(plainListener(upstream.port()));
  for (int i = 0; i < 2; ++i) {
    TestClient client(proxy.port());
    Request request = makePost("/v1/messages", "{}");
    request.version(10);
    client.send(request);
    ASSERT_TRUE(client.receive());
  }
  EXPECT_EQ(upstream.connections(), 2);
}

// Real sockets for the pool itself: connections to a listener on 127.0.0.1
// that the test accepts and keeps.
class PoolSockets : public ::testing::Test {
 protected:
  PoolSockets() : acceptor(io, tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0)) {}

  template <typename Connection, typename... Args>
  std::unique_ptr<Connection> connect(Args&&... args) {
    auto connection = std::make_unique<Connection>(io, std::forward<Args>(args)...);
    auto& socket = beast::get_lowest_layer(connection->stream).socket();
    socket.connect(acceptor.local_endpoint());
    peers.push_back(acceptor.accept());
    return connection;
  }

  UpstreamTarget target(std::string host, bool tls) const {
    return UpstreamTarget{std::move(host), acceptor.local_endpoint().port(), tls, "test", true};
  }

  asio::io_context io;
  tcp::acceptor acceptor;
  std::vector<tcp::socket> peers;
  asio::ssl::context tls{asio::ssl::context::tls_client};
};

// A TLS connection was verified for one host name: it must never carry a
// request for another name, even one that reaches the same address and port,
// nor a request in clear.
TEST_F(PoolSockets, TargetsNeverShareConnections) {
  UpstreamPool pool(io);
  auto kept = connect<TlsConnection>(tls);
  const TlsConnection* keptAddress = kept.get();
  pool.give(target("localhost", true), std::move(kept));
  EXPECT_EQ(pool.takeTls(target("127.0.0.1", true)), nullptr);
  EXPECT_EQ(pool.takeTls(target("LOCALHOST", true)), nullptr);
  EXPECT_EQ(pool.takePlain(target("localhost", false)), nullptr);
  UpstreamTarget otherPort = target("localhost", true);
  otherPort.port = static_cast<uint16_t>(otherPort.port + 1);
  EXPECT_EQ(pool.takeTls(otherPort), nullptr);
  EXPECT_EQ(pool.idleCount(), 1);
  EXPECT_EQ(pool.takeTls(target("localhost", true)).get(), keptAddress);
  EXPECT_EQ(pool.idleCount(), 0);
}

TEST_F(PoolSockets, ClosedResetOrChattyIdleConnectionsAreDropped) {
  UpstreamPool pool(io);
  const UpstreamTarget to = target("127.0.0.1", false);
  auto fresh = connect<PlainConnection>();
  const PlainConnection* freshAddress = fresh.get();
  pool.give(to, std::move(fresh));  // oldest: the one left when the others go
  std::vector<int> others;
  for (int i = 0; i < 3; ++i) {
    auto other = connect<PlainConnection>();
    others.push_back(beast::get_lowest_layer(other->stream).socket().native_handle());
    pool.give(to, std::move(other));
  }
  peers[1].close();
  peers[2].set_option(asio::socket_base::linger(true, 0));
  peers[2].close();
  asio::write(peers[3], asio::buffer(std::string("HTTP/1.1 408 Request Timeout\r\n\r\n")));
  // What each peer did has reached its connection in the pool.
  for (const int fd : others) {
    pollfd readable{fd, POLLIN, 0};
    ASSERT_EQ(::poll(&readable, 1, 15000), 1);
  }
  EXPECT_EQ(pool.takePlain(to).get(), freshAddress);
  EXPECT_EQ(pool.takePlain(to), nullptr);
  EXPECT_EQ(pool.idleCount(), 0);
}

TEST_F(PoolSockets, LimitsAndIdleTimeBoundWhatIsKept) {
  UpstreamPoolLimits limits;
  limits.perTarget = 2;
  limits.total = 3;
  limits.idle = std::chrono::milliseconds(100);
  UpstreamPool pool(io, limits);
  const UpstreamTarget a = target("127.0.0.1", false);
  const UpstreamTarget b = target("localhost", false);
  auto first = connect<PlainConnection>();
  const PlainConnection* firstAddress = first.get();
  pool.give(a, std::move(first));
  for (int i = 0; i < 2; ++i) pool.give(a, connect<PlainConnection>());
  EXPECT_EQ(pool.idleCount(), 2);  // the oldest of a went
  for (int i = 0; i < 2; ++i) pool.give(b, connect<PlainConnection>());
  EXPECT_EQ(pool.idleCount(), 3);  // the pool is full: the last one was not kept
  auto taken = pool.takePlain(a);
  ASSERT_NE(taken, nullptr);
  EXPECT_NE(taken.get(), firstAddress);

  // Past the idle time nothing is handed out, and the sweep lets go of the
  // descriptors by itself.
  std::this_thread::sleep_for(150ms);
  EXPECT_EQ(pool.takePlain(b), nullptr);
  // The sweep is the loop's only work: the run ends once it has let go of
  // everything and stopped rearming.
  io.run_for(15s);
  EXPECT_EQ(pool.idleCount(), 0);
}

}  // namespace
}  // namespace velmora
