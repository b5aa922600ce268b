// The real velmorad in front of providers whose answers are larger than
// what the daemon takes in: whole answers over the body limit, stream events
// over the event limit.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "daemon/tests/velmorad_process.h"

namespace velmora {
namespace velmorad_answer_limits_test {

using namespace velmora::daemon_test;
using namespace velmora::proxy_test;
using nlohmann::json;
using records_test::TempDir;

constexpr size_t kBodyLimit = size_t{64} * 1024 * 1024;
constexpr std::string_view kTooLarge = "answer larger than 67108864 bytes";

std::string messagesRequest(bool stream = false) {
  json body = {{"model", "claude-sonnet-4-5"},
               {"max_tokens", 64},
               {"messages", json::array({{{"role", "user"}, {"content", "Write to jane.doe@example.com"}}})}};
  if (stream) body["stream"] = true;
  return body.dump();
}

// A whole Messages answer of exactly `size` bytes.
std::string messageOfSize(size_t size) {
  const std::string head = R"({"id":"msg_1","type":"message","role":"assistant","model":"claude-sonnet-4-5",)"
                           R"("usage":{"input_tokens":12,"output_tokens":7},"content":[{"type":"text","text":")";
  const std::string tail = R"("}],"stop_reason":"end_turn"})";
  return head + std::string(size - head.size() - tail.size(), 'a') + tail;
}

std::vector<std::string> modeArgs(bool protect) {
  return protect ? std::vector<std::string>{"--protect"} : std::vector<std::string>{};
}

// A whole answer up to the body limit reaches the client; a larger one, announced
// or chunked without end, is not read past the limit: the client gets the
// provider's error shape with the reason, and the turn is recorded as failed.
TEST(VelmoradAnswerLimits, WholeAnswersAreBoundedByTheBodyLimit) {
  const std::string atLimit = rawResponse(200, "application/json", messageOfSize(kBodyLimit));
  // Says 300 MiB and sends a little: waiting for the rest would never end.
  const std::string announced =
      "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 314572800\r\n\r\n" +
      std::string(1 << 20, ' ');
  // Past the limit in 1 MiB chunks, never ended: only reading no further than
  // the limit gives an answer.
  const auto unending = [](UpstreamConn& conn) -> asio::awaitable<void> {
    if (!co_await conn.write("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n")) {
      co_return;
    }
    const std::string piece = chunk(std::string(1 << 20, ' '));
    for (size_t sent = 0; sent <= kBodyLimit; sent += 1 << 20) {
      if (!co_await conn.write(piece)) co_return;
    }
    co_await conn.holdForever();
  };

  for (const bool protect : {false, true}) {
    SCOPED_TRACE(protect ? "protect" : "monitor");
    int answers = protect ? 1 : 0;  // the first answer is the one at the limit
    FakeUpstream upstream([&](UpstreamConn& conn) -> asio::awaitable<void> {
      while (co_await conn.readRequest()) {
        const int which = answers++;
        if (which == 0) {
          if (!co_await conn.write(atLimit)) co_return;
        } else if (which == 1) {
          if (co_await conn.write(announced)) co_await conn.holdForever();
          co_return;
        } else {
          co_await unending(conn);
          co_return;
        }
      }
    });
    TempDir dir;
    Daemon daemon(dir, daemonArgs(dir, upstream.port(), modeArgs(protect)));
    const Running running = readRunning(daemon, dir, protect ? kProtectEnd : kMonitorEnd);
    ASSERT_NE(running.anthropic, 0) << running.banner;

    // The answer at the limit itself is restored like any other: once is
    // enough.
    if (!protect) {
      TestClient client(running.anthropic, std::chrono::seconds(30));
      client.send(makePost("/v1/messages", messagesRequest()));
      const auto answer = client.receive();
      ASSERT_TRUE(answer);
      EXPECT_EQ(answer->result_int(), 200);
      EXPECT_EQ(answer->body().size(), kBodyLimit);
    }
    for (const char* overLimit : {"announced", "unending"}) {
      SCOPED_TRACE(overLimit);
      TestClient client(running.anthropic, std::chrono::seconds(30));
      client.send(makePost("/v1/messages", messagesRequest()));
      const auto answer = client.receive();
      ASSERT_TRUE(answer);
      EXPECT_EQ(answer->result_int(), 502);
      const json error = json::parse(answer->body());
      EXPECT_EQ(error["type"], "error");
      EXPECT_EQ(error["error"]["message"], "velmora: " + std::string(kTooLarge));
    }

    const size_t count = protect ? 2 : 3;
    const json turns = turnsWhen(running, count);
    ASSERT_EQ(turns.size(), count) << turns.dump();
    if (!protect) {
      EXPECT_EQ(turns[2]["status"], 200) << turns.dump();
      EXPECT_TRUE(turns[2]["error_message"].is_null()) << turns.dump();
    }
    for (const size_t i : {size_t{0}, size_t{1}}) {
      EXPECT_EQ(turns[i]["status"], 502) << turns.dump();
      EXPECT_EQ(turns[i]["error_message"], "velmora: " + std::string(kTooLarge)) << turns.dump();
    }
    for (const json& turn : turns) EXPECT_TRUE(turn["reason"].is_null()) << turns.dump();
    EXPECT_EQ(controlJson(running, "/v1/stats")["failed_requests"], 2);
    const json transcript = controlJson(running, "/v1/transcript");
    ASSERT_EQ(transcript["entries"].size(), count);
    int refused = 0;
    for (const json& entry : transcript["entries"]) refused += entry["status"] == 502 ? 1 : 0;
    EXPECT_EQ(refused, 2) << transcript.dump();
    EXPECT_EQ(daemon.terminate(), 0);
  }
}

