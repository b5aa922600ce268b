#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>

#include <array>
#include <cerrno>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/write.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <unordered_set>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "detect/local_pattern_detector.h"
#include "detect/tests/test_surrogate_secret.h"
#include "observe/clocks.h"
#include "protect/conversation_store.h"
#include "protect/protect_engine.h"
#include "proxy/cert_authority.h"
#include "proxy/openssl_handles.h"
#include "proxy/tests/interface_address.h"
#include "proxy/tests/proxy_test_support.h"
#include "proxy/tests/raw_socket_io.h"
#include "records/tests/temp_dir.h"

namespace velmora {
namespace connect_test {

using detect_test::testSurrogateSecret;

using namespace proxy_test;
using asio::ip::tcp;
using nlohmann::json;
using records_test::TempDir;
using SslPtr = std::unique_ptr<SSL, OpenSslFree<SSL_free>>;

constexpr const char* kEmail = "ann.lee@corp-mail.io";
constexpr const char* kAsk = "write to ";
constexpr const char* kRejected = "client rejected the local certificate";

std::string established(std::string_view version) {
  return std::string(version) + " 200 Connection Established\r\n\r\n";
}

std::string anthropicBody(const std::string& text) {
  return json{{"model", "claude-sonnet-4-5"}, {"messages", {{{"role", "user"}, {"content", text}}}}}.dump();
}

// The pseudonym the upstream received in place of the address.
std::string pseudonymIn(const Request& request) {
  const std::string content = json::parse(request.body())["messages"][0]["content"];
  return content.substr(std::string(kAsk).size());
}

// Answers with the text it was sent, so a pseudonym comes back to be restored.
Session echoTheAsk() {
  return answerEach([](const Request& request) {
    const json answer = {{"type", "message"},
                         {"model", "claude-sonnet-4-5"},
                         {"content", {{{"type", "text"}, {"text", "Sent to " + pseudonymIn(request) + "."}}}},
                         {"usage", {{"input_tokens", 20}, {"output_tokens", 4}}}};
    return rawResponse(200, "application/json", answer.dump());
  });
}

// The intercepting listener's own pieces: a local authority that may sign
// for localhost, in a state directory of its own. Built before the harness,
// so it outlives the listener.
struct Interception {
  Interception() : authority(dir.path("state"), {"localhost"}) { TestPki::shared(); }

  // As the daemon sets it up: nothing on this machine is reached for a host
  // that no route names.
  ListenerConfig listener(std::unordered_map<std::string, InterceptRoute> routes) {
    ListenerConfig config = plainListener(1, "intercepted");
    config.interceptCa = &authority;
    config.routes = std::move(routes);
    return config;
  }

  // With the test's servers on 127.0.0.1 and ::1 standing in for hosts
  // elsewhere, as tunnels and absolute-form requests would reach them.
  ListenerConfig standInListener(std::unordered_map<std::string, InterceptRoute> routes) {
    ListenerConfig config = listener(std::move(routes));
    config.reachableLocalAddresses = {asio::ip::make_address("127.0.0.1"), asio::ip::make_address("::1")};
    return config;
  }

  TempDir dir;
  CertificateAuthority authority;
};

// Protect mode as the daemon hands it to a listener.
// The loop outlives the engine, as in the daemon.
struct Protection {
  Protection() : engine(&store, &detector, 8) {}
  void enable(ListenerConfig& config) {
    config.mode = 1;
    config.sharedEngine = &engine;
  }
  LoopThread loop;
  LocalPatternDetector detector{testSurrogateSecret()};
  ConversationStore store{nullptr};
  ProtectEngine engine;
};

// A blocking client socket to a port on 127.0.0.1; every wait gives up
// after 15 s.
class RawClient {
 public:
  explicit RawClient(uint16_t port) : socket(io) {
    socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    limitWaits(fd());
  }

  int fd() { return socket.native_handle(); }

  void send(std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t sent = ::send(fd(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
      ASSERT_GT(sent, 0) << "send failed";
      bytes.remove_prefix(static_cast<size_t>(sent));
    }
  }

  // Up to and including the empty line that ends a reply's header; less
  // when the connection ends first.
  std::string readHead() {
    std::string head;
    char byte = 0;
    while (head.find("\r\n\r\n") == std::string::npos && ::recv(fd(), &byte, 1, 0) == 1) head += byte;
    return head;
  }

  std::string readExactly(size_t count) { return receiveUpTo(fd(), count); }

  // Every byte up to the peer's end of stream; nothing when the wait ran
  // out or the connection failed first.
  std::optional<std::string> readToEof() { return receiveToEnd(fd()); }

  void shutdownSend() { ::shutdown(fd(), SHUT_WR); }

 private:
  asio::io_context io;
  tcp::socket socket;
};

std::string connectRequest(const std::string& authority, std::string_view version = "HTTP/1.1") {
  return "CONNECT " + authority + " " + std::string(version) + "\r\nHost: " + authority + "\r\n\r\n";
}

// A TLS client that reaches host:port through the proxy's CONNECT, trusts
// only `trustFile` (nothing when it is empty) and checks the certificate
// for the host name, the way a browser would.
class TlsViaProxy {
 public:
  TlsViaProxy(uint16_t proxyPort, const std::string& host, uint16_t port, const std::string& trustFile,
              const std::vector<std::string>& alpn = {"http/1.1"})
      : raw(proxyPort), authority(host + ":" + std::to_string(port)) {
    context.reset(SSL_CTX_new(TLS_client_method()));
    SSL_CTX_set_verify(context.get(), SSL_VERIFY_PEER, nullptr);
    if (!trustFile.empty()) {
      EXPECT_EQ(SSL_CTX_load_verify_locations(context.get(), trustFile.c_str(), nullptr), 1);
    }
    ssl.reset(SSL_new(context.get()));
    SSL_set_tlsext_host_name(ssl.get(), host.c_str());
    SSL_set1_host(ssl.get(), host.c_str());
    std::string wire;
    for (const std::string& protocol : alpn) wire.append(1, static_cast<char>(protocol.size())).append(protocol);
    if (!wire.empty()) {
      SSL_set_alpn_protos(ssl.get(), reinterpret_cast<const unsigned char*>(wire.data()),
                          static_cast<unsigned>(wire.size()));
    }
  }

