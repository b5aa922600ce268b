#include "proxy/upstream_relay.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/span_body.hpp>
#include <boost/beast/http/write.hpp>
#include <nlohmann/json.hpp>
#include <algorithm>
#include <chrono>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "proxy/tests/proxy_test_support.h"
#include "proxy/tests/raw_socket_io.h"

namespace velmora {
namespace upstream_relay_test {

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
  const std::vector<std::string> expected = {"x-api-key", "Anthropic-Version", "Host", "Accept-Encoding",
                                             "Content-Length"};
  EXPECT_EQ(names, expected);
  EXPECT_EQ(sent[http::field::host], "127.0.0.1:" + std::to_string(upstream.port()));
  EXPECT_EQ(sent[http::field::accept_encoding], "identity");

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

// The bytes both ways are those of a copy of the message that the HTTP
// library builds and writes itself: the client's fields but the
// connection-scoped ones, in its order and spelling, then Host,
// Accept-Encoding: identity and the framing field.
TEST(UpstreamRelay, HeadsLeaveAsTheLibraryWouldWriteThem) {
  const std::string clientRequest =
      "POST /v1/messages?beta=true HTTP/1.1\r\nHost: 127.0.0.1:1\r\nx-api-key: k\r\nAccept-Encoding: gzip\r\n"
      "Connection: keep-alive\r\ncontent-length: 12\r\nX-Dup: a\r\nanthropic-version:  2023-06-01\r\n"
      "X-Dup: b\r\nContent-Type: application/json\r\n\r\n{\"a\":\"\xc3\xa9\"}  ";
  struct Case {
    const char* name;
    std::string answer;
    std::string clientBody;  // what follows the head towards the client
  };
  const Case cases[] = {
      {"whole answer",
       "HTTP/1.1 201 Made It\r\nContent-Type: application/json\r\nX-Req: 1\r\nConnection: keep-alive\r\n"
       "content-length: 2\r\nset-cookie: a=1\r\nset-cookie: b=2\r\n\r\n{}",
       "{}"},
      {"event stream",
       "HTTP/1.1 299 Odd\r\nContent-Type: text/event-stream\r\nTransfer-Encoding: chunked\r\nX-Req: 2\r\n\r\n" +
           chunk("data: 1\n\n") + "0\r\n\r\n",
       chunk("data: 1\n\n") + "0\r\n\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A raw upstream, so that the bytes are seen as they arrive.
    asio::io_context io;
    asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address_v4("127.0.0.1"), 0});
    std::string received;
    std::thread server([&] {
      asio::ip::tcp::socket socket = acceptor.accept();
      char buffer[4096];
      boost::system::error_code ec;
      while (received.find("\r\n\r\n") == std::string::npos || received.size() < received.find("\r\n\r\n") + 4 + 12) {
        const size_t n = socket.read_some(asio::buffer(buffer), ec);
        if (ec) return;
        received.append(buffer, n);
      }
      asio::write(socket, asio::buffer(c.answer), ec);
      while (!ec) socket.read_some(asio::buffer(buffer), ec);
    });
    std::string answered;
    {
      ProxyHarness proxy(plainListener(acceptor.local_endpoint().port()));
      TestClient client(proxy.port());
      client.sendRaw(clientRequest);
      while (answered.find(c.clientBody) == std::string::npos) {
        const std::optional<std::string> more = client.readSome(5s);
        if (!more) break;
        answered += *more;
      }
    }
    server.join();

    // The copies as the library writes them.
    http::request_parser<http::string_body> requestParser;
    requestParser.eager(true);
    boost::system::error_code ec;
    requestParser.put(asio::buffer(clientRequest), ec);
    ASSERT_FALSE(ec);
    const Request& in = requestParser.get();
    http::request<http::span_body<const char>> copy;
    copy.method_string(in.method_string());
    copy.target(in.target());
    copy.version(in.version());
    for (const auto& field : in) {
      if (isHopByHop(field.name_string()) || field.name_string() == "Accept-Encoding") continue;
      copy.insert(field.name_string(), field.value());
    }
    copy.set(http::field::host, "127.0.0.1:" + std::to_string(acceptor.local_endpoint().port()));
    copy.set(http::field::accept_encoding, "identity");
    copy.body() = boost::span<const char>(in.body().data(), in.body().size());
    copy.prepare_payload();
    std::ostringstream expectedRequest;
    expectedRequest << copy;
    EXPECT_EQ(received, expectedRequest.str());

    http::response_parser<http::empty_body> answerParser;
    answerParser.skip(true);
    answerParser.put(asio::buffer(c.answer), ec);
    ASSERT_FALSE(ec);
    const auto& upstreamHead = answerParser.get();
    http::response<http::empty_body> head;
    head.version(upstreamHead.version());
    head.result(upstreamHead.result_int());
    if (http::int_to_status(upstreamHead.result_int()) == http::status::unknown) head.reason(upstreamHead.reason());
    for (const auto& field : upstreamHead) {
      if (!isHopByHop(field.name_string())) head.insert(field.name_string(), field.value());
    }
    if (c.clientBody.find("0\r\n\r\n") != std::string::npos) {
      head.chunked(true);
    } else {
      head.content_length(c.clientBody.size());
    }
    std::ostringstream expectedAnswer;
    expectedAnswer << head.base();
    EXPECT_EQ(answered, expectedAnswer.str() + c.clientBody);
  }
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
    EXPECT_EQ(response->reason(), "Overloaded");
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

// A stream the upstream resets halfway ends well-formed with the events
// that came whole and an error event in the provider's shape; the event the
// reset fell in is not sent, so the error event reads as one.
TEST(UpstreamRelay, StreamResetMidwayEndsWithAnErrorEvent) {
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
  const std::string why = "answer cut short after 19 bytes: Connection reset by peer";
  EXPECT_EQ(result.output, "data: one\n\ndata: {\"error\":{\"code\":\"velmora_stream_broken\",\"message\":\"velmora: " +
                               why + "\",\"type\":\"server_error\"}}\n\n");
  ASSERT_TRUE(proxy.waitForTurns(1));
  const Captured records = proxy.captured();
  EXPECT_EQ(records.transcripts[0].status, 200);
  EXPECT_EQ(records.transcripts[0].reason, why);
  EXPECT_EQ(records.turns[0].response_bytes, 19);
  EXPECT_EQ(records.turns[0].status, 200);
  EXPECT_EQ(records.turns[0].degrade_reason, why);
}

// A stream that ends properly keeps an event its provider left without the
// closing blank line, as it came: only a cut stream drops one.
TEST(UpstreamRelay, StreamEndingInsideAnEventIsRelayedAsItCame) {
  FakeUpstream upstream(answerEach([](const Request&) {
    return "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nTransfer-Encoding: chunked\r\n\r\n" +
           chunk("data: one\r\n\r\ndata: tw") + chunk("o\r\n") + "0\r\n\r\n";
  }));
  ProxyHarness proxy(plainListener(upstream.port()));
  TestClient client(proxy.port());
  client.send(makePost("/v1/chat/completions", R"({"stream":true})"));
  const auto response = client.receive();
  ASSERT_TRUE(response);
  EXPECT_EQ(response->body(), "data: one\r\n\r\ndata: two\r\n");
  ASSERT_TRUE(proxy.waitForTurns(1));
  EXPECT_FALSE(proxy.captured().turns[0].degrade_reason);
}

ListenerConfig listenerFor(uint16_t port, bool tls) {
  if (!tls) return plainListener(port);
  TestPki::shared();
  ListenerConfig config = plainListener(port);
  config.upstreamHost = "localhost";
  config.upstreamTls = true;
  return config;
}

// A whole answer that ends before its announced length is not passed off as
// whole: the client gets a 502 in its provider's shape saying so, and the
// turn is recorded as failed with that message, over plain and TLS
// upstreams alike.
TEST(UpstreamRelay, WholeAnswerCutShortIsABadGateway) {
  for (const bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "TLS" : "plain");
    FakeUpstream upstream(
        [](UpstreamConn& conn) -> asio::awaitable<void> {
          if (!co_await conn.readRequest()) co_return;
          co_await conn.write(
              "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 100\r\n\r\n{\"par");
          co_await conn.sleep(50ms);
        },
        tls);
    ProxyHarness proxy(listenerFor(upstream.port(), tls));
    TestClient client(proxy.port());
    client.send(makePost("/v1/messages", "{}"));
    const auto response = client.receive();
    ASSERT_TRUE(response);
    const std::string message = "velmora: answer cut short after 5 of 100 bytes: the connection closed";
    EXPECT_EQ(response->result_int(), 502);
    EXPECT_EQ(json::parse(response->body())["error"]["message"], message);
    EXPECT_FALSE(response->keep_alive());
    ASSERT_TRUE(proxy.waitForTurns(1));
    const Captured records = proxy.captured();
    EXPECT_EQ(records.turns[0].status, 502);
    EXPECT_EQ(records.turns[0].error_message, message);
    EXPECT_EQ(records.transcripts[0].status, 502);
  }
}

// An answer with neither a length nor chunks ends where the connection
// does; over TLS also when the server closes without saying goodbye, as
// many do.
TEST(UpstreamRelay, AnswerThatRunsToTheConnectionsEndIsWhole) {
  for (const bool tls : {false, true}) {
    for (const bool goodbye : {true, false}) {
      SCOPED_TRACE(std::string(tls ? "TLS" : "plain") + (goodbye ? ", orderly close" : ", no goodbye"));
      FakeUpstream upstream(
          [goodbye](UpstreamConn& conn) -> asio::awaitable<void> {
            if (!co_await conn.readRequest()) co_return;
            co_await conn.write("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nConnection: close\r\n\r\n" +
                                std::string(kAnthropicAnswer));
            if (!goodbye) conn.closeWithoutGoodbye();
          },
          tls);
      ProxyHarness proxy(listenerFor(upstream.port(), tls));
      TestClient client(proxy.port());
      client.send(makePost("/v1/messages", "{}"));
      const auto response = client.receive();
      ASSERT_TRUE(response);
      EXPECT_EQ(response->result_int(), 200);
      EXPECT_EQ(response->body(), kAnthropicAnswer);
      ASSERT_TRUE(proxy.waitForTurns(1));
      EXPECT_EQ(proxy.captured().turns[0].usage.input_tokens, 30);
    }
  }
}

// The upstream deadline passing in the middle of an answer cuts it: a whole
// one becomes a 504, a stream ends with an error event that says so.
TEST(UpstreamRelay, DeadlineInTheMiddleOfAnAnswerCutsIt) {
  const std::string ping = "event: ping\ndata: {\"type\":\"ping\"}\n\n";
  FakeUpstream upstream([&ping](UpstreamConn& conn) -> asio::awaitable<void> {
    const std::optional<Request> request = co_await conn.readRequest();
    if (!request) co_return;
    if (request->body().find("stream") != std::string::npos) {
      co_await conn.write("HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nTransfer-Encoding: chunked\r\n\r\n" +
                          chunk(ping));
    } else {
      co_await conn.write("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 100\r\n\r\n{\"par");
    }
    co_await conn.holdForever();
  });
  ListenerConfig config = plainListener(upstream.port());
  config.upstreamTimeoutSeconds = 1;
  ProxyHarness proxy(config);

  TestClient whole(proxy.port());
  whole.send(makePost("/v1/messages", "{}"));
  const auto refused = whole.receive();
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->result_int(), 504);
  EXPECT_EQ(json::parse(refused->body())["error"]["message"],
            "velmora: answer cut short after 5 of 100 bytes: timed out");