// Header fields of 1000 bytes each, `count` of them: what a gateway that
// sets many cookies and tracing fields sends ahead of an answer.
std::string paddingFields(size_t count) {
  std::string fields;
  for (size_t i = 0; i < count; ++i) {
    const std::string name = "X-Pad-" + std::to_string(1000 + i) + ": ";
    fields += name + std::string(1000 - name.size() - 2, 'p') + "\r\n";
  }
  return fields;
}

// An answer's header section up to 64 KiB reaches the client as HTTP
// clients take it; a larger one is refused, and the refusal says why,
// also when its header comes in two reads.
TEST(VelmoradAnswerLimits, AnswerHeadersUpTo64KiBPass) {
  const std::string body = messageOfSize(1000);
  const Session session = [&](UpstreamConn& conn) -> asio::awaitable<void> {
    while (std::optional<Request> request = co_await conn.readRequest()) {
      const size_t fields = std::stoul(std::string((*request)["X-Test-Fields"]));
      const std::string answer = rawResponse(200, "application/json", body, paddingFields(fields));
      if ((*request)["X-Test-Split"] != "yes") {
        if (!co_await conn.write(answer)) co_return;
        continue;
      }
      const size_t half = answer.size() / 2;
      if (!co_await conn.write(answer.substr(0, half))) co_return;
      co_await conn.sleep(std::chrono::milliseconds(50));
      if (!co_await conn.write(answer.substr(half))) co_return;
    }
  };
  // Over TLS a header of that size always comes in several records.
  for (const bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "tls" : "plain");
    FakeUpstream upstream(session, tls);
    TempDir dir;
    std::vector<std::string> args = daemonArgs(dir, upstream.port());
    const std::string host = (tls ? "localhost:" : "127.0.0.1:") + std::to_string(upstream.port());
    const std::string plainUrl = "http://127.0.0.1:" + std::to_string(upstream.port());
    if (tls) std::replace(args.begin(), args.end(), plainUrl, "https://" + host);
    Daemon daemon(dir, args);
    const Running running = readRunning(daemon, dir, kMonitorEnd);
    ASSERT_NE(running.anthropic, 0) << running.banner;
    const std::string url = "http://127.0.0.1:" + std::to_string(running.anthropic) + "/v1/messages";

    const CurlResult passed = runCurl({"-i", "-H", "Content-Type: application/json", "-H", "X-Test-Fields: 60",
                                       "--data-binary", messagesRequest(), url});
    ASSERT_EQ(passed.exitCode, 0) << passed.output.substr(0, 300);
    EXPECT_TRUE(passed.output.starts_with("HTTP/1.1 200 OK\r\n")) << passed.output.substr(0, 300);
    EXPECT_NE(passed.output.find(paddingFields(60)), std::string::npos);
    EXPECT_TRUE(passed.output.ends_with("\r\n\r\n" + body));

    const std::string said = "velmora: " + host + " sent an answer whose header is larger than 65536 bytes";
    for (const char* split : {"no", "yes"}) {
      SCOPED_TRACE(split);
      TestClient client(running.anthropic);
      Request request = makePost("/v1/messages", messagesRequest());
      request.set("X-Test-Fields", "70");
      request.set("X-Test-Split", split);
      client.send(std::move(request));
      const auto refused = client.readToEnd();
      ASSERT_TRUE(refused.starts_with("HTTP/1.1 502 ")) << refused.substr(0, 300);
      const std::string refusal = refused.substr(refused.find("\r\n\r\n") + 4);
      EXPECT_EQ(json::parse(refusal)["error"]["message"], said) << refusal;
    }
    const json turns = turnsWhen(running, 3);
    ASSERT_EQ(turns.size(), 3u) << turns.dump();
    EXPECT_EQ(turns[0]["error_message"], said) << turns.dump();
    EXPECT_EQ(turns[1]["error_message"], said) << turns.dump();
    EXPECT_EQ(daemon.terminate(), 0);
  }
}

