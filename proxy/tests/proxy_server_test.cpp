#include "proxy/proxy_server.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/system/system_error.hpp>
#include <atomic>
#include <chrono>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "proxy/tests/descriptor_limit.h"
#include "proxy/tests/port_queues.h"
#include "proxy/tests/proxy_test_support.h"

namespace velmora {
namespace proxy_server_test {

using namespace proxy_test;
using asio::ip::tcp;

TEST(ProxyServerLifecycle, PortIsZeroUntilListeningAndStopIsIdempotent) {
  LoopThread loop;
  PriceTable prices = defaultPriceTable();
  ProxyServer server(loop.io, plainListener(1), &prices, {}, nullptr, nullptr);
  EXPECT_EQ(server.port(), 0);
  server.stop();
  server.start();
  const uint16_t port = server.port();
  EXPECT_NE(port, 0);

  ListenerConfig taken = plainListener(1);
  taken.listenPort = port;
  ProxyServer second(loop.io, taken, &prices, {}, nullptr, nullptr);
  try {
    second.start();
    ADD_FAILURE() << "a second listener bound the same port";
  } catch (const boost::system::system_error& e) {
    EXPECT_EQ(std::string(e.what()).rfind("bind", 0), 0u) << e.what();
  }
  EXPECT_EQ(second.port(), 0);

  runOn(loop.io, [&] {
    server.stop();
    server.stop();
  });
  EXPECT_EQ(server.port(), 0);
  loop.stop();
}

// The upstream connection of the first request carries the others too.
TEST(ProxyServerConnections, KeepAliveCarriesRequestsOneAfterAnotherOverOneUpstreamConnection) {
  FakeUpstream upstream(answerJson(R"({"ok":true})"));
  ProxyHarness proxy(plainListener(upstream.port()));
  TestClient client(proxy.port());
  for (int i = 0; i < 3; ++i) {
    client.send(makePost("/v1/messages", R"({"n":)" + std::to_string(i) + "}"));
    const auto response = client.receive();
    ASSERT_TRUE(response);
    EXPECT_EQ(response->body(), R"({"ok":true})");
  }
  EXPECT_EQ(upstream.connections(), 1);
  ASSERT_TRUE(proxy.waitForTurns(3));
}

TEST(ProxyServerConnections, ConnectIsRefusedWithoutInterception) {
  FakeUpstream upstream(answerJson("{}"));
  ProxyHarness proxy(plainListener(upstream.port()));
  struct Case {
    const char* version;
    const char* expected;
  };
  const Case cases[] = {
      {"HTTP/1.1",
       "HTTP/1.1 405 Method Not Allowed\r\nContent-Type: text/plain\r\nContent-Length: 45\r\n"
       "Connection: close\r\n\r\nThis Velmora listener does not proxy CONNECT."},
      {"HTTP/1.0",
       "HTTP/1.0 405 Method Not Allowed\r\nContent-Type: text/plain\r\nContent-Length: 45\r\n\r\n"
       "This Velmora listener does not proxy CONNECT."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.version);
    TestClient client(proxy.port());
    client.sendRaw(std::string("CONNECT chat.example.com:443 ") + c.version + "\r\nHost: chat.example.com\r\n\r\n");
    EXPECT_EQ(client.readToEnd(), c.expected);
  }
  EXPECT_EQ(upstream.connections(), 0);
  EXPECT_TRUE(proxy.captured().turns.empty());
}

// A request that is not HTTP as it must be written hears why, in its
// provider's shape; one that stops or outgrows the body limit is closed
// without an answer. Neither leaves a record, and the listener goes on
// serving everyone else.
TEST(ProxyServerConnections, BadRequestsAreAnsweredOrClosed) {
  FakeUpstream upstream(answerJson("{}"));
  ListenerConfig config = plainListener(upstream.port());
  config.bodyLimit = 1024;
  ProxyHarness proxy(config);

  const std::string bigHeader = "POST /v1/messages HTTP/1.1\r\nHost: x\r\nX-Pad: " + std::string(9000, 'a') +
                                "\r\nContent-Length: 2\r\n\r\n{}";
  const std::string bigBody =
      "POST /v1/messages HTTP/1.1\r\nHost: x\r\nContent-Length: 2048\r\n\r\n" + std::string(2048, 'b');
  const std::string bigChunked = "POST /v1/messages HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n800\r\n" +
                                 std::string(2048, 'c') + "\r\n0\r\n\r\n";
  struct Case {
    const char* name;
    std::string bytes;
    int status;  // 0: closed without an answer
  };
  const Case cases[] = {
      {"header over 8 KiB", bigHeader, 431},
      {"malformed request line", "GARBAGE\r\n\r\n", 400},
      {"bad header", "GET / HTTP/1.1\r\nNo colon here\r\n\r\n", 400},
      {"bad version", "GET / HTTP/9.9\r\nHost: x\r\n\r\n", 400},
      {"bad content length", "POST / HTTP/1.1\r\nContent-Length: -5\r\n\r\n", 400},
      {"bad chunk", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", 400},
      {"body over the limit", bigBody, 0},
      {"chunked body over the limit", bigChunked, 0},
      {"client leaves mid-body", "POST / HTTP/1.1\r\nContent-Length: 100\r\n\r\n{\"half\":", 0},
      {"client leaves mid-header", "POST / HTTP/1.1\r\nContent-", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestClient client(proxy.port());
    client.sendRaw(c.bytes);
    client.shutdownSend();
    if (c.status == 0) {
      EXPECT_TRUE(client.closedWithoutAnswer());
      continue;
    }
    const auto response = client.receive();
    ASSERT_TRUE(response);
    EXPECT_EQ(response->result_int(), c.status);
    EXPECT_EQ((*response)[http::field::connection], "close");
    EXPECT_EQ((*response)[http::field::content_type], "application/json");
    EXPECT_TRUE(client.closedWithoutAnswer());
  }
  EXPECT_EQ(upstream.connections(), 0);

  TestClient good(proxy.port());
  good.send(makePost("/v1/messages", "{}"));
  ASSERT_TRUE(good.receive());
  ASSERT_TRUE(proxy.waitForTurns(1));
  EXPECT_EQ(proxy.captured().turns.size(), 1u);
}

TEST(ProxyServerConnections, StopLeavesOpenConnectionsServed) {
  FakeUpstream upstream(answerJson(R"({"late":true})"));
  ProxyHarness proxy(plainListener(upstream.port()));
  TestClient waiting(proxy.port());
  // Accepted before the listener stops.
  ASSERT_TRUE(waitUntilTaken(proxy.port()));
  runOn(proxy.loop.io, [&] { proxy.server->stop(); });

  waiting.send(makePost("/v1/messages", "{}"));
  const auto response = waiting.receive();
  ASSERT_TRUE(response);
  EXPECT_EQ(response->body(), R"({"late":true})");
  EXPECT_THROW(TestClient(proxy.port()), boost::system::system_error);
}

TEST(ProxyServerConnections, IdleClientsAreClosedButTricklingOnesAreNot) {
  FakeUpstream upstream(answerJson("{}"));
  ListenerConfig config = plainListener(upstream.port());
  config.clientIdleTimeoutSeconds = 2;
  ProxyHarness proxy(config);

  TestClient silent(proxy.port());
  EXPECT_TRUE(silent.closedWithoutAnswer());

  // The limit counts from the last byte: a request that keeps arriving in
  // small pieces for longer than the limit is still read. A piece every
  // 150 ms leaves a busy machine most of the limit to take each.
  TestClient trickling(proxy.port());
  const std::string request = "POST /v1/messages HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\n{}";
  for (size_t i = 0; i < request.size(); i += 3) {
    trickling.sendRaw(request.substr(i, 3));
    std::this_thread::sleep_for(150ms);
  }
  ASSERT_TRUE(trickling.receive());
  // Idle again after its answer.
  EXPECT_TRUE(trickling.closedWithoutAnswer());
}

// At its limit a listener with every connection busy leaves newcomers in
// the backlog; once connections are idle again, the one idle longest is
// closed to make room.
TEST(ProxyServerConnections, ConnectionsBeyondTheLimitWaitWhileAllAreBusy) {
  std::atomic<bool> release{false};
  FakeUpstream upstream([&release](UpstreamConn& conn) -> asio::awaitable<void> {
    while (co_await conn.readRequest()) {
      co_await conn.waitFor(release);
      if (!co_await conn.write(rawResponse(200, "application/json", R"({"served":true})"))) co_return;
    }
  });
  ListenerConfig config = plainListener(upstream.port());
  config.maxConnections = 2;
  ProxyHarness proxy(config);

  std::vector<std::unique_ptr<TestClient>> held;
  for (int i = 0; i < 2; ++i) {
    held.push_back(std::make_unique<TestClient>(proxy.port()));
    held.back()->send(makePost("/v1/messages", "{}"));
  }
  const auto giveUp = std::chrono::steady_clock::now() + 15s;
  while (upstream.requests().size() < 2 && std::chrono::steady_clock::now() < giveUp) std::this_thread::sleep_for(1ms);
  ASSERT_EQ(upstream.requests().size(), 2u);
  asio::io_context io;
  tcp::socket waiting(io);
  waiting.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), proxy.port()));
  asio::write(waiting, asio::buffer(std::string("GET /v1/models HTTP/1.1\r\nHost: x\r\n\r\n")));
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(waiting.available(), 0u);

