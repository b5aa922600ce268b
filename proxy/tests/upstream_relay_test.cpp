#include "proxy/upstream_relay.h"

#include <gtest/gtest.h>

#include <atomic>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "proxy/tests/proxy_test_support.h"

namespace velmora {
namespace {

using namespace proxy_test;
using nlohmann::json;

std::string joined(const std::vector<std::string>& parts) {
  std::string all;
  for (const std::string& part : parts) all += part;
  return all;
}

const char* kAnthropicAnswer =
    R"({"id":"msg_1","type":"message","model":"claude-sonnet-4-5","content":[{"type":"text","text":"hi"}],)"
    R"("usage":{"input_tokens":30,"output_tokens":5}})";

// The client's own framing and connection fields stay on its side; the
// answer comes back whole with its own length, and the exchange is recorded.
TEST(UpstreamRelay, WholeJsonAnswerWithConnectionFieldsDropped) {
  FakeUpstream upstream(answerEach([](const Request&) {
    const std::string body = kAnthropicAnswer;
    return "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nKeep-Alive: timeout=5\r\n"
           "Connection: keep-alive\r\nX-Request-Id: req-7\r\nTransfer-Encoding: chunked\r\n\r\n" +
           chunk(body.substr(0, 20)) + chunk(body.substr(20)) + "0\r\n\r\n";
  }));
  ProxyHarness proxy(plainListener(upstream.port()));

  const std::string body = R"({"model":"claude-sonnet-4-5","system":"s","messages":[]})";
  TestClient client(proxy.port());
  client.sendRaw("POST /v1/messages?beta=1 HTTP/1.1\r\nHost: 127.0.0.1:9\r\nx-api-key: sk-test\r\n"
                 "connection: Keep-Alive\r\nKEEP-ALIVE: 5\r\nProxy-Connection: x\r\nTe: trailers\r\n"
                 "Trailer: X-Sum\r\nUpgrade: h2c\r\nAccept-Encoding: gzip\r\nAnthropic-Version: 2023-06-01\r\n"
                 "Content-Length: " +
                 std::to_string(body.size()) + "\r\n\r\n" + body);
  const auto response = client.receive();
  ASSERT_TRUE(response);
  EXPECT_EQ(response->result_int(), 200);
  EXPECT_EQ(response->body(), kAnthropicAnswer);
  EXPECT_EQ((*response)[http::field::content_length], std::to_string(std::string(kAnthropicAnswer).size()));
  EXPECT_EQ(response->count(http::field::transfer_encoding), 0u);
  EXPECT_EQ(response->count(http::field::keep_alive), 0u);
  EXPECT_EQ(response->count(http::field::connection), 0u);
  EXPECT_EQ((*response)["X-Request-Id"], "req-7");

  const auto requests = upstream.requests();
  ASSERT_EQ(requests.size(), 1u);
  const Request& sent = requests[0];
  EXPECT_EQ(sent.target(), "/v1/messages?beta=1");
  EXPECT_EQ(sent.body(), body);
  std::vector<std::string> names;
  for (const auto& field : sent) names.emplace_back(field.name_string());
  const std::vector<std::string> expected = {"x-api-key", "Anthropic-Version", "Host", "Content-Length"};
  EXPECT_EQ(names, expected);
  EXPECT_EQ(sent[http::field::host], "127.0.0.1");

  ASSERT_TRUE(proxy.waitForTurns(1));
  const Captured records = proxy.captured();
  EXPECT_EQ(records.order, "TR");
  const TurnRecord& turn = records.turns[0];
  EXPECT_EQ(turn.app, "test-client");
  EXPECT_EQ(turn.protocol, Protocol::AnthropicMessages);
  EXPECT_EQ(turn.usage.input_tokens, 30);
  EXPECT_EQ(turn.usage.output_tokens, 5);
  EXPECT_EQ(turn.response_bytes, static_cast<int64_t>(std::string(kAnthropicAnswer).size()));
  EXPECT_FALSE(turn.unprotected);
  const TranscriptEntry& entry = records.transcripts[0];
  EXPECT_EQ(entry.method, "POST");
  EXPECT_EQ(entry.host, "127.0.0.1");
  EXPECT_EQ(entry.path, "/v1/messages");
  EXPECT_EQ(entry.protocol, "anthropic.messages");
  EXPECT_EQ(entry.model, "claude-sonnet-4-5");
  EXPECT_EQ(entry.status, 200);
  EXPECT_EQ(entry.outcome, "monitored");
  EXPECT_EQ(entry.sent_body, body);
  EXPECT_FALSE(entry.body_protected);
}

TEST(UpstreamRelay, RequestBodyFramingFollowsTheMethod) {
  FakeUpstream upstream(answerJson("{}"));
  ProxyHarness proxy(plainListener(upstream.port()));
  struct Case {
    const char* request;
    const char* contentLength;  // nullptr: none
  };
  const Case cases[] = {
      {"GET /v1/models HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n", nullptr},
      {"DELETE /v1/files/1 HTTP/1.1\r\nHost: x\r\n\r\n", nullptr},
      {"POST /v1/messages HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n", "0"},
      {"PUT /v1/x HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n", "0"},
      {"PATCH /v1/x HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n2\r\n{}\r\n0\r\n\r\n", "2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    TestClient client(proxy.port());
    client.sendRaw(c.request);
    ASSERT_TRUE(client.receive());
    const Request sent = upstream.requests().back();
    EXPECT_EQ(sent.count(http::field::transfer_encoding), 0u);
    if (c.contentLength == nullptr) {
      EXPECT_EQ(sent.count(http::field::content_length), 0u);
    } else {
      EXPECT_EQ(sent[http::field::content_length], c.contentLength);
    }
  }
}

TEST(UpstreamRelay, StatusWithoutStandardPhraseReachesTheClientOnBothPaths) {
  const std::string error = R"({"type":"error","error":{"type":"overloaded_error","message":"busy"}})";
  struct Case {
    const char* name;
    Session session;
  };
  const Case cases[] = {
      {"whole", answerJson(error, 529)},
      {"stream", streamEvents({"event: error\ndata: " + error + "\n\n"}, 0ms, "text/event-stream", 529)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeUpstream upstream(c.session);
    ProxyHarness proxy(plainListener(upstream.port()));
    TestClient client(proxy.port());
    client.send(makePost("/v1/messages", "{}"));
    const auto response = client.receive();
    ASSERT_TRUE(response);
    EXPECT_EQ(response->result_int(), 529);
    EXPECT_NE(response->body().find("overloaded_error"), std::string::npos);
    ASSERT_TRUE(proxy.waitForTurns(1));
    EXPECT_EQ(proxy.captured().transcripts[0].status, 529);
  }
}

// curl checks the chunked coding; --raw shows it as sent: one chunk per
// upstream read, sizes in lower-case hex, then the last chunk.
TEST(UpstreamRelay, EventStreamReachesTheClientByteForByte) {
  const std::vector<std::string> events = anthropicEvents({"Hello", ", ", "world", std::string(300, 'x')});
  FakeUpstream upstream(streamEvents(events, 50ms));
  ProxyHarness proxy(plainListener(upstream.port()));
  const std::string url = "http://127.0.0.1:" + std::to_string(proxy.port()) + "/v1/messages";

  const CurlResult decoded = runCurl({"-N", "--max-time", "20", "-H", "Content-Type: application/json",
                                      "--data-binary", R"({"stream":true})", url});
  ASSERT_EQ(decoded.exitCode, 0);
  EXPECT_EQ(decoded.output, joined(events));

  const CurlResult raw = runCurl({"-N", "--raw", "--max-time", "20", "-H", "Content-Type: application/json",
                                  "--data-binary", R"({"stream":true})", url});
  ASSERT_EQ(raw.exitCode, 0);
  std::string framed;
  for (const std::string& event : events) framed += chunk(event);
  EXPECT_EQ(raw.output, framed + "0\r\n\r\n");

  ASSERT_TRUE(proxy.waitForTurns(2));
  const TurnRecord turn = proxy.captured().turns[0];
  EXPECT_EQ(turn.usage.input_tokens, 12);
  EXPECT_EQ(turn.usage.output_tokens, 7);
  EXPECT_EQ(turn.response_bytes, static_cast<int64_t>(joined(events).size()));
  EXPECT_GE(turn.ttft_ms, 0);
}

// An event must reach the client while the upstream is still pausing, not
// when a read buffer happens to fill up.
TEST(UpstreamRelay, EventIsRelayedBeforeTheUpstreamPauseEnds) {
  std::atomic<bool> clientSawFirst{false};
  FakeUpstream upstream([&](UpstreamConn& conn) -> asio::awaitable<void> {
    if (!co_await conn.readRequest()) co_return;
    co_await conn.write(
        "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nTransfer-Encoding: chunked\r\n\r\n" +
        chunk("data: first\n\n"));
    co_await conn.waitFor(clientSawFirst);
    co_await conn.write(chunk("data: second\n\n") + "0\r\n\r\n");
  });
  ProxyHarness proxy(plainListener(upstream.port()));
  TestClient client(proxy.port());
  client.send(makePost("/v1/chat/completions", R"({"stream":true})"));

  std::string seen;
  while (seen.find("data: first") == std::string::npos) {
    const auto more = client.readSome(10s);
    ASSERT_TRUE(more) << "first event held back; got: " << seen;
    seen += *more;
  }
  EXPECT_EQ(seen.find("second"), std::string::npos);
  clientSawFirst = true;
  while (seen.find("0\r\n\r\n") == std::string::npos) {
    const auto more = client.readSome(10s);
    ASSERT_TRUE(more);
    seen += *more;
  }
  EXPECT_NE(seen.find("data: second"), std::string::npos);
}

TEST(UpstreamRelay, OnlyAnEventStreamContentTypeIsStreamed) {
  struct Case {
    const char* contentType;
    bool streamed;
  };
  const Case cases[] = {
      {"text/event-stream", true},
      {"text/event-stream; charset=utf-8", true},
      {"Text/Event-Stream", false},
      {"application/json", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.contentType);
    FakeUpstream upstream(streamEvents({"data: 1\n\n", "data: 2\n\n"}, 0ms, c.contentType));
    ProxyHarness proxy(plainListener(upstream.port()));
    TestClient client(proxy.port());
    client.send(makePost("/v1/chat/completions", "{}"));
    const auto response = client.receive();
    ASSERT_TRUE(response);
    EXPECT_EQ(response->body(), "data: 1\n\ndata: 2\n\n");
    EXPECT_EQ(response->chunked(), c.streamed);
    EXPECT_EQ(response->count(http::field::content_length), c.streamed ? 0u : 1u);
  }
}

// A client that sent Expect: 100-continue gets the real answer, not the
// upstream's interim one.
TEST(UpstreamRelay, InterimAnswersAreSkipped) {
  FakeUpstream upstream(answerEach([](const Request&) {
    return "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 103 Early Hints\r\nLink: </a>; rel=preload\r\n\r\n" +
           rawResponse(200, "application/json", R"({"final":true})");
  }));
  ProxyHarness proxy(plainListener(upstream.port()));
  TestClient client(proxy.port());
  Request request = makePost("/v1/messages", "{}");
  request.set(http::field::expect, "100-continue");
  client.send(request);
  const auto response = client.receive();
  ASSERT_TRUE(response);
  EXPECT_EQ(response->result_int(), 200);
  EXPECT_EQ(response->body(), R"({"final":true})");
  ASSERT_TRUE(proxy.waitForTurns(1));
  EXPECT_EQ(proxy.captured().transcripts[0].status, 200);
}

// The answer to HEAD announces a length but carries no body; waiting for one
// would hold the client until the upstream deadline.
TEST(UpstreamRelay, AnswerToHeadEndsAtItsHeader) {
  FakeUpstream upstream(answerEach([](const Request&) {
    return std::string("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 5\r\n\r\n");
  }));
  ProxyHarness proxy(plainListener(upstream.port()));
  TestClient client(proxy.port());
  client.send(Request(http::verb::head, "/v1/models", 11));
  const auto response = client.receive();
  ASSERT_TRUE(response);
  EXPECT_EQ(response->result_int(), 200);
  EXPECT_TRUE(response->body().empty());
}

// A stream the upstream resets halfway still ends well-formed: what came,
// then the last chunk.
TEST(UpstreamRelay, StreamResetMidwayEndsWithTheLastChunk) {
  FakeUpstream upstream([](UpstreamConn& conn) -> asio::awaitable<void> {
    if (!co_await conn.readRequest()) co_return;
    co_await conn.write("HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nTransfer-Encoding: chunked\r\n\r\n" +
                        chunk("data: one\n\n") + "20\r\ndata: tw");
    co_await conn.sleep(50ms);
    conn.reset();
  });
  ProxyHarness proxy(plainListener(upstream.port()));
  const CurlResult result =
      runCurl({"-N", "--max-time", "20", "--data-binary", "{}",
               "http://127.0.0.1:" + std::to_string(proxy.port()) + "/v1/chat/completions"});
  EXPECT_EQ(result.exitCode, 0);
  EXPECT_EQ(result.output, "data: one\n\ndata: tw");
  ASSERT_TRUE(proxy.waitForTurns(1));
  const Captured records = proxy.captured();
  EXPECT_EQ(records.transcripts[0].status, 200);
  EXPECT_EQ(records.turns[0].response_bytes, 19);
}

TEST(UpstreamRelay, WholeAnswerCutShortIsSentWithWhatArrived) {
  FakeUpstream upstream([](UpstreamConn& conn) -> asio::awaitable<void> {
    if (!co_await conn.readRequest()) co_return;
    co_await conn.write("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 100\r\n\r\n{\"par");
    co_await conn.sleep(50ms);
  });
  ProxyHarness proxy(plainListener(upstream.port()));
  TestClient client(proxy.port());
  client.send(makePost("/v1/messages", "{}"));
  const auto response = client.receive();
  ASSERT_TRUE(response);
  EXPECT_EQ(response->body(), "{\"par");
  EXPECT_EQ((*response)[http::field::content_length], "5");
}

// An upstream that does not speak HTTP: no answer, the connection closes, and
// the exchange is recorded without a status.
TEST(UpstreamRelay, GarbageFromTheUpstreamClosesTheClientConnection) {
  FakeUpstream upstream([](UpstreamConn& conn) -> asio::awaitable<void> {
    if (!co_await conn.readRequest()) co_return;
    co_await conn.write("SSH-2.0-OpenSSH_9.2\r\n\r\n");
  });
  ProxyHarness proxy(plainListener(upstream.port()));
  TestClient client(proxy.port());
  client.send(makePost("/v1/messages", "{}"));
  EXPECT_TRUE(client.closedWithoutAnswer());
  ASSERT_TRUE(proxy.waitForTurns(1));
  const Captured records = proxy.captured();
  EXPECT_EQ(records.transcripts[0].status, 0);
  EXPECT_EQ(records.transcripts[0].outcome, "monitored");
  EXPECT_FALSE(records.turns[0].blocked);
}

TEST(UpstreamRelay, KeepAliveFollowsBothSides) {
  struct Case {
    const char* name;
    Session session;
    bool clientClose;
    bool keptOpen;
  };
  const Case cases[] = {
      {"stream, client asks to close", streamEvents({"data: 1\n\n"}), true, false},
      {"stream, both keep alive", streamEvents({"data: 1\n\n"}), false, true},
      {"whole answer over HTTP/1.0",
       answerEach([](const Request&) {
         return std::string("HTTP/1.0 200 OK\r\nContent-Type: application/json\r\nContent-Length: 2\r\n\r\n{}");
       }),
       false, false},
      {"whole answer over HTTP/1.1", answerJson("{}"), false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeUpstream upstream(c.session);
    ProxyHarness proxy(plainListener(upstream.port()));
    TestClient client(proxy.port());
    Request request = makePost("/v1/chat/completions", "{}");
    if (c.clientClose) request.set(http::field::connection, "close");
    client.send(request);
    ASSERT_TRUE(client.receive());
    if (c.keptOpen) {
      client.send(makePost("/v1/chat/completions", "{}"));
      EXPECT_TRUE(client.receive());
    } else {
      EXPECT_TRUE(client.closedWithoutAnswer());
    }
  }
}

}  // namespace
}  // namespace velmora
