#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "detect/client_tls_context.h"
#include "proxy/tests/proxy_test_support.h"

namespace velmora {
namespace upstream_connection_test {

using namespace proxy_test;

// A port on 127.0.0.1 where nothing listens.
uint16_t closedPort() {
  asio::io_context io;
  asio::ip::tcp::acceptor acceptor(io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  return acceptor.local_endpoint().port();
}

ListenerConfig tlsListener(std::string host, uint16_t port) {
  TestPki::shared();  // trust the test CA before the server builds its context
  ListenerConfig config;
  config.upstreamHost = std::move(host);
  config.upstreamPort = port;
  config.upstreamTls = true;
  config.app = "tls-client";
  return config;
}

TEST(UpstreamConnection, TlsUpstreamWithAVerifiedNameServesKeepAliveRequests) {
  FakeUpstream upstream(answerJson(R"({"secure":true})"), true);
  ProxyHarness proxy(tlsListener("localhost", upstream.port()));
  TestClient client(proxy.port());
  for (int i = 0; i < 2; ++i) {
    client.send(makePost("/v1/messages", "{}"));
    const auto response = client.receive();
    ASSERT_TRUE(response);
    EXPECT_EQ(response->body(), R"({"secure":true})");
  }
  const auto requests = upstream.requests();
  ASSERT_EQ(requests.size(), 2u);
  // Not the scheme's own port: the Host names it.
  EXPECT_EQ(requests[0][http::field::host], "localhost:" + std::to_string(upstream.port()));
  EXPECT_EQ(upstream.connections(), 1);
  EXPECT_EQ(upstream.serverNames(), std::vector<std::string>{"localhost"});
  ASSERT_TRUE(proxy.waitForTurns(2));
  EXPECT_EQ(proxy.captured().transcripts[0].host, "localhost");
}

// Listeners given the daemon's one copy of the trust store check against it
// and read nothing of their own: with the CA file gone from the environment
// they still trust the test CA, where a listener that reads the system's
// store anew no longer does.
TEST(UpstreamConnection, SharedTrustStoreIsNotReadAgain) {
  FakeUpstream upstream(answerJson(R"({"secure":true})"), true);
  const ListenerConfig base = tlsListener("localhost", upstream.port());
  const std::shared_ptr<X509_STORE> trust = loadSystemTrustStore();
  struct CaFileGone {
    CaFileGone() { ::setenv("SSL_CERT_FILE", "/nonexistent/ca.pem", 1); }
    ~CaFileGone() { ::setenv("SSL_CERT_FILE", TestPki::shared().caFile.c_str(), 1); }
  } gone;
  struct Case {
    const char* name;
    X509_STORE* store;
    unsigned status;
  };
  const Case cases[] = {{"shared store", trust.get(), 200}, {"own store", nullptr, 502}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (int listener = 0; listener < 2; ++listener) {
      ListenerConfig config = base;
      config.trustStore = c.store;
      ProxyHarness proxy(config);
      TestClient client(proxy.port());
      client.send(makePost("/v1/messages", "{}"));
      const auto response = client.receive();
      ASSERT_TRUE(response);
      EXPECT_EQ(response->result_int(), c.status);
    }
  }
}

// An IPv6 literal keeps its brackets in the forwarded Host and loses them
// for the connection; over TLS the certificate must list the address, which
// is never sent as a server name.
TEST(UpstreamConnection, Ipv6LiteralUpstreamPlainAndTls) {
  for (const bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "tls" : "plain");
    FakeUpstream upstream(answerJson(R"({"v6":true})"), tls, "::1");
    ListenerConfig config = tls ? tlsListener("[::1]", upstream.port()) : plainListener(upstream.port());
    config.upstreamHost = "[::1]";
    ProxyHarness proxy(config);
    TestClient client(proxy.port());
    client.send(makePost("/v1/messages", "{}"));
    const auto response = client.receive();
    ASSERT_TRUE(response);
    EXPECT_EQ(response->body(), R"({"v6":true})");
    const auto requests = upstream.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0][http::field::host], "[::1]:" + std::to_string(upstream.port()));
    if (tls) {
      EXPECT_EQ(upstream.serverNames(), std::vector<std::string>{""});
    }
  }
}