  TestClient streamed(proxy.port());
  streamed.send(makePost("/v1/messages", R"({"stream":true})"));
  const auto cut = streamed.receive();
  ASSERT_TRUE(cut);
  EXPECT_EQ(cut->result_int(), 200);
  const std::string why = "answer cut short after " + std::to_string(ping.size()) + " bytes: timed out";
  EXPECT_EQ(cut->body(), ping + "event: error\ndata: {\"error\":{\"message\":\"velmora: " + why +
                             "\",\"type\":\"api_error\"},\"type\":\"error\"}\n\n");
  ASSERT_TRUE(proxy.waitForTurns(2));
  const Captured records = proxy.captured();
  EXPECT_EQ(records.turns[0].status, 504);
  EXPECT_EQ(records.turns[1].degrade_reason, why);
}

// An event larger than what is held goes out as it comes; cut in its
// middle, it is ended before the error event, which then reads as one.
TEST(UpstreamRelay, EventTooLargeToHoldIsEndedBeforeTheErrorEvent) {
  const std::string large = "data: " + std::string(size_t{17} << 20, 'x');
  FakeUpstream upstream([&large](UpstreamConn& conn) -> asio::awaitable<void> {
    if (!co_await conn.readRequest()) co_return;
    co_await conn.write("HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nTransfer-Encoding: chunked\r\n\r\n" +
                        chunk("data: {}\n\n") + chunk(large));
  });
  ListenerConfig config = plainListener(upstream.port());
  config.bodyLimit = 1 << 20;  // the hold is as large as the largest event metered, 16 MiB at least
  ProxyHarness proxy(config);
  TestClient client(proxy.port(), 60s);
  client.send(makePost("/v1/chat/completions", R"({"stream":true})"));
  const auto response = client.receive();
  ASSERT_TRUE(response);
  const std::string& body = response->body();
  ASSERT_GT(body.size(), large.size());
  EXPECT_TRUE(body.substr(0, 10 + large.size()) == "data: {}\n\n" + large);
  EXPECT_EQ(body.substr(10 + large.size()),
            "\n\ndata: {\"error\":{\"code\":\"velmora_stream_broken\",\"message\":\"velmora: answer cut short after " +
                std::to_string(10 + large.size()) +
                " bytes: the connection closed\",\"type\":\"server_error\"}}\n\n");
}

