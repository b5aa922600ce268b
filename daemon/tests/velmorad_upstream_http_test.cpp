// The real velmorad speaking HTTP with both sides as they are: the Host it
// names upstream, a client that waits for 100 Continue, an HTTP/1.0
// provider's stream, and providers that were reached but gave no answer.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "daemon/tests/velmorad_process.h"

namespace velmora {
namespace velmorad_upstream_http_test {

using namespace velmora::daemon_test;
using namespace velmora::proxy_test;
using nlohmann::json;
using records_test::TempDir;

const std::string kRequestBody = R"({"model":"claude-sonnet-4-5","max_tokens":8,"messages":[]})";

std::string streamRequest() {
  return json{{"model", "claude-sonnet-4-5"}, {"max_tokens", 8}, {"stream", true}, {"messages", json::array()}}
      .dump();
}

// The daemon's arguments with the upstream reached over TLS when `tls`.
std::vector<std::string> argsFor(const TempDir& dir, const FakeUpstream& upstream, bool tls) {
  std::vector<std::string> args = daemonArgs(dir, upstream.port());
  if (tls) {
    std::replace(args.begin(), args.end(), "http://127.0.0.1:" + std::to_string(upstream.port()),
                 "https://localhost:" + std::to_string(upstream.port()));
  }
  return args;
}

// An upstream on a port no scheme has by default is named with it, over
// plain and TLS connections alike.
TEST(VelmoradUpstreamHttp, HostNamesAPortThatIsNotTheSchemesOwn) {
  for (const bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "tls" : "plain");
    TempDir dir;
    FakeUpstream upstream(answerJson(R"({"type":"message","content":[]})"), tls);
    std::vector<std::string> args = daemonArgs(dir, upstream.port());
    const std::string host = tls ? "localhost" : "127.0.0.1";
    if (tls) {
      std::replace(args.begin(), args.end(), "http://127.0.0.1:" + std::to_string(upstream.port()),
                   "https://localhost:" + std::to_string(upstream.port()));
    }
    Daemon daemon(dir, args);
    const Running running = readRunning(daemon, dir, kMonitorEnd);
    ASSERT_NE(running.anthropic, 0) << running.banner;
    TestClient client(running.anthropic);
    client.send(makePost("/v1/messages", kRequestBody));
    const auto answer = client.receive();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->result_int(), 200u);
    ASSERT_EQ(upstream.requests().size(), 1u);
    EXPECT_EQ(upstream.requests()[0][http::field::host], host + ":" + std::to_string(upstream.port()));
    EXPECT_EQ(daemon.terminate(), 0);
  }
}

// A client that says it expects 100 Continue hears it before it sends its
// body (curl waits a second for it otherwise); the provider is sent the
// whole request without the expectation.
TEST(VelmoradUpstreamHttp, ExpectContinueIsAnsweredBeforeTheBody) {
  TempDir dir;
  FakeUpstream upstream(answerJson(R"({"type":"message","content":[]})"));
  Daemon daemon(dir, daemonArgs(dir, upstream.port()));
  const Running running = readRunning(daemon, dir, kMonitorEnd);
  ASSERT_NE(running.anthropic, 0) << running.banner;

  const std::string body = anthropicBodyOfSize(size_t{3} << 20);
  TestClient client(running.anthropic);
  client.sendRaw("POST /v1/messages HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(running.anthropic) +
                 "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                 "\r\nExpect: 100-continue\r\n\r\n");
  const auto interim = client.readSome(std::chrono::seconds(10));
  ASSERT_TRUE(interim) << "no 100 Continue";
  EXPECT_EQ(*interim, "HTTP/1.1 100 Continue\r\n\r\n");
  client.sendRaw(body);
  const auto answer = client.receive();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->result_int(), 200u);
  ASSERT_EQ(upstream.requests().size(), 1u);
  EXPECT_EQ(upstream.requests()[0].body().size(), body.size());
  EXPECT_EQ(upstream.requests()[0].count(http::field::expect), 0u);
  EXPECT_EQ(daemon.terminate(), 0);
}