  release = true;
  for (const auto& client : held) ASSERT_TRUE(client->receive());
  beast::flat_buffer buffer;
  Response response;
  boost::system::error_code readError = asio::error::timed_out;
  http::async_read(waiting, buffer, response, [&](boost::system::error_code ec, size_t) { readError = ec; });
  io.run_for(15s);
  ASSERT_FALSE(readError) << readError.message();
  EXPECT_EQ(response.body(), R"({"served":true})");
  // One of the two, idle since its answer, made room; the other is served still.
  int served = 0;
  for (const auto& client : held) {
    client->send(makePost("/v1/messages", "{}"));
    served += client->receive() ? 1 : 0;
  }
  EXPECT_EQ(served, 1);
}

// With no descriptor left every accept fails; the loop must keep trying
// and take the waiting connection once descriptors are back. That it pauses
// between tries is a matter of time, which no test here measures.
//
// While the process has no descriptor free, nothing else may run for the
// first time: the sanitizer's type check opens a pipe on its first look at a
// type and reports a valid object as invalid when it cannot. So the proxy's
// paths are run once beforehand, and its loop is idle before the limit drops.
TEST(ProxyServerAccept, RecoversAfterAcceptsFailForLackOfDescriptors) {
  FakeUpstream upstream(answerJson(R"({"after":"recovery"})"));
  ProxyHarness proxy(plainListener(upstream.port()));
  {
    // Accepted, read, answered and closed by the proxy, so the client sees
    // its end.
    TestClient warmUp(proxy.port());
    warmUp.sendRaw("GARBAGE\r\n\r\n");
    warmUp.shutdownSend();
    ASSERT_TRUE(warmUp.readToEnd().starts_with("HTTP/1.1 400 "));
  }
  // The turn that closed it is over once a task posted now has run; what
  // that turn queued is over once a second one has.
  runOn(proxy.loop.io, [] {});
  runOn(proxy.loop.io, [] {});

  asio::io_context io;
  tcp::socket client(io);
  client.open(tcp::v4());
  const int lowestFree = ::dup(client.native_handle());
  ASSERT_GE(lowestFree, 0);
  ::close(lowestFree);

  {
    const proxy_test::DescriptorLimit limit(lowestFree);
    ASSERT_TRUE(limit.applied());
    client.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), proxy.port()));
    // Two failures: the loop tried again after its pause and failed again.
    const auto giveUp = std::chrono::steady_clock::now() + 15s;
    while (proxy.server->failedAccepts() < 2 && std::chrono::steady_clock::now() < giveUp) {
      std::this_thread::sleep_for(1ms);
    }
  }
  ASSERT_GE(proxy.server->failedAccepts(), 2);

  const std::string request = "GET /v1/models HTTP/1.1\r\nHost: x\r\n\r\n";
  asio::write(client, asio::buffer(request));
  beast::flat_buffer buffer;
  Response response;
  boost::system::error_code readError = asio::error::timed_out;
  http::async_read(client, buffer, response, [&](boost::system::error_code ec, size_t) { readError = ec; });
  io.run_for(15s);
  ASSERT_FALSE(readError) << readError.message();
  EXPECT_EQ(response.body(), R"({"after":"recovery"})");
}