// An upstream that does not speak HTTP: no answer, the connection closes, and
// the exchange is recorded without a status.
TEST(UpstreamRelay, GarbageFromTheUpstreamIsAnsweredAsABadGateway) {
  FakeUpstream upstream([](UpstreamConn& conn) -> asio::awaitable<void> {
    if (!co_await conn.readRequest()) co_return;
    co_await conn.write("SSH-2.0-OpenSSH_9.2\r\n\r\n");
  });
  ProxyHarness proxy(plainListener(upstream.port()));
  TestClient client(proxy.port());
  client.send(makePost("/v1/messages", "{}"));
  const auto response = client.receive();
  ASSERT_TRUE(response);
  EXPECT_EQ(response->result_int(), 502);
  EXPECT_TRUE(client.closedWithoutAnswer());
  ASSERT_TRUE(proxy.waitForTurns(1));
  const Captured records = proxy.captured();
  EXPECT_EQ(records.transcripts[0].status, 502);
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
      {"whole answer, client asks to close", answerJson("{}"), true, false},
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

// An upstream that leaves Nagle's algorithm on and writes each answer's head
// and body apart holds the body until the head is acknowledged. Over a kept
// connection the kernel would delay that acknowledgement by 40 ms or more;
// the relay acknowledges before it waits for the body.
TEST(UpstreamRelay, HeadAndBodyWrittenApartByANagleUpstreamAreNotDelayed) {
  using asio::ip::tcp;
  asio::io_context io;
  tcp::acceptor listening(io, tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
  const uint16_t upstreamPort = listening.local_endpoint().port();
  constexpr int kExchanges = 12;
  std::thread upstream([&] {
    tcp::socket socket = listening.accept();
    socket.set_option(tcp::no_delay(false));
    limitWaits(socket.native_handle());
    std::string pending;
    const std::string body = kAnthropicAnswer;
    for (int i = 0; i < kExchanges; ++i) {
      // The requests carry no body the proxy would add: the head is all.
      size_t end = std::string::npos;
      while ((end = pending.find("\r\n\r\n")) == std::string::npos) {
        const std::string more = receiveUpTo(socket.native_handle(), 1);
        if (more.empty()) return;
        pending += more;
      }
      const size_t length = pending.find("Content-Length: ");
      const size_t bodySize = length < end ? std::stoul(pending.substr(length + 16)) : 0;
      while (pending.size() < end + 4 + bodySize) {
        const std::string more = receiveUpTo(socket.native_handle(), end + 4 + bodySize - pending.size());
        if (more.empty()) return;
        pending += more;
      }
      pending.erase(0, end + 4 + bodySize);
      sendAll(socket.native_handle(), "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                                          std::to_string(body.size()) + "\r\n\r\n");
      sendAll(socket.native_handle(), body);
    }
  });
  ProxyHarness proxy(plainListener(upstreamPort));
  TestClient client(proxy.port());
  std::vector<double> millis;
  for (int i = 0; i < kExchanges; ++i) {
    const auto start = std::chrono::steady_clock::now();
    client.send(makePost("/v1/messages", R"({"model":"claude-sonnet-4-5","messages":[]})"));
    const auto response = client.receive();
    millis.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    ASSERT_TRUE(response);
    EXPECT_EQ(response->body(), kAnthropicAnswer);
  }
  upstream.join();
  // A delayed acknowledgement costs at least 40 ms; a loaded machine may
  // take a few ms for an exchange, but not for most of them.
  std::sort(millis.begin(), millis.end());
  EXPECT_LT(millis[millis.size() / 2], 30.0);
}

}  // namespace
}  // namespace velmora