// A Responses stream whose last event, the one with the usage, holds the
// whole answer: `textBytes` of it.
std::string responsesStream(size_t textBytes) {
  const json completed = {
      {"type", "response.completed"},
      {"response",
       {{"id", "resp_1"},
        {"model", "gpt-4.1-2026-04-14"},
        {"status", "completed"},
        {"output", json::array({{{"type", "message"},
                                 {"role", "assistant"},
                                 {"content", json::array({{{"type", "output_text"},
                                                           {"text", std::string(textBytes, 'a')}}})}}})},
        {"usage", {{"input_tokens", 318}, {"output_tokens", 23}}}}}};
  return "event: response.created\ndata: {\"type\":\"response.created\",\"response\":{\"id\":\"resp_1\"}}\n\n"
         "event: response.completed\ndata: " +
         completed.dump() + "\n\n";
}

// Sends the stream of each request in 1 MiB chunks.
Session streamInChunks(std::function<std::string()> next) {
  return [next](UpstreamConn& conn) -> asio::awaitable<void> {
    while (co_await conn.readRequest()) {
      const std::string stream = next();
      std::string out = "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nTransfer-Encoding: chunked\r\n\r\n";
      if (!co_await conn.write(out)) co_return;
      for (size_t at = 0; at < stream.size(); at += 1 << 20) {
        if (!co_await conn.write(chunk(std::string_view(stream).substr(at, 1 << 20)))) co_return;
      }
      if (!co_await conn.write("0\r\n\r\n")) co_return;
    }
  };
}

// One streamed answer whose usage event holds `textBytes` of text, through
// a fresh daemon; the turn it records.
json turnOfLargeEvent(bool protect, size_t textBytes) {
  const std::string stream = responsesStream(textBytes);
  FakeUpstream upstream(streamInChunks([&stream] { return stream; }));
  TempDir dir;
  Daemon daemon(dir, daemonArgs(dir, upstream.port(), modeArgs(protect)));
  const Running running = readRunning(daemon, dir, protect ? kProtectEnd : kMonitorEnd);
  EXPECT_NE(running.openai, 0) << running.banner;

  TestClient client(running.openai, std::chrono::seconds(60));
  client.send(makePost("/v1/responses", R"({"model":"gpt-4.1-2026-04-14","stream":true,"input":"hi"})"));
  const auto answer = client.receive();
  EXPECT_TRUE(answer);
  if (!answer) return json();
  EXPECT_EQ(answer->result_int(), 200);
  // Monitor mode relays every byte, however large the event.
  if (!protect) {
    EXPECT_TRUE(answer->body() == stream);
  }
  const json turns = turnsWhen(running, 1);
  EXPECT_EQ(turns.size(), 1u) << turns.dump();
  EXPECT_EQ(daemon.terminate(), 0);
  return turns.empty() ? json() : turns[0];
}

// The meter reads an event as large as the restorer does: past the 16 MiB
// it once stopped at, the usage is exact.
TEST(VelmoradAnswerLimits, UsageInStreamEventsUpToTheLimitIsRead) {
  for (const bool protect : {false, true}) {
    SCOPED_TRACE(protect ? "protect" : "monitor");
    const json turn = turnOfLargeEvent(protect, size_t{17} << 20);
    EXPECT_EQ(turn["input_fresh"], 318) << turn.dump();
    EXPECT_EQ(turn["output"], 23) << turn.dump();
    EXPECT_EQ(turn["cost_complete"], true) << turn.dump();
    EXPECT_TRUE(turn["reason"].is_null()) << turn.dump();
  }
}

// An event past the limit leaves the turn's usage unavailable with the
// reason, never a turn that seems to have had no usage at all.
TEST(VelmoradAnswerLimits, UsageInAStreamEventPastTheLimitIsSaidUnavailable) {
  const json turn = turnOfLargeEvent(false, kBodyLimit);
  EXPECT_TRUE(turn["input_fresh"].is_null()) << turn.dump();
  EXPECT_TRUE(turn["output"].is_null()) << turn.dump();
  EXPECT_EQ(turn["cost_complete"], false) << turn.dump();
  EXPECT_EQ(turn["reason"], "usage event larger than 67108864 bytes") << turn.dump();
  EXPECT_EQ(turn["unprotected"], false) << turn.dump();
}

}  // namespace velmorad_answer_limits_test
}  // namespace velmora