  // Sends the CONNECT, with the ClientHello in the same write when asked,
  // and returns the proxy's reply header.
  std::string connect(bool helloAlong = false) {
    std::string bytes = connectRequest(authority);
    if (helloAlong) {
      BIO* in = BIO_new(BIO_s_mem());
      BIO* out = BIO_new(BIO_s_mem());
      SSL_set_bio(ssl.get(), in, out);
      EXPECT_EQ(SSL_connect(ssl.get()), -1);  // the hello is out; the answer is awaited
      char* hello = nullptr;
      const long size = BIO_get_mem_data(out, &hello);
      bytes.append(hello, static_cast<size_t>(size));
    }
    raw.send(bytes);
    return raw.readHead();
  }

  // Runs (or finishes) the handshake over the tunnel.
  bool handshake() {
    BIO* wire = BIO_new_socket(raw.fd(), BIO_NOCLOSE);
    SSL_set_bio(ssl.get(), wire, wire);
    ERR_clear_error();
    const int result = SSL_connect(ssl.get());
    failureReason = result == 1 ? 0 : ERR_GET_REASON(ERR_peek_error());
    return result == 1;
  }

  std::string alpn() const {
    const unsigned char* data = nullptr;
    unsigned int length = 0;
    SSL_get0_alpn_selected(ssl.get(), &data, &length);
    return std::string(reinterpret_cast<const char*>(data), length);
  }

  void send(const Request& request) {
    std::ostringstream text;
    text << request;
    const std::string bytes = text.str();
    ASSERT_EQ(SSL_write(ssl.get(), bytes.data(), static_cast<int>(bytes.size())), static_cast<int>(bytes.size()));
  }

  std::optional<Response> receive() {
    http::response_parser<http::string_body> parser;
    parser.eager(true);
    for (;;) {
      if (!pending.empty()) {
        boost::system::error_code ec;
        const size_t used = parser.put(asio::buffer(pending), ec);
        pending.erase(0, used);
        if (parser.is_done()) return parser.release();
        if (ec && ec != http::error::need_more) return std::nullopt;
        if (!ec && used > 0) continue;
      }
      std::array<char, 16384> chunk;
      const int got = SSL_read(ssl.get(), chunk.data(), static_cast<int>(chunk.size()));
      if (got <= 0) return std::nullopt;
      pending.append(chunk.data(), static_cast<size_t>(got));
    }
  }

  // Sends the close alert; true when the proxy answers with its own.
  bool closeCleanly() {
    int result = SSL_shutdown(ssl.get());
    if (result == 0) result = SSL_shutdown(ssl.get());
    return result == 1;
  }

  RawClient raw;
  int failureReason = 0;

 private:
  std::string authority;
  SslCtxPtr context;
  SslPtr ssl;
  std::string pending;
};

// What a raw upstream saw of its connections.
struct Seen {
  void append(const char* bytes, size_t count) {
    std::lock_guard<std::mutex> lock(mutex);
    data.append(bytes, count);
  }
  std::string bytes() const {
    std::lock_guard<std::mutex> lock(mutex);
    return data;
  }
  // Waits (up to 15 s) until a connection has ended.
  bool waitClosed() const {
    const auto giveUp = std::chrono::steady_clock::now() + 15s;
    while (!closed && std::chrono::steady_clock::now() < giveUp) std::this_thread::sleep_for(2ms);
    return closed;
  }
  mutable std::mutex mutex;
  std::string data;
  std::atomic<bool> closed{false};
};

using Script = std::function<asio::awaitable<void>(tcp::socket&)>;

// A server on 127.0.0.1 that runs `script` on each connection's raw socket.
class RawUpstream {
 public:
  explicit RawUpstream(Script script)
      : acceptor(loop.io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)), script(std::move(script)) {
    asio::co_spawn(loop.io, acceptLoop(), asio::detached);
  }
  ~RawUpstream() { loop.stop(); }
  uint16_t port() const { return acceptor.local_endpoint().port(); }

 private:
  asio::awaitable<void> acceptLoop() {
    for (;;) {
      auto [ec, socket] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      asio::co_spawn(loop.io, serve(std::move(socket)), asio::detached);
    }
  }
  asio::awaitable<void> serve(tcp::socket socket) { co_await script(socket); }

