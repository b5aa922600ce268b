// The real velmorad in front of a provider whose answers came with a success
// status but are not answers: an error object in place of the message, an
// empty stream, coded data that is broken; and answers the daemon's own
// stop cut short. Each is a failure in the records and the statistics; an
// answer that came whole never is.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "daemon/tests/velmorad_process.h"
#include "observe/sse_codec.h"
#include "proxy/tests/zlib_compress.h"
#include "records/tests/sql_probe.h"

namespace velmora {
namespace velmorad_failed_answers_test {

using namespace velmora::daemon_test;
using namespace velmora::proxy_test;
using nlohmann::json;
using records_test::TempDir;
using zlib_test::compressed;
using zlib_test::kGzip;
using zlib_test::kZlib;

constexpr std::string_view kStopped = "velmora: stopped by velmorad before the answer ended";

std::string streamHead(std::string_view extra = "") {
  return "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\n" + std::string(extra) +
         "Transfer-Encoding: chunked\r\n\r\n";
}

json anthropicRequest() {
  return {{"model", "claude-sonnet-4-5"},
          {"max_tokens", 64},
          {"messages", json::array({{{"role", "user"}, {"content", "Write to jane.doe@example.com"}}})}};
}

json chatRequest() {
  return {{"model", "gpt-4o"},
          {"messages", json::array({{{"role", "user"}, {"content", "Write to jane.doe@example.com"}}})}};
}

std::string joinedEvents() {
  std::string all;
  for (const std::string& event : anthropicEvents({"Hello", " world"})) all += event;
  return all;
}

// What the provider sends for one request, as its X-Test-Script names it.
struct Script {
  const char* name;
  bool anthropicPort;
  std::string path;
  json request;
  std::string answer;  // the whole HTTP answer
  // What the turn's error_message must be; empty: the turn is no failure.
  std::string failure;
  // The turn's reason must hold this, when set.
  std::string reason = "";
};

std::vector<Script> errorScripts() {
  const json anthropicError = {{"type", "error"},
                               {"error", {{"type", "overloaded_error"}, {"message", "Overloaded"}}}};
  const json chatError = {{"error", {{"message", "Rate limit reached for gpt-4o"}, {"type", "requests"}}}};
  const json chatBareError = {{"error", {{"type", "server_error"}}}};
  const json failedResponse = {{"id", "resp_1"},
                               {"object", "response"},
                               {"status", "failed"},
                               {"model", "gpt-4.1"},
                               {"error", {{"code", "server_error"}, {"message", "The model failed to respond."}}},
                               {"output", json::array()}};
  const json goodResponse = {{"id", "resp_1"},
                             {"object", "response"},
                             {"status", "completed"},
                             {"model", "gpt-4.1"},
                             {"error", nullptr},
                             {"output", json::array()},
                             {"usage", {{"input_tokens", 12}, {"output_tokens", 7}}}};
  const json goodMessage = {{"id", "msg_1"},
                            {"type", "message"},
                            {"role", "assistant"},
                            {"model", "claude-sonnet-4-5"},
                            {"content", json::array({{{"type", "text"}, {"text", "Hello"}}})},
                            {"stop_reason", "end_turn"},
                            {"usage", {{"input_tokens", 12}, {"output_tokens", 7}}}};
  const json responsesRequest = {{"model", "gpt-4.1"}, {"input", "Write to jane.doe@example.com"}};
  json streamed = anthropicRequest();
  streamed["stream"] = true;
  return {
      {"anthropic error object with 200", true, "/v1/messages", anthropicRequest(),
       rawResponse(200, "application/json", anthropicError.dump()), "Overloaded"},
      {"chat error object with 200", false, "/v1/chat/completions", chatRequest(),
       rawResponse(200, "application/json", chatError.dump()), "Rate limit reached for gpt-4o"},
      {"chat error object without a message", false, "/v1/chat/completions", chatRequest(),
       rawResponse(200, "application/json", chatBareError.dump()), "server_error"},
      {"failed response with 200", false, "/v1/responses", responsesRequest,
       rawResponse(200, "application/json", failedResponse.dump()), "The model failed to respond."},
      {"completed response", false, "/v1/responses", responsesRequest,
       rawResponse(200, "application/json", goodResponse.dump()), ""},
      {"whole message", true, "/v1/messages", anthropicRequest(),
       rawResponse(200, "application/json", goodMessage.dump()), ""},
      {"empty chunked stream", true, "/v1/messages", streamed, streamHead() + "0\r\n\r\n",
       "stream ended without any event"},
      {"empty stream of length 0", true, "/v1/messages", streamed,
       "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nContent-Length: 0\r\n\r\n",
       "stream ended without any event"},
      {"whole stream", true, "/v1/messages", streamed, streamHead() + chunk(joinedEvents()) + "0\r\n\r\n", ""},
  };
}

// Answers in codings the daemon reads in monitor mode, or passes unread.
std::vector<Script> codingScripts() {
  json streamed = anthropicRequest();
  streamed["stream"] = true;
  const std::string message = json{{"id", "msg_1"},
                                   {"type", "message"},
                                   {"model", "claude-sonnet-4-5"},
                                   {"content", json::array({{{"type", "text"}, {"text", "Hello"}}})},
                                   {"usage", {{"input_tokens", 12}, {"output_tokens", 7}}}}
                                  .dump();
  // Gzip whose deflate data breaks after its header: a block type deflate
  // does not have.
  const std::string brokenGzip = compressed(message, kGzip).substr(0, 10) + std::string(64, '\xff');
  // Deflate first, then gzip over it, as "deflate, gzip" says.
  const std::string stacked = compressed(compressed(joinedEvents(), kZlib), kGzip);
  const auto codedStream = [](std::string_view coding, const std::string& bytes) {
    return streamHead("Content-Encoding: " + std::string(coding) + "\r\n") + chunk(bytes) + "0\r\n\r\n";
  };
  return {
      {"whole answer in broken gzip", true, "/v1/messages", anthropicRequest(),
       rawResponse(200, "application/json", brokenGzip, "Content-Encoding: gzip\r\n"),
       "velmora: answer could not be decoded: broken gzip data (invalid block type)"},
      {"whole answer in a coding not read", true, "/v1/messages", anthropicRequest(),
       rawResponse(200, "application/json", "\x1b\x4a\x00\xf8" + message, "Content-Encoding: br\r\n"), "",
       "content coding velmora does not decode: br"},
      {"stream in deflate, gzip", true, "/v1/messages", streamed, codedStream("deflate, gzip", stacked), "",
       "content coding velmora does not decode: deflate, gzip"},
      {"stream in gzip, br", true, "/v1/messages", streamed,
       codedStream("gzip, br", "\x1b\x4a\x00\xf8" + compressed(joinedEvents(), kGzip)), "",
       "content coding velmora does not decode: gzip, br"},
  };
}

// A provider that answers each request with the script its X-Test-Script
// names.
FakeUpstream scriptedProvider(const std::vector<Script>& scripts) {
  return FakeUpstream(answerEach([&scripts](const Request& request) {
    return scripts.at(std::stoul(std::string(request["X-Test-Script"]))).answer;
  }));
}

json newestTurn(const Running& running, size_t turnsBefore) {
  const json turns = turnsWhen(running, turnsBefore + 1);
  EXPECT_EQ(turns.size(), turnsBefore + 1) << turns.dump();
  return turns.empty() ? json() : turns[0];  // the newest first
}

// Runs every script through the daemon: the client gets the provider's
// answer with its 200; the turn, the statistics and the transcript say
// whether it failed, and why.
void expectOutcomes(const std::vector<Script>& scripts, bool protect) {
  FakeUpstream upstream = scriptedProvider(scripts);
  TempDir dir;
  Daemon daemon(dir, daemonArgs(dir, upstream.port(), protect ? std::vector<std::string>{"--protect"}
                                                              : std::vector<std::string>{}));
  const Running running = readRunning(daemon, dir, protect ? kProtectEnd : kMonitorEnd);
  ASSERT_NE(running.anthropic, 0) << running.banner;
  int64_t failed = 0;
  for (size_t i = 0; i < scripts.size(); ++i) {
    const Script& script = scripts[i];
    SCOPED_TRACE(script.name);
    TestClient client(script.anthropicPort ? running.anthropic : running.openai, std::chrono::seconds(30));
    Request request = makePost(script.path, script.request.dump());
    request.set("X-Test-Script", std::to_string(i));
    client.send(std::move(request));
    const auto response = client.receive();
    ASSERT_TRUE(response);
    EXPECT_EQ(response->result_int(), 200u) << response->body();
    const json turn = newestTurn(running, i);
    EXPECT_EQ(turn["status"], 200) << turn.dump();
    if (script.failure.empty()) {
      EXPECT_TRUE(turn["error_message"].is_null()) << turn.dump();
    } else {
      ++failed;
      EXPECT_EQ(turn["error_message"], script.failure) << turn.dump();
    }
    if (!script.reason.empty()) {
      ASSERT_TRUE(turn["reason"].is_string()) << turn.dump();
      EXPECT_NE(turn["reason"].get<std::string>().find(script.reason), std::string::npos) << turn.dump();
    }
  }
  EXPECT_EQ(controlJson(running, "/v1/stats")["failed_requests"], failed);
  const json entries = controlJson(running, "/v1/transcript")["entries"];
  ASSERT_EQ(entries.size(), scripts.size());
  for (size_t i = 0; i < scripts.size(); ++i) {
    EXPECT_EQ(entries[scripts.size() - 1 - i]["error_message"], scripts[i].failure) << scripts[i].name;
  }
  EXPECT_EQ(daemon.terminate(), 0);
}

// An error object in place of a whole answer is the provider's failure
// whatever status came with it, and a stream without a single event is no
// answer; a whole answer and a whole stream stay successes.
TEST(VelmoradFailedAnswers, ErrorObjectsAndEmptyStreamsAreFailures) {
  for (const bool protect : {false, true}) {
    SCOPED_TRACE(protect ? "protect" : "monitor");
    expectOutcomes(errorScripts(), protect);
  }
}

// In monitor mode a whole answer whose gzip data is broken went out as it
// came, and failed; one in a coding not read here, or a complete stream in
// codings laid one over another, went out unread and is no failure: nothing
// says it did not end whole.
TEST(VelmoradFailedAnswers, CodedAnswersFailOnlyWhenTheirDataIsBroken) { expectOutcomes(codingScripts(), false); }

// A response as its client reads it while the daemon stops.
struct Pending {
  std::unique_ptr<TestClient> client;
  std::optional<Response> response;
  std::thread reader;
};

// The daemon stops while a stream is under way, a whole answer is arriving
// and another's header is awaited, the provider silent on each: the stream
// ends well-formed with an error event in its provider's shape saying the
// daemon stopped, the whole answers are 502s saying so, and each turn is a
// failure that says so too, in the metrics file and the statistics. So is a
// stream whose client stopped reading, which the stop cannot end.
TEST(VelmoradFailedAnswers, AnswersCutByTheStopAreFailuresThatSaySo) {
  json streamed = anthropicRequest();
  streamed["stream"] = true;
  const std::vector<std::string> events = anthropicEvents({"Hello", " world"});
  const std::string begun = events[0] + events[1] + events[2];
  struct Case {
    const char* name;
    bool anthropicPort;
    std::string path;
    json request;
    std::string sent;  // what the provider sends before it falls silent
    // What the client has once the daemon passes the answer on; empty for
    // an answer the daemon keeps until it is whole.
    std::string shown;
    bool stalled = false;  // the client reads no more than that
  };
  std::string large;
  for (const std::string& event : anthropicEvents(textPieces(std::string(32 << 20, 'x'), 1000))) large += event;
  const std::vector<Case> cases = {
      {"stream under way", true, "/v1/messages", streamed, streamHead() + chunk(begun), events[0]},
      {"whole answer arriving", false, "/v1/chat/completions", chatRequest(),
       "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 1000\r\n\r\n{\"id\":\"x\",", ""},
      {"header awaited", false, "/v1/chat/completions", chatRequest(), "", ""},
      {"stream to a client that stopped reading", true, "/v1/messages", streamed, streamHead() + chunk(large),
       "HTTP/1.1 200 ", true},
  };
  for (const bool protect : {false, true}) {
    SCOPED_TRACE(protect ? "protect" : "monitor");
    FakeUpstream upstream([&cases](UpstreamConn& conn) -> asio::awaitable<void> {
      const std::optional<Request> request = co_await conn.readRequest();
      if (!request) co_return;
      const std::string& sent = cases.at(std::stoul(std::string((*request)["X-Test-Script"]))).sent;
      if (!sent.empty() && !co_await conn.write(sent)) co_return;
      co_await conn.holdForever();
    });
    TempDir dir;
    const std::vector<std::string> args =
        daemonArgs(dir, upstream.port(), protect ? std::vector<std::string>{"--protect"} : std::vector<std::string>{});
    auto daemon = std::make_unique<Daemon>(dir, args);
    const Running running = readRunning(*daemon, dir, protect ? kProtectEnd : kMonitorEnd);
    ASSERT_NE(running.anthropic, 0) << running.banner;

    std::vector<Pending> pending(cases.size());
    for (size_t i = 0; i < cases.size(); ++i) {
      const Case& c = cases[i];
      Pending& p = pending[i];
      p.client = std::make_unique<TestClient>(c.anthropicPort ? running.anthropic : running.openai,
                                              std::chrono::seconds(30));
      Request request = makePost(c.path, c.request.dump());
      request.set("X-Test-Script", std::to_string(i));
      p.client->send(std::move(request));
    }
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (upstream.requests().size() < cases.size() && std::chrono::steady_clock::now() < giveUp) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_EQ(upstream.requests().size(), cases.size());
    // The provider's first bytes have passed the daemon.
    for (size_t i = 0; i < cases.size(); ++i) {
      if (!cases[i].shown.empty()) {
        ASSERT_TRUE(pending[i].client->awaitText(cases[i].shown)) << cases[i].name;
      }
    }
    for (size_t i = 0; i < cases.size(); ++i) {
      Pending& p = pending[i];
      if (!cases[i].stalled) p.reader = std::thread([&p] { p.response = p.client->receive(); });
    }
    daemon->signal(SIGTERM);
    for (Pending& p : pending) {
      if (p.reader.joinable()) p.reader.join();
    }
    EXPECT_EQ(daemon->waitExit(), 0) << daemon->errorText();

    for (size_t i = 0; i < cases.size(); ++i) {
      SCOPED_TRACE(cases[i].name);
      if (cases[i].stalled) continue;
      ASSERT_TRUE(pending[i].response);
      const Response& response = *pending[i].response;
      const json said = json::parse(response.body(), nullptr, false);
      if (i == 0) {
        EXPECT_EQ(response.result_int(), 200u);
        // What came stays, and the stream ends with the stop's error event.
        EXPECT_TRUE(response.body().starts_with(begun)) << response.body();
        SseParser parser;
        const std::vector<SseBlock> blocks = parser.feed(response.body());
        EXPECT_FALSE(parser.finish()) << "the stream ends inside an event";
        ASSERT_FALSE(blocks.empty());
        const SseEvent last = parseSseBlock(blocks.back());
        EXPECT_EQ(last.event, "error");
        ASSERT_EQ(last.data.size(), 1u);
        const json error = json::parse(last.data[0], nullptr, false);
        EXPECT_EQ(error["type"], "error") << last.data[0];
        EXPECT_EQ(error["error"]["message"], kStopped) << last.data[0];
      } else {
        EXPECT_EQ(response.result_int(), 502u) << response.body();
        EXPECT_EQ(said["error"]["message"], kStopped) << response.body();
      }
    }

    {
      records_test::SqlProbe probe(dir.path("state/metrics.sqlite"));
      EXPECT_EQ(probe.integer("SELECT COUNT(*) FROM turns"), 4);
      EXPECT_EQ(probe.integer("SELECT COUNT(*) FROM turns WHERE error_message = '" + std::string(kStopped) + "'"), 4);
      EXPECT_EQ(probe.integer("SELECT COUNT(*) FROM turns WHERE status = 200"), 2);
      EXPECT_EQ(probe.integer("SELECT COUNT(*) FROM turns WHERE status = 502"), 2);
    }
    // The next run counts them as failed.
    daemon = std::make_unique<Daemon>(dir, args);
    const Running again = readRunning(*daemon, dir, protect ? kProtectEnd : kMonitorEnd);
    const json stats = controlJson(again, "/v1/stats");
    EXPECT_EQ(stats["requests"], 4) << stats.dump();
    EXPECT_EQ(stats["failed_requests"], 4) << stats.dump();
    EXPECT_EQ(daemon->terminate(), 0);
  }
}

}  // namespace velmorad_failed_answers_test
}  // namespace velmora