// A provider that answers in HTTP/1.0 ends its stream by closing. Its
// client is answered in HTTP/1.1 with chunks, and its connection carries
// the next request; an HTTP/1.0 client gets the bytes alone, ended by the
// close, since it knows no chunks.
TEST(VelmoradUpstreamHttp, AStreamFromAnHttp10ProviderIsFramedForItsClient) {
  const std::vector<std::string> events = anthropicEvents({"Hello", " world"});
  std::string all;
  for (const std::string& event : events) all += event;
  FakeUpstream upstream([&](UpstreamConn& conn) -> asio::awaitable<void> {
    if (!co_await conn.readRequest()) co_return;
    if (!co_await conn.write("HTTP/1.0 200 OK\r\nContent-Type: text/event-stream\r\n\r\n")) co_return;
    for (const std::string& event : events) {
      if (!co_await conn.write(event)) co_return;
    }
    conn.closeWithoutGoodbye();
  });
  TempDir dir;
  Daemon daemon(dir, daemonArgs(dir, upstream.port()));
  const Running running = readRunning(daemon, dir, kMonitorEnd);
  ASSERT_NE(running.anthropic, 0) << running.banner;

  TestClient client(running.anthropic);
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    client.sendRaw("POST /v1/messages HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(running.anthropic) +
                   "\r\nContent-Type: application/json\r\nContent-Length: " +
                   std::to_string(streamRequest().size()) + "\r\n\r\n" + streamRequest());
    std::string raw;
    while (raw.find("\r\n0\r\n\r\n") == std::string::npos) {
      const auto more = client.readSome(std::chrono::seconds(10));
      ASSERT_TRUE(more) << raw;
      raw += *more;
    }
    EXPECT_TRUE(raw.starts_with("HTTP/1.1 200 OK\r\n")) << raw;
    EXPECT_NE(raw.find("\r\nTransfer-Encoding: chunked\r\n"), std::string::npos) << raw;
    EXPECT_EQ(assembledText(raw.substr(raw.find("\r\n\r\n"))), "Hello world");
  }

  TestClient old(running.anthropic);
  old.sendRaw("POST /v1/messages HTTP/1.0\r\nContent-Type: application/json\r\nContent-Length: " +
              std::to_string(streamRequest().size()) + "\r\n\r\n" + streamRequest());
  const std::string raw = old.readToEnd();
  EXPECT_TRUE(raw.starts_with("HTTP/1.1 200 OK\r\n")) << raw;
  EXPECT_EQ(raw.find("Transfer-Encoding"), std::string::npos) << raw;
  EXPECT_NE(raw.find("\r\nConnection: close\r\n"), std::string::npos) << raw;
  EXPECT_EQ(raw.substr(raw.find("\r\n\r\n") + 4), all);
  EXPECT_EQ(daemon.terminate(), 0);
}

// A provider that was reached and then gave no answer is not one that could
// not be reached: the client and the records say what it did, and name the
// port as a refused connection does.
TEST(VelmoradUpstreamHttp, ProvidersThatGaveNoAnswerAreSaidToHaveDoneWhatTheyDid) {
  struct Case {
    const char* name;
    std::string bytes;  // sent after the request is read; then the connection closes
    std::string message;
  };
  const std::vector<Case> cases = {
      {"closes at once", "", "closed the connection without answering"},
      {"closes inside the header", "HTTP/1.1 200 OK\r\nContent-Ty",
       "closed the connection in the middle of its answer's header"},
      {"switches protocols", "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: upgrade\r\n\r\n",
       "answered 101 Switching Protocols to a request that asked for no switch"},
      {"answers with something else", "SSH-2.0-OpenSSH_9.2\r\n\r\n", "sent an answer that is not valid HTTP: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeUpstream upstream([&](UpstreamConn& conn) -> asio::awaitable<void> {
      if (!co_await conn.readRequest()) co_return;
      if (!c.bytes.empty()) co_await conn.write(c.bytes);
      conn.closeWithoutGoodbye();
    });
    TempDir dir;
    Daemon daemon(dir, daemonArgs(dir, upstream.port()));
    const Running running = readRunning(daemon, dir, kMonitorEnd);
    ASSERT_NE(running.anthropic, 0) << running.banner;
    TestClient client(running.anthropic);
    client.send(makePost("/v1/messages", kRequestBody));
    const auto answer = client.receive();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->result_int(), 502u);
    const std::string expected = "velmora: 127.0.0.1:" + std::to_string(upstream.port()) + " " + c.message;
    const json error = json::parse(answer->body(), nullptr, false);
    ASSERT_TRUE(error.is_object()) << answer->body();
    EXPECT_TRUE(error["error"]["message"].get<std::string>().starts_with(expected)) << answer->body();
    const json turn = controlJson(running, "/v1/turns")["turns"][0];
    EXPECT_TRUE(turn["error_message"].get<std::string>().starts_with(expected)) << turn.dump();
    EXPECT_EQ(daemon.terminate(), 0);
    EXPECT_TRUE(daemon.errorText().starts_with("velmorad: 127.0.0.1:" + std::to_string(upstream.port()) + " " +
                                               c.message))
        << daemon.errorText();
  }
}

