// The real velmorad waiting on its upstream: the wait bounds silence, not
// length. Answers that keep arriving long past the wait reach the client
// whole; an upstream that falls silent for longer than it still times out.
// velmorad_short_wait is the program with a 2-second wait; the DISABLED_
// test runs the program itself past three minutes, outside CI:
//   velmora_daemon_tests --gtest_also_run_disabled_tests --gtest_filter='*AnswersOfFourMinutes*'

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "daemon/tests/velmorad_process.h"

namespace velmora {
namespace velmorad_upstream_waits_test {

using namespace velmora::daemon_test;
using namespace velmora::proxy_test;
using namespace std::chrono_literals;
using nlohmann::json;
using records_test::TempDir;

constexpr std::string_view kStreamHead =
    "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nTransfer-Encoding: chunked\r\n\r\n";

// An Anthropic message whose text is `pieces` words, as one whole body.
std::string wholeMessage(int pieces) {
  std::string text;
  for (int i = 0; i < pieces; ++i) text += "word" + std::to_string(i) + " ";
  return json{{"id", "msg_1"},
              {"type", "message"},
              {"role", "assistant"},
              {"model", "claude-sonnet-4-5"},
              {"content", json::array({{{"type", "text"}, {"text", text}}})},
              {"stop_reason", "end_turn"},
              {"usage", {{"input_tokens", 12}, {"output_tokens", 7}}}}
      .dump();
}

std::vector<std::string> deltas(int pieces) {
  std::vector<std::string> words;
  for (int i = 0; i < pieces; ++i) words.push_back("word" + std::to_string(i) + " ");
  return words;
}

// A provider that answers slowly but never falls silent for long: a stream
// sends one event per `pause`, a whole answer one piece of its body per
// `pause`, `pieces` pieces in all.
FakeUpstream slowButSteadyProvider(int pieces, std::chrono::milliseconds pause) {
  return FakeUpstream([pieces, pause](UpstreamConn& conn) -> asio::awaitable<void> {
    while (const std::optional<Request> request = co_await conn.readRequest()) {
      if (request->body().find("\"stream\":true") != std::string::npos) {
        if (!co_await conn.write(std::string(kStreamHead))) co_return;
        for (const std::string& event : anthropicEvents(deltas(pieces))) {
          if (!co_await conn.write(chunk(event))) co_return;
          co_await conn.sleep(pause);
        }
        if (!co_await conn.write("0\r\n\r\n")) co_return;
        continue;
      }
      const std::string body = wholeMessage(pieces);
      if (!co_await conn.write("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                               std::to_string(body.size()) + "\r\n\r\n")) {
        co_return;
      }
      for (const std::string& piece : textPieces(body, body.size() / pieces + 1)) {
        co_await conn.sleep(pause);
        if (!co_await conn.write(piece)) co_return;
      }
    }
  });
}

// The text of a whole Anthropic message, or what the body was instead.
std::string wholeText(const std::string& body) {
  const json message = json::parse(body, nullptr, false);
  if (!message.is_object() || !message.contains("content") || !message["content"].is_array() ||
      message["content"].empty() || !message["content"][0].is_object()) {
    return "<not a message: " + body + ">";
  }
  return message["content"][0].value("text", "");
}

struct Answer {
  unsigned status = 0;
  std::string body;
};

Answer post(uint16_t port, bool stream, std::chrono::seconds limit) {
  json body = {{"model", "claude-sonnet-4-5"},
               {"max_tokens", 64},
               {"messages", json::array({{{"role", "user"}, {"content", "Write to jane.doe@example.com"}}})}};
  if (stream) body["stream"] = true;
  TestClient client(port, limit);
  client.send(makePost("/v1/messages", body.dump()));
  const auto response = client.receive();
  if (!response) return {};
  return {response->result_int(), response->body()};
}

// A stream and a whole answer that each take more than twice the wait, in
// pieces that come well within it, both at once: each reaches its client
// whole, and the turns are ordinary successes.
void expectSteadyAnswersArriveWhole(const std::string& program, int pieces, std::chrono::milliseconds pause,
                                    std::chrono::seconds limit) {
  const std::string text = [&] {
    std::string all;
    for (const std::string& word : deltas(pieces)) all += word;
    return all;
  }();
  for (const bool protect : {false, true}) {
    SCOPED_TRACE(protect ? "protect" : "monitor");
    FakeUpstream upstream = slowButSteadyProvider(pieces, pause);
    TempDir dir;
    Daemon daemon(dir, daemonArgs(dir, upstream.port(), protect ? std::vector<std::string>{"--protect"}
                                                                 : std::vector<std::string>{}),
                  program);
    const Running running = readRunning(daemon, dir, protect ? kProtectEnd : kMonitorEnd);
    ASSERT_NE(running.anthropic, 0) << running.banner;

    auto streamed = std::async(std::launch::async, [&] { return post(running.anthropic, true, limit); });
    const Answer whole = post(running.anthropic, false, limit);
    const Answer stream = streamed.get();

    EXPECT_EQ(whole.status, 200u) << whole.body;
    EXPECT_EQ(wholeText(whole.body), text);
    EXPECT_EQ(stream.status, 200u);
    EXPECT_EQ(assembledText(stream.body), text);
    EXPECT_TRUE(stream.body.ends_with("event: message_stop\ndata: {\"type\":\"message_stop\"}\n\n")) << stream.body;
    EXPECT_EQ(stream.body.find("velmora:"), std::string::npos) << stream.body;

    const json turns = turnsWhen(running, 2);
    ASSERT_EQ(turns.size(), 2u) << turns.dump();
    for (const json& turn : turns) {
      EXPECT_EQ(turn["status"], 200) << turn.dump();
      EXPECT_TRUE(turn["error_message"].is_null()) << turn.dump();
    }
    EXPECT_EQ(controlJson(running, "/v1/stats")["failed_requests"], 0);
    EXPECT_EQ(daemon.terminate(), 0);
  }
}

TEST(VelmoradUpstreamWaits, AnswersThatKeepArrivingOutlastTheWait) {
  // 20 pieces 200 ms apart: 4 s of answer against a 2-second wait.
  expectSteadyAnswersArriveWhole(VELMORAD_SHORT_WAIT_PATH, 20, 200ms, 30s);
}

// What ended at three minutes before: a stream with an event every 2 s and a
// whole answer arriving over 200 s, through the program as users run it.
TEST(VelmoradUpstreamWaits, DISABLED_AnswersOfFourMinutesReachTheirEnd) {
  expectSteadyAnswersArriveWhole(VELMORAD_PATH, 100, 2000ms, 400s);
}

// Silence longer than the wait still ends the exchange, wherever it falls:
// before the header the client gets a 504, in a whole answer a 504 that says
// how much came, in a stream an error event; every turn is a failure.
TEST(VelmoradUpstreamWaits, SilenceLongerThanTheWaitTimesOut) {
  const std::string fragment = R"({"id":"x",)";
  const std::string ping = "event: ping\ndata: {\"type\":\"ping\"}\n\n";
  struct Case {
    const char* name;
    std::string sent;  // then nothing more, the connection left open
    bool stream;
    unsigned status;
    std::string message;
  };
  std::vector<Case> cases;  // filled once the upstream has its port
  FakeUpstream upstream([&cases](UpstreamConn& conn) -> asio::awaitable<void> {
    const std::optional<Request> request = co_await conn.readRequest();
    if (!request) co_return;
    const Case& c = cases.at(std::stoul(std::string((*request)["X-Test-Case"])));
    if (!c.sent.empty() && !co_await conn.write(c.sent)) co_return;
    co_await conn.holdForever();
  });
  cases = {
      {"silent before the header", "", false, 504u,
       "velmora: 127.0.0.1:" + std::to_string(upstream.port()) + " did not answer in time"},
      {"silent in a whole answer",
       "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 1000\r\n\r\n" + fragment, false, 504u,
       "velmora: answer cut short after 10 of 1000 bytes: timed out"},
      {"silent in a stream", std::string(kStreamHead) + chunk(ping), true, 200u,
       "velmora: answer cut short after " + std::to_string(ping.size()) + " bytes: timed out"},
  };
  TempDir dir;
  Daemon daemon(dir, daemonArgs(dir, upstream.port()), VELMORAD_SHORT_WAIT_PATH);
  const Running running = readRunning(daemon, dir, kMonitorEnd);
  ASSERT_NE(running.anthropic, 0) << running.banner;

  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    json body = {{"model", "claude-sonnet-4-5"}, {"max_tokens", 64}, {"messages", json::array()}};
    if (c.stream) body["stream"] = true;
    TestClient client(running.anthropic, 30s);
    Request request = makePost("/v1/messages", body.dump());
    request.set("X-Test-Case", std::to_string(i));
    client.send(std::move(request));
    const auto response = client.receive();
    ASSERT_TRUE(response);
    EXPECT_EQ(response->result_int(), c.status);
    EXPECT_NE(response->body().find(json(c.message).dump()), std::string::npos) << response->body();
    const json turns = turnsWhen(running, i + 1);
    ASSERT_EQ(turns.size(), i + 1);
    EXPECT_EQ(turns[0]["status"], c.status) << turns[0].dump();
    EXPECT_EQ(turns[0]["error_message"], c.message) << turns[0].dump();
  }
  EXPECT_EQ(controlJson(running, "/v1/stats")["failed_requests"], cases.size());
  EXPECT_EQ(daemon.terminate(), 0);
}

}  // namespace velmorad_upstream_waits_test
}  // namespace velmora