// Each of these is answered in the provider's error shape with the host
// and the cause, told on standard error too, and recorded with that status.
TEST(UpstreamConnection, UnreachableUpstreamsAreAnsweredWithTheCause) {
  FakeUpstream tls(answerJson("{}"), true);
  FakeUpstream silent(neverAnswer());
  struct Case {
    const char* name;
    ListenerConfig config;
    unsigned status;
    std::string message;
  };
  ListenerConfig wrongName = tlsListener("127.0.0.1", tls.port());  // the certificate names localhost only
  ListenerConfig unresolvable = plainListener(80);
  unresolvable.upstreamHost = "nothing.invalid";
  ListenerConfig noAnswer = plainListener(silent.port());
  noAnswer.upstreamTimeoutSeconds = 1;
  const uint16_t refusing = closedPort();
  ListenerConfig refused = plainListener(refusing);
  const std::string tlsAt = "127.0.0.1:" + std::to_string(tls.port());
  const std::string silentAt = "127.0.0.1:" + std::to_string(silent.port());
  const std::string refusingAt = "127.0.0.1:" + std::to_string(refusing);
  const Case cases[] = {
      {"certificate for another name", wrongName, 502,
       "velmora: could not reach " + tlsAt + ": certificate verify failed"},
      {"name does not resolve", unresolvable, 502, "velmora: could not reach nothing.invalid:80: "},
      // It took the request: it was reached.
      {"upstream never answers", noAnswer, 504, "velmora: " + silentAt + " did not answer in time"},
      {"connection refused", refused, 502, "velmora: could not reach " + refusingAt + ": Connection refused"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ProxyHarness proxy(c.config);
    TestClient client(proxy.port());
    testing::internal::CaptureStderr();
    client.send(makePost("/v1/chat/completions", R"({"model":"gpt-5","messages":[]})"));
    const auto response = client.receive();
    ASSERT_TRUE(proxy.waitForTurns(1));
    const std::string told = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(response);
    EXPECT_EQ(response->result_int(), c.status);
    EXPECT_FALSE(response->keep_alive());
    const auto body = nlohmann::json::parse(response->body());
    const std::string message = body["error"]["message"];
    EXPECT_EQ(message.substr(0, c.message.size()), c.message);
    EXPECT_EQ(body["error"]["type"], "server_error");
    EXPECT_EQ(told, "velmorad: " + message.substr(std::string("velmora: ").size()) + "\n");
    const Captured records = proxy.captured();
    EXPECT_EQ(records.order, "TR");
    EXPECT_EQ(records.transcripts[0].status, static_cast<int32_t>(c.status));
    EXPECT_EQ(records.transcripts[0].error_message, message);
    EXPECT_EQ(records.transcripts[0].reason, "");
    EXPECT_EQ(records.transcripts[0].outcome, "monitored");
    EXPECT_EQ(records.turns[0].status, static_cast<int32_t>(c.status));
    EXPECT_EQ(records.turns[0].error_message, message);
    EXPECT_FALSE(records.turns[0].degrade_reason);
    EXPECT_FALSE(records.turns[0].unprotected);
    EXPECT_EQ(records.turns[0].model, "gpt-5");
    EXPECT_EQ(records.turns[0].ttft_ms, -1);
  }
  EXPECT_TRUE(tls.requests().empty());
}

// An Anthropic client reads the failure in its own provider's shape.
TEST(UpstreamConnection, UnreachableAnthropicUpstreamAnswersInItsShape) {
  const uint16_t refusing = closedPort();
  ProxyHarness proxy(plainListener(refusing));
  TestClient client(proxy.port());
  client.send(makePost("/v1/messages", R"({"model":"claude-sonnet-4-5","messages":[]})"));
  const auto response = client.receive();
  ASSERT_TRUE(response);
  EXPECT_EQ(response->result_int(), 502);
  const auto body = nlohmann::json::parse(response->body());
  EXPECT_EQ(body["type"], "error");
  EXPECT_EQ(body["error"]["type"], "api_error");
  EXPECT_EQ(body["error"]["message"], "velmora: could not reach 127.0.0.1:" + std::to_string(refusing) +
                                          ": Connection refused");
}

TEST(UpstreamConnection, HostNameTooLongForSniLeavesNoRecord) {
  ProxyHarness proxy(tlsListener(std::string(300, 'a'), 443));
  TestClient client(proxy.port());
  client.send(makePost("/v1/messages", "{}"));
  EXPECT_TRUE(client.closedWithoutAnswer());
  EXPECT_TRUE(proxy.captured().turns.empty());
  EXPECT_TRUE(proxy.captured().transcripts.empty());
}

// The upstream wait bounds silence, not length: a stream that keeps sending
// long past it reaches its end. A tick every 50 ms leaves a busy machine
// most of the wait to pass each on.
TEST(UpstreamConnection, StreamOutlivingTheUpstreamWaitReachesItsEnd) {
  FakeUpstream upstream([](UpstreamConn& conn) -> asio::awaitable<void> {
    if (!co_await conn.readRequest()) co_return;
    const std::string head =
        "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nTransfer-Encoding: chunked\r\n\r\n";
    if (!co_await conn.write(head)) co_return;
    for (int i = 0; i < 60; ++i) {
      if (!co_await conn.write(chunk("data: tick\n\n"))) co_return;
      co_await conn.sleep(50ms);
    }
    co_await conn.write("0\r\n\r\n");
  });
  ListenerConfig config = plainListener(upstream.port());
  config.upstreamTimeoutSeconds = 2;
  ProxyHarness proxy(config);
  const CurlResult result =
      runCurl({"-N", "--max-time", "20", "--data-binary", "{}",
               "http://127.0.0.1:" + std::to_string(proxy.port()) + "/v1/chat/completions"});
  EXPECT_EQ(result.exitCode, 0);
  std::string ticks;
  for (int i = 0; i < 60; ++i) ticks += "data: tick\n\n";
  EXPECT_EQ(result.output, ticks);
  ASSERT_TRUE(proxy.waitForTurns(1));
  EXPECT_EQ(proxy.captured().transcripts[0].status, 200);
}

}  // namespace
}  // namespace velmora