// Random and cut requests, one connection each; the listener must survive
// all of them and still answer a good request.
TEST(ProxyServerFuzz, SurvivesRandomAndTruncatedRequests) {
  FakeUpstream upstream(answerJson(R"({"ok":1})"));
  ListenerConfig config = plainListener(upstream.port());
  config.bodyLimit = 4096;
  ProxyHarness proxy(config);

  const std::vector<std::string> seeds = {
      "POST /v1/messages HTTP/1.1\r\nHost: a\r\nContent-Type: application/json\r\nContent-Length: 27\r\n\r\n"
      R"({"model":"m","messages":[]})",
      "POST /v1/chat/completions HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n"
      "5\r\n{\"a\":\r\n2\r\n1}\r\n0\r\n\r\n",
      "GET /v1/models?x=1 HTTP/1.0\r\nConnection: keep-alive\r\n\r\n",
      "CONNECT h:443 HTTP/1.1\r\nHost: h:443\r\n\r\n",
      "OPTIONS * HTTP/1.1\r\nHost: a\r\nExpect: 100-continue\r\nContent-Length: 0\r\n\r\n",
  };
  std::mt19937 random(20260811);
  auto pick = [&](size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(random); };
  const auto giveUp = std::chrono::steady_clock::now() + 60s;
  int sent = 0;
  for (; sent < 2000 && std::chrono::steady_clock::now() < giveUp; ++sent) {
    std::string bytes = seeds[pick(seeds.size())];
    switch (sent % 4) {
      case 0:  // cut short
        bytes.resize(pick(bytes.size() + 1));
        break;
      case 1:  // a few bytes flipped
        for (int i = 0; i < 3; ++i) bytes[pick(bytes.size())] = static_cast<char>(pick(256));
        break;
      case 2:  // noise
        bytes.assign(pick(300), '\0');
        for (char& c : bytes) c = static_cast<char>(pick(256));
        break;
      default:  // a piece of one request glued to another
        bytes = bytes.substr(0, pick(bytes.size())) + seeds[pick(seeds.size())];
        break;
    }
    TestClient client(proxy.port());
    client.sendRaw(bytes);
    client.shutdownSend();
    client.readToEnd();
  }
  EXPECT_GT(sent, 100);

  TestClient good(proxy.port());
  good.send(makePost("/v1/messages", "{}"));
  const auto response = good.receive();
  ASSERT_TRUE(response);
  EXPECT_EQ(response->body(), R"({"ok":1})");
}

}  // namespace
}  // namespace velmora