// A provider that refuses a request from its header alone answers before it
// takes the body, then closes with the body unread (the kernel resets the
// connection): its client hears the provider's own answer, not that the
// request was not taken.
TEST(VelmoradUpstreamHttp, AnAnswerBeforeTheBodyWasTakenReachesTheClient) {
  const std::string refusal =
      R"({"type":"error","error":{"type":"request_too_large","message":"Request exceeds the maximum size"}})";
  for (const bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "tls" : "plain");
    FakeUpstream upstream(
        [&](UpstreamConn& conn) -> asio::awaitable<void> {
          if (!co_await conn.readHeaderOnly()) co_return;
          co_await conn.write("HTTP/1.1 413 Payload Too Large\r\nContent-Type: application/json\r\n"
                              "Content-Length: " +
                              std::to_string(refusal.size()) + "\r\n\r\n" + refusal);
          conn.closeWithoutGoodbye();
        },
        tls);
    TempDir dir;
    Daemon daemon(dir, argsFor(dir, upstream, tls));
    const Running running = readRunning(daemon, dir, kMonitorEnd);
    ASSERT_NE(running.anthropic, 0) << running.banner;
    TestClient client(running.anthropic, std::chrono::seconds(30));
    client.send(makePost("/v1/messages", anthropicBodyOfSize(size_t{20} << 20)));
    const auto answer = client.receive();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->result_int(), 413u) << answer->body();
    EXPECT_EQ(std::string(answer->reason()), "Payload Too Large");
    EXPECT_EQ(answer->body(), refusal);
    const json turn = controlJson(running, "/v1/turns")["turns"][0];
    EXPECT_EQ(turn["status"], 413) << turn.dump();
    EXPECT_EQ(turn["error_message"], "Request exceeds the maximum size") << turn.dump();
    EXPECT_EQ(daemon.terminate(), 0);
  }
}

// A provider that read a request on a kept connection and closed without a
// word may have acted on it (and billed it): it is never sent again. The
// client hears what happened, and the next request goes on a new connection.
TEST(VelmoradUpstreamHttp, ARequestThatReachedTheProviderIsNeverSentTwice) {
  for (const bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "tls" : "plain");
    FakeUpstream upstream(
        [](UpstreamConn& conn) -> asio::awaitable<void> {
          for (int served = 0;; ++served) {
            if (!co_await conn.readRequest()) co_return;
            if (served == 1) break;
            if (!co_await conn.write(rawResponse(200, "application/json", R"({"type":"message","content":[]})"))) {
              co_return;
            }
          }
          conn.closeWithoutGoodbye();
        },
        tls);
    TempDir dir;
    Daemon daemon(dir, argsFor(dir, upstream, tls));
    const Running running = readRunning(daemon, dir, kMonitorEnd);
    ASSERT_NE(running.anthropic, 0) << running.banner;
    const std::vector<unsigned> expected = {200, 502, 200};
    for (size_t i = 0; i < expected.size(); ++i) {
      SCOPED_TRACE(i);
      TestClient client(running.anthropic);
      client.send(makePost("/v1/messages", kRequestBody));
      const auto answer = client.receive();
      ASSERT_TRUE(answer);
      EXPECT_EQ(answer->result_int(), expected[i]) << answer->body();
      EXPECT_EQ(upstream.requests().size(), i + 1);
      if (expected[i] != 502) continue;
      const std::string said = "velmora: " + std::string(tls ? "localhost:" : "127.0.0.1:") +
                               std::to_string(upstream.port()) + " closed the connection without answering";
      EXPECT_EQ(json::parse(answer->body())["error"]["message"], said) << answer->body();
    }
    EXPECT_EQ(upstream.connections(), 2);
    EXPECT_EQ(daemon.terminate(), 0);
  }
}

}  // namespace velmorad_upstream_http_test
}  // namespace velmora