  LoopThread loop;
  tcp::acceptor acceptor;
  Script script;
};

// Reads until the peer's end of stream, keeping what came; false when the
// connection failed instead.
asio::awaitable<bool> readAll(tcp::socket& socket, Seen& seen, bool echo) {
  std::array<char, 4096> chunk;
  for (;;) {
    auto [ec, got] = co_await socket.async_read_some(asio::buffer(chunk), asio::as_tuple(asio::use_awaitable));
    if (ec) co_return ec == asio::error::eof;
    seen.append(chunk.data(), got);
    if (echo) {
      auto [writeError, written] =
          co_await asio::async_write(socket, asio::buffer(chunk.data(), got), asio::as_tuple(asio::use_awaitable));
      if (writeError) co_return false;
    }
  }
}

// Echoes until the client half-closes, then sends a last word and
// half-closes too; notes when the proxy lets the connection go.
Script echoThenLastWord(std::shared_ptr<Seen> seen) {
  return [seen](tcp::socket& socket) -> asio::awaitable<void> {
    co_await readAll(socket, *seen, true);
    co_await asio::async_write(socket, asio::buffer(std::string_view("bye")), asio::as_tuple(asio::use_awaitable));
    boost::system::error_code ignored;
    socket.shutdown(tcp::socket::shutdown_send, ignored);
    std::array<char, 16> rest;
    co_await socket.async_read_some(asio::buffer(rest), asio::as_tuple(asio::use_awaitable));
    seen->closed = true;
  };
}

// Speaks first and finishes its side at once, then keeps reading.
Script greetAndHalfClose(std::shared_ptr<Seen> seen) {
  return [seen](tcp::socket& socket) -> asio::awaitable<void> {
    co_await asio::async_write(socket, asio::buffer(std::string_view("hello")), asio::as_tuple(asio::use_awaitable));
    boost::system::error_code ignored;
    socket.shutdown(tcp::socket::shutdown_send, ignored);
    if (co_await readAll(socket, *seen, false)) seen->closed = true;
  };
}

uint16_t closedPort() {
  asio::io_context io;
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  return acceptor.local_endpoint().port();
}

void expectRejectionRecord(const TurnRecord& turn, const std::string& app, int64_t before, int64_t after) {
  EXPECT_GE(turn.started_at_ms, before);
  EXPECT_LE(turn.started_at_ms, after);
  EXPECT_EQ(turn.app, app);
  EXPECT_TRUE(turn.blocked);
  EXPECT_EQ(turn.degrade_reason, std::optional<std::string>(kRejected));
  EXPECT_EQ(turn.ttft_ms, -1);
  EXPECT_EQ(turn.model, "");
  EXPECT_EQ(turn.protocol, Protocol::Unknown);
  EXPECT_EQ(turn.request_bytes, 0);
  EXPECT_EQ(turn.response_bytes, 0);
  EXPECT_EQ(turn.duration_ms, 0);
  EXPECT_EQ(turn.cost_micros, 0);
  EXPECT_FALSE(turn.unprotected);
  EXPECT_FALSE(turn.detector_degraded);
}

TEST(ConnectReplies, FailuresAreAnsweredAndClosedWithoutARecord) {
  Interception interception;
  ProxyHarness proxy(interception.standInListener({{"routed.invalid", {"claude-desktop", true}}}));
  const std::string unreachable = "127.0.0.1:" + std::to_string(closedPort());
  struct Case {
    const char* name;
    std::string request;
    std::string expected;
  };
  const Case cases[] = {
      {"host does not resolve", connectRequest("nowhere.invalid:443"),
       "HTTP/1.1 502 Bad Gateway\r\nContent-Type: text/plain\r\nContent-Length: 42\r\nConnection: close\r\n\r\n"
       "Velmora could not resolve nowhere.invalid."},
      {"routed host does not resolve either", connectRequest("routed.invalid:443", "HTTP/1.0"),
       "HTTP/1.0 502 Bad Gateway\r\nContent-Type: text/plain\r\nContent-Length: 41\r\n\r\n"
       "Velmora could not resolve routed.invalid."},
      {"nothing accepts", connectRequest(unreachable),
       "HTTP/1.1 502 Bad Gateway\r\nContent-Type: text/plain\r\nContent-Length: 34\r\nConnection: close\r\n\r\n"
       "Velmora could not reach 127.0.0.1."},
      {"nothing accepts, HTTP/1.0", connectRequest(unreachable, "HTTP/1.0"),
       "HTTP/1.0 502 Bad Gateway\r\nContent-Type: text/plain\r\nContent-Length: 34\r\n\r\n"
       "Velmora could not reach 127.0.0.1."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawClient client(proxy.port());
    client.send(c.request);
    EXPECT_EQ(client.readToEof(), c.expected);
  }
  EXPECT_TRUE(proxy.captured().turns.empty());
}

// A tunnel back into the daemon would reach its control server as the
// daemon's own user, or nest tunnels without end.
TEST(ConnectReplies, TunnelsIntoTheDaemonAreRefusedWithoutARecord) {
  FakeUpstream daemonPort(answerJson("{}"));
  FakeUpstream elsewhere(answerJson("{}"));
  const std::unordered_set<uint16_t> ownPorts = {daemonPort.port()};
  Interception interception;
  ListenerConfig config = interception.standInListener({{"localhost", {"claude-desktop", true}}});
  config.ownPorts = &ownPorts;
  ProxyHarness proxy(config);

  const std::string refusal = "Content-Type: text/plain\r\nContent-Length: 41\r\n";
  const std::string text = "Velmora does not tunnel to its own ports.";
  struct Case {
    std::string request;
    std::string expected;
  };
  const Case cases[] = {
      {connectRequest("127.0.0.1:" + std::to_string(proxy.port())),
       "HTTP/1.1 403 Forbidden\r\n" + refusal + "Connection: close\r\n\r\n" + text},
      {connectRequest("127.0.0.1:" + std::to_string(daemonPort.port())),
       "HTTP/1.1 403 Forbidden\r\n" + refusal + "Connection: close\r\n\r\n" + text},
      // Routed hosts too, though their requests would be forwarded one by one.
      {connectRequest("localhost:" + std::to_string(daemonPort.port()), "HTTP/1.0"),
       "HTTP/1.0 403 Forbidden\r\n" + refusal + "\r\n" + text},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    RawClient client(proxy.port());
    client.send(c.request);
    EXPECT_EQ(client.readToEof(), c.expected);
  }
  EXPECT_TRUE(proxy.captured().turns.empty());
  EXPECT_EQ(daemonPort.connections(), 0);

  // Any other port on this machine is tunnelled as before.
  RawClient tunnelled(proxy.port());
  tunnelled.send(connectRequest("127.0.0.1:" + std::to_string(elsewhere.port())));
  tunnelled.send("GET /v1/models HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(tunnelled.readHead(), "HTTP/1.1 200 Connection Established\r\n\r\n");
  const std::string answer = tunnelled.readHead();
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 ")) << answer;
}

// Absolute form is the other way in: a request naming one of the daemon's
// ports on this machine is refused like a CONNECT to it, however the host
// is written.
TEST(ConnectReplies, AbsoluteFormRequestsIntoTheDaemonAreRefused) {
  FakeUpstream daemonPort(answerJson("{}"));
  FakeUpstream elsewhere(answerJson(R"({"elsewhere":true})"));
  const std::unordered_set<uint16_t> ownPorts = {daemonPort.port()};
  Interception interception;
  ListenerConfig config = interception.standInListener({{"localhost", {"claude-desktop", true}}});
  config.ownPorts = &ownPorts;
  ProxyHarness proxy(config);

  const std::string text = "Velmora does not forward to its own ports.";
  const std::string own = std::to_string(daemonPort.port());
  const std::string refused11 = "HTTP/1.1 403 Forbidden\r\nContent-Type: text/plain\r\nContent-Length: 42\r\n"
                                "Connection: close\r\n\r\n" + text;
  struct Case {
    std::string request;
    std::string expected;
  };
  const Case cases[] = {
      {"GET http://127.0.0.1:" + own + "/v1/status HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", refused11},
      {"GET http://localhost:" + own + "/v1/status HTTP/1.1\r\nHost: localhost\r\n\r\n", refused11},
      {"GET http://[::1]:" + own + "/v1/status HTTP/1.1\r\nHost: x\r\n\r\n", refused11},
      {"POST http://127.0.0.2:" + own + "/v1/stop HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\n{}", refused11},
      {"GET http://127.0.0.1:" + std::to_string(proxy.port()) + "/ HTTP/1.0\r\n\r\n",
       "HTTP/1.0 403 Forbidden\r\nContent-Type: text/plain\r\nContent-Length: 42\r\n\r\n" + text},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    RawClient client(proxy.port());
    client.send(c.request);
    EXPECT_EQ(client.readToEof(), c.expected);
  }
  EXPECT_EQ(daemonPort.connections(), 0);
  EXPECT_TRUE(proxy.captured().turns.empty());

  // Any other port is forwarded as before.
  RawClient forwarded(proxy.port());
  forwarded.send("GET http://127.0.0.1:" + std::to_string(elsewhere.port()) + "/v1/models HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_TRUE(forwarded.readHead().starts_with("HTTP/1.1 200 "));
  EXPECT_EQ(elsewhere.requests().size(), 1u);
}

// A host that no route names is not reached on this machine or its link,
// by tunnel or by absolute-form request, however its address is written:
// names, short, decimal, hexadecimal and octal IPv4, IPv4 inside IPv6.
TEST(ConnectReplies, LocalAddressesAreRefusedHoweverWritten) {
  FakeUpstream local(answerJson(R"({"local":true})"));
  Interception interception;
  ProxyHarness proxy(interception.listener({}));
  struct Case {
    std::string host;
    bool inUrl = true;  // also a valid host of an absolute-form target
  };
  std::vector<Case> cases = {
      {"127.0.0.1"}, {"127.9.8.7"}, {"localhost"}, {"127.1"}, {"2130706433"}, {"0x7f000001"}, {"0177.0.0.1"},
      {"0"}, {"0.0.0.0"}, {"[::1]"}, {"[::]"}, {"[::ffff:127.0.0.1]"}, {"::ffff:127.0.0.1", false},
      {"[::ffff:7f00:1]"}, {"[::127.0.0.1]"}, {"169.254.169.254"}, {"[::ffff:169.254.0.1]"}, {"[fe80::1]"},
  };
  if (const auto own = interfaceAddress()) cases.push_back({*own});
  const std::string port = std::to_string(local.port());
  const auto refusal = [](std::string_view text) {
    return "HTTP/1.1 403 Forbidden\r\nContent-Type: text/plain\r\nContent-Length: " + std::to_string(text.size()) +
           "\r\nConnection: close\r\n\r\n" + std::string(text);
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    RawClient tunnel(proxy.port());
    tunnel.send(connectRequest(c.host + ":" + port));
    EXPECT_EQ(tunnel.readToEof(), refusal("Velmora does not tunnel to local addresses."));
    if (!c.inUrl) continue;
    RawClient absolute(proxy.port());
    absolute.send("GET http://" + c.host + ":" + port + "/v1/models HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(absolute.readToEof(), refusal("Velmora does not forward to local addresses."));
  }
  EXPECT_EQ(local.connections(), 0);
  EXPECT_TRUE(proxy.captured().turns.empty());

  // A routed host is the user's choice, wherever it resolves.
  ProxyHarness routing(interception.listener({{"localhost", {"claude-desktop", true}}}));
  RawClient routed(routing.port());
  routed.send("GET http://localhost:" + port + "/v1/models HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_TRUE(routed.readHead().starts_with("HTTP/1.1 200 "));
  EXPECT_EQ(local.requests().size(), 1u);
}

// An IPv6 literal keeps its brackets in the CONNECT target; the address
// inside them is what is dialled.
TEST(ConnectTunnel, BracketedIpv6TargetsAreTunnelled) {
  Interception interception;
  ProxyHarness proxy(interception.standInListener({}));
  FakeUpstream upstream(answerJson(R"({"v6":true})"), false, "::1");
  RawClient client(proxy.port());
  client.send(connectRequest("[::1]:" + std::to_string(upstream.port())));
  ASSERT_EQ(client.readHead(), established("HTTP/1.1"));
  client.send("GET /v1/models HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_TRUE(client.readHead().starts_with("HTTP/1.1 200 "));
  EXPECT_EQ(upstream.requests().size(), 1u);
}

// A routed host is served over TLS ended here: the client sees a leaf for
// the host under the local root, its hello may ride with the CONNECT, and
// each request is protected on the way out and restored on the way back.
TEST(ConnectTermination, ServesRoutedRequestsEndToEndWithRestore) {
  Interception interception;
  Protection protection;
  FakeUpstream upstream(echoTheAsk(), true);
  ListenerConfig config = interception.listener({{"localhost", {"claude-desktop", true}}});
  protection.enable(config);
  ProxyHarness proxy(protection.loop, config, &protection.store, &protection.detector);

  TlsViaProxy client(proxy.port(), "localhost", upstream.port(), interception.authority.rootCertPath(),
                     {"h2", "http/1.1"});
  EXPECT_EQ(client.connect(/*helloAlong=*/true), established("HTTP/1.1"));
  ASSERT_TRUE(client.handshake()) << ERR_reason_error_string(ERR_peek_error());
  EXPECT_EQ(client.alpn(), "http/1.1");

  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    Request request = makePost("/v1/messages", anthropicBody(std::string(kAsk) + kEmail));
    request.set(http::field::host, "localhost");
    client.send(request);
    const auto response = client.receive();
    ASSERT_TRUE(response);
    EXPECT_EQ(json::parse(response->body())["content"][0]["text"], std::string("Sent to ") + kEmail + ".");
  }
  EXPECT_TRUE(client.closeCleanly());

  const auto sent = upstream.requests();
  ASSERT_EQ(sent.size(), 2u);
  for (const Request& request : sent) EXPECT_EQ(request.body().find(kEmail), std::string::npos);
  ASSERT_TRUE(proxy.waitForTurns(2));
  const Captured records = proxy.captured();
  for (const TurnRecord& turn : records.turns) {
    EXPECT_EQ(turn.app, "claude-desktop");
    EXPECT_EQ(turn.pseudonyms_restored, 1);
    EXPECT_FALSE(turn.blocked);
  }
  ASSERT_EQ(records.transcripts.size(), 2u);
  EXPECT_EQ(records.transcripts[0].host, "localhost");
  EXPECT_EQ(records.transcripts[0].outcome, "protected");
}

// Agent-sized requests over TLS ended here and TLS to the upstream: sizes
// either side of a TLS record, the relay's read size and a large request,
// whole and streamed answers of the same size, in both modes.
TEST(ConnectTermination, LargeBodiesCrossBothTlsLegs) {
  const size_t sizes[] = {16383, 16385, 65537, (size_t{1} << 20) + 1};
  for (const bool protect : {false, true}) {
    for (const bool stream : {false, true}) {
      SCOPED_TRACE(std::string(protect ? "protect" : "monitor") + (stream ? ", streamed" : ", whole"));
      Interception interception;
      Protection protection;
      FakeUpstream upstream(echoUserText(stream), true);
      ListenerConfig config = interception.listener({{"localhost", {"claude-desktop", true}}});
      if (protect) protection.enable(config);
      ProxyHarness proxy(protection.loop, config, &protection.store, &protection.detector);
      TlsViaProxy client(proxy.port(), "localhost", upstream.port(), interception.authority.rootCertPath());
      ASSERT_EQ(client.connect(), established("HTTP/1.1"));
      ASSERT_TRUE(client.handshake());
      for (size_t size : sizes) {
        SCOPED_TRACE(size);
        const std::string body = anthropicBodyOfSize(size, std::string(" write to ") + kEmail + " ");
        Request request = makePost("/v1/messages", body);
        request.set(http::field::host, "localhost");
        client.send(request);
        const auto response = client.receive();
        ASSERT_TRUE(response);
        const std::string expected = userTextOf(body);
        EXPECT_TRUE((stream ? assembledText(response->body()) : messageText(response->body())) == expected);
        const std::string received = upstream.requests().back().body();
        EXPECT_EQ(received.find(kEmail) == std::string::npos, protect);
        EXPECT_EQ(received.size() == body.size(), !protect);
      }
    }
  }
}

// Whatever ends the handshake, the client gets nothing after the 200. Only
// a client whose alert says it refused the local root is recorded, once,
// as a blocked turn at the time of the CONNECT; a connection that never got
// as far as a request is no turn.
TEST(ConnectTermination, OnlyAClientRefusingTheLocalRootIsRecorded) {
  Interception interception;
  ProxyHarness proxy(interception.listener({{"localhost", {"claude-desktop", true}}}));
  const std::string root = interception.authority.rootCertPath();
  const uint16_t port = closedPort();  // never dialled: no request is ever read
  struct Case {
    const char* name;
    std::string trust;
    std::vector<std::string> alpn;
    std::function<void(TlsViaProxy&)> act;
  };
  // The recorded case comes last: the records before it would show there.
  const Case cases[] = {
      {"closes after the reply", root, {"http/1.1"}, [](TlsViaProxy&) {}},
      {"offers only h2",
       root,
       {"h2"},
       [](TlsViaProxy& client) {
         EXPECT_FALSE(client.handshake());
         EXPECT_EQ(client.failureReason, SSL_R_TLSV1_ALERT_NO_APPLICATION_PROTOCOL);
       }},
      {"speaks clear text",
       root,
       {"http/1.1"},
       [](TlsViaProxy& client) {
         client.raw.send("GET / HTTP/1.1\r\nHost: localhost\r\n\r\n");
         client.raw.readToEof();
       }},
      {"distrusts the local root",
       "",
       {"http/1.1"},
       [](TlsViaProxy& client) {
         EXPECT_FALSE(client.handshake());
         EXPECT_EQ(client.failureReason, SSL_R_CERTIFICATE_VERIFY_FAILED);
       }},
  };
  int64_t before = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    before = wallClockMs();
    TlsViaProxy client(proxy.port(), "localhost", port, c.trust, c.alpn);
    EXPECT_EQ(client.connect(), established("HTTP/1.1"));
    c.act(client);
  }
  ASSERT_TRUE(proxy.waitForTurns(1));
  const int64_t after = wallClockMs();
  const Captured records = proxy.captured();
  ASSERT_EQ(records.turns.size(), 1u);
  expectRejectionRecord(records.turns.back(), "claude-desktop", before, after);
  EXPECT_TRUE(records.transcripts.empty());
}

// A client that goes silent after the 200 is let go at the listener's idle
// limit, like one that never sends a request, and is no turn.
TEST(ConnectTermination, SilentClientIsClosedAtTheIdleLimit) {
  Interception interception;
  ListenerConfig config = interception.listener({{"localhost", {"claude-desktop", true}}});
  config.clientIdleTimeoutSeconds = 1;
  ProxyHarness proxy(config);
  {
    RawClient client(proxy.port());
    client.send(connectRequest("localhost:443"));
    EXPECT_EQ(client.readHead(), established("HTTP/1.1"));
    EXPECT_EQ(client.readToEof(), "");
  }
  // A client that refuses the root afterwards is the only record.
  TlsViaProxy refusing(proxy.port(), "localhost", closedPort(), "", {"http/1.1"});
  EXPECT_EQ(refusing.connect(), established("HTTP/1.1"));
  EXPECT_FALSE(refusing.handshake());
  ASSERT_TRUE(proxy.waitForTurns(1));
  ASSERT_EQ(proxy.captured().turns.size(), 1u);
  EXPECT_EQ(proxy.captured().turns[0].degrade_reason, std::optional<std::string>(kRejected));
}

// Whether the proxy ended the connection (an end of stream or a reset)
// before the 15 s wait ran out.
bool endedByProxy(int fd) {
  char chunk[4096];
  for (;;) {
    const ssize_t got = ::recv(fd, chunk, sizeof chunk, 0);
    if (got == 0) return true;
    if (got < 0) return errno != EAGAIN && errno != EWOULDBLOCK;
  }
}

// Sends one byte at a time, a few a second, until all are sent or the
// proxy stops taking them.
void trickle(int fd, std::string_view bytes) {
  for (const char byte : bytes) {
    if (::send(fd, &byte, 1, MSG_NOSIGNAL) != 1) return;
    std::this_thread::sleep_for(150ms);
  }
}

const std::string kHelloStart("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", 11);

// A client on the intercepting listener has a few seconds, not the idle
// limit, to send its first request, and after a CONNECT to finish its
// handshake and send its first request inside it, however it trickles its
// bytes; once it has, it may stay quiet between requests as before.
TEST(ConnectTermination, HandshakeAndFirstRequestHaveAShortDeadline) {
  Interception interception;
  FakeUpstream upstream(answerJson(R"({"served":true})"), true);
  ListenerConfig config = interception.listener({{"localhost", {"claude-desktop", true}}});
  config.firstRequestTimeoutSeconds = 1;
  ProxyHarness proxy(config);
  const std::string target = "localhost:" + std::to_string(upstream.port());
  const std::string connect = connectRequest(target);
  struct Case {
    const char* name;
    std::function<void(RawClient&)> act;
  };
  const auto establish = [&](RawClient& client) {
    client.send(connect);
    ASSERT_EQ(client.readHead(), established("HTTP/1.1"));
  };
  const Case cases[] = {
      {"sends nothing", [](RawClient&) {}},
      {"trickles its CONNECT", [&](RawClient& client) { trickle(client.fd(), connect); }},
      {"stops inside its handshake",
       [&](RawClient& client) {
         establish(client);
         client.send(kHelloStart);
       }},
      {"trickles its handshake",
       [&](RawClient& client) {
         establish(client);
         trickle(client.fd(), kHelloStart + std::string(40, '\0'));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawClient client(proxy.port());
    c.act(client);
    EXPECT_TRUE(endedByProxy(client.fd()));
  }
  {
    SCOPED_TRACE("finishes its handshake, sends no request");
    TlsViaProxy client(proxy.port(), "localhost", upstream.port(), interception.authority.rootCertPath());
    ASSERT_EQ(client.connect(), established("HTTP/1.1"));
    ASSERT_TRUE(client.handshake());
    EXPECT_TRUE(endedByProxy(client.raw.fd()));
  }

  TlsViaProxy served(proxy.port(), "localhost", upstream.port(), interception.authority.rootCertPath());
  ASSERT_EQ(served.connect(), established("HTTP/1.1"));
  ASSERT_TRUE(served.handshake());
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    if (i > 0) std::this_thread::sleep_for(1500ms);
    Request request(http::verb::get, "/v1/models", 11);
    request.set(http::field::host, "localhost");
    served.send(request);
    const auto response = served.receive();
    ASSERT_TRUE(response);
    EXPECT_EQ(response->body(), R"({"served":true})");
  }
}

// At its limit the intercepting listener closes the oldest connection that
// has not said what it wants (stopped inside its TLS handshake or before its
// request) to make room, so a new client is served however long the others
// would have waited.
TEST(ConnectTermination, StalledClientsGiveWayToNewOnesAtTheLimit) {
  Interception interception;
  FakeUpstream upstream(answerJson(R"({"served":true})"), true);
  ListenerConfig config = interception.listener({{"localhost", {"claude-desktop", true}}});
  config.maxConnections = 4;
  config.firstRequestTimeoutSeconds = 600;
  ProxyHarness proxy(config);
  const std::string target = "localhost:" + std::to_string(upstream.port());

  // Each is taken in once the one before it was, so they are the oldest in
  // this order.
  std::vector<std::unique_ptr<RawClient>> stalled;
  stalled.push_back(std::make_unique<RawClient>(proxy.port()));
  stalled.back()->send("CONNECT " + target);
  for (int i = 0; i < 7; ++i) {
    SCOPED_TRACE(i);
    auto client = std::make_unique<RawClient>(proxy.port());
    client->send(connectRequest(target));
    ASSERT_EQ(client->readHead(), established("HTTP/1.1"));
    client->send(kHelloStart);
    stalled.push_back(std::move(client));
  }

  TlsViaProxy fresh(proxy.port(), "localhost", upstream.port(), interception.authority.rootCertPath());
  ASSERT_EQ(fresh.connect(), established("HTTP/1.1"));
  ASSERT_TRUE(fresh.handshake());
  Request request(http::verb::get, "/v1/models", 11);
  request.set(http::field::host, "localhost");
  fresh.send(request);
  const auto response = fresh.receive();
  ASSERT_TRUE(response);
  EXPECT_EQ(response->body(), R"({"served":true})");

  // Five gave way, oldest first; the three newest still wait.
  for (size_t i = 0; i < stalled.size(); ++i) {
    SCOPED_TRACE(i);
    if (i < 5) {
      EXPECT_TRUE(endedByProxy(stalled[i]->fd()));
    } else {
      char byte = 0;
      EXPECT_EQ(::recv(stalled[i]->fd(), &byte, 1, MSG_DONTWAIT), -1);
    }
  }
}

// A routed host the authority cannot sign for (its name is too long for a
// certificate) is dropped after the 200, unrecorded.
TEST(ConnectTermination, HostWithoutACertificateIsClosedAfterTheReply) {
  const std::string longLoopback = std::string(70, '0') + "177.0.0.1";  // inet_aton's spelling of 127.0.0.1
  Interception interception;
  ProxyHarness proxy(interception.listener({{longLoopback, {"claude-desktop", true}}}));
  RawClient client(proxy.port());
  client.send(connectRequest(longLoopback + ":443"));
  EXPECT_EQ(client.readToEof(), established("HTTP/1.1"));
  EXPECT_TRUE(proxy.captured().turns.empty());
}

// Bytes that came with the CONNECT go first; after the client half-closes,
// the upstream's remaining answer still arrives, then the client's side
// ends too, and nothing is recorded.
TEST(ConnectTunnel, CopiesBothWaysThroughAHalfClose) {
  Interception interception;
  ProxyHarness proxy(interception.standInListener({{"localhost", {"claude-desktop", true}}}));
  for (const char* version : {"HTTP/1.1", "HTTP/1.0"}) {
    SCOPED_TRACE(version);
    auto seen = std::make_shared<Seen>();
    RawUpstream echo(echoThenLastWord(seen));
    RawClient client(proxy.port());
    client.send(connectRequest("127.0.0.1:" + std::to_string(echo.port()), version) + "early;");
    EXPECT_EQ(client.readHead(), established(version));
    EXPECT_EQ(client.readExactly(6), "early;");
    client.send("later");
    EXPECT_EQ(client.readExactly(5), "later");
    client.shutdownSend();
    EXPECT_EQ(client.readToEof(), "bye");
    EXPECT_TRUE(seen->waitClosed());
    EXPECT_EQ(seen->bytes(), "early;later");
  }
  EXPECT_TRUE(proxy.captured().turns.empty());
}

// The upstream's direction ends first; the client's keeps copying, and the
// tunnel outlives the handler that started it.
TEST(ConnectTunnel, UpstreamThatFinishesFirstStillHearsTheClient) {
  Interception interception;
  ProxyHarness proxy(interception.standInListener({}));
  auto seen = std::make_shared<Seen>();
  RawUpstream upstream(greetAndHalfClose(seen));
  RawClient client(proxy.port());
  client.send(connectRequest("127.0.0.1:" + std::to_string(upstream.port())));
  EXPECT_EQ(client.readHead(), established("HTTP/1.1"));
  EXPECT_EQ(client.readToEof(), "hello");
  client.send("still here");
  client.shutdownSend();
  EXPECT_TRUE(seen->waitClosed());
  EXPECT_EQ(seen->bytes(), "still here");
}

// A tunnel that carries traffic lives past the idle limit; one that goes
// quiet is closed at both ends.
// A tunnel keeps its connection's place on the listener until both of its
// directions have ended, not only the one its handler copies.
TEST(ConnectTunnel, TunnelHoldsItsPlaceUntilBothDirectionsEnd) {
  Interception interception;
  FakeUpstream plain(answerJson(R"({"served":true})"));
  ListenerConfig config = interception.standInListener({});
  config.upstreamHost = "127.0.0.1";
  config.upstreamPort = plain.port();
  config.upstreamTls = false;
  config.maxConnections = 1;
  ProxyHarness proxy(config);
  auto seen = std::make_shared<Seen>();
  RawUpstream upstream(greetAndHalfClose(seen));
  RawClient tunnelled(proxy.port());
  tunnelled.send(connectRequest("127.0.0.1:" + std::to_string(upstream.port())));
  EXPECT_EQ(tunnelled.readHead(), established("HTTP/1.1"));
  EXPECT_EQ(tunnelled.readToEof(), "hello");

  RawClient waiting(proxy.port());
  waiting.send("GET /v1/models HTTP/1.1\r\nHost: x\r\n\r\n");
  std::this_thread::sleep_for(300ms);
  char byte = 0;
  EXPECT_EQ(::recv(waiting.fd(), &byte, 1, MSG_DONTWAIT), -1);

  tunnelled.shutdownSend();
  EXPECT_TRUE(seen->waitClosed());
  EXPECT_TRUE(waiting.readHead().starts_with("HTTP/1.1 200 "));
}

TEST(ConnectTunnel, IdleTunnelsAreClosed) {
  Interception interception;
  ListenerConfig config = interception.standInListener({});
  config.tunnelIdleTimeoutSeconds = 2;
  ProxyHarness proxy(config);
  auto seen = std::make_shared<Seen>();
  RawUpstream echo(echoThenLastWord(seen));
  RawClient client(proxy.port());
  client.send(connectRequest("127.0.0.1:" + std::to_string(echo.port())));
  EXPECT_EQ(client.readHead(), established("HTTP/1.1"));
  // Busy for longer than the limit, quiet for 100 ms at a time: a busy
  // machine has most of the limit to relay each ping.
  const auto busyUntil = std::chrono::steady_clock::now() + 3s;
  while (std::chrono::steady_clock::now() < busyUntil) {
    client.send("ping");
    ASSERT_EQ(client.readExactly(4), "ping");
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(client.readToEof().has_value());
  EXPECT_TRUE(seen->waitClosed());
}

// curl as the client: a routed host is terminated and protected, any other
// host reaches its own server untouched.
TEST(ConnectWithCurl, TerminatesRoutedHostsAndTunnelsTheRest) {
  Interception interception;
  Protection protection;
  FakeUpstream upstream(echoTheAsk(), true);
  const std::string url = "https://localhost:" + std::to_string(upstream.port()) + "/v1/messages";
  const std::string body = anthropicBody(std::string(kAsk) + kEmail);

  ListenerConfig routed = interception.listener({{"localhost", {"claude-desktop", true}}});
  protection.enable(routed);
  ProxyHarness terminating(routed, &protection.store, &protection.detector);
  const CurlResult viaRoot = runCurl({"--proxy", "http://127.0.0.1:" + std::to_string(terminating.port()), "--cacert",
                                      interception.authority.rootCertPath(), "-H", "content-type: application/json",
                                      "--data-binary", body, url});
  ASSERT_EQ(viaRoot.exitCode, 0) << viaRoot.output;
  EXPECT_EQ(json::parse(viaRoot.output)["content"][0]["text"], std::string("Sent to ") + kEmail + ".");
  ASSERT_TRUE(terminating.waitForTurns(1));
  EXPECT_EQ(terminating.captured().turns[0].app, "claude-desktop");
  EXPECT_EQ(upstream.requests().at(0).body().find(kEmail), std::string::npos);

  // Trusting only the upstream's own CA proves the bytes were not touched.
  ListenerConfig unrouted = interception.standInListener({{"elsewhere.invalid", {"claude-desktop", true}}});
  protection.enable(unrouted);
  ProxyHarness tunnelling(unrouted, &protection.store, &protection.detector);
  const CurlResult direct =
      runCurl({"--proxy", "http://127.0.0.1:" + std::to_string(tunnelling.port()), "--cacert", TestPki::shared().caFile,
               "-H", "content-type: application/json", "--data-binary", body, url});
  ASSERT_EQ(direct.exitCode, 0) << direct.output;
  EXPECT_EQ(upstream.requests().at(1).body(), body);
  EXPECT_EQ(json::parse(direct.output)["content"][0]["text"], std::string("Sent to ") + kEmail + ".");
  EXPECT_TRUE(tunnelling.captured().turns.empty());
}

}  // namespace
}  // namespace velmora
