// The real velmorad with a self-hosted detection engine on 127.0.0.1: what
// the engine is asked about, what an engine that never answers costs, and
// how a request it cannot be sent is refused.

#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "daemon/tests/velmorad_process.h"

namespace velmora {
namespace velmorad_detection_services_test {

using namespace velmora::daemon_test;
using namespace velmora::proxy_test;
using nlohmann::json;
using records_test::TempDir;

constexpr std::string_view kPerson = "Karolina Wierzbicka";
constexpr std::string_view kEmail = "karolina.w@example.org";

// An agent's request: a system prompt, thirty tools and a conversation in
// which one question is asked twice.
json agentRequest(std::string_view question) {
  json tools = json::array();
  for (int i = 0; i < 30; ++i) {
    tools.push_back({{"name", "tool_" + std::to_string(i)},
                     {"description", "Looks up record " + std::to_string(i) + " for the user."},
                     {"input_schema",
                      {{"type", "object"},
                       {"properties", {{"query", {{"type", "string"}, {"description", "what to look for"}}}}},
                       {"required", json::array({"query"})}}}});
  }
  return {{"model", "claude-sonnet-4-5"},
          {"max_tokens", 64},
          {"system", "You are a careful assistant."},
          {"tools", tools},
          {"messages", json::array({{{"role", "user"}, {"content", std::string(question)}},
                                    {{"role", "assistant"}, {"content", "Which record?"}},
                                    {{"role", "user"}, {"content", std::string(question)}}})}};
}

std::string answer() {
  const json body = {{"id", "msg_1"},
                     {"type", "message"},
                     {"role", "assistant"},
                     {"model", "claude-sonnet-4-5"},
                     {"content", json::array({{{"type", "text"}, {"text", "done"}}})},
                     {"stop_reason", "end_turn"},
                     {"usage", {{"input_tokens", 12}, {"output_tokens", 1}}}};
  return rawResponse(200, "application/json", body.dump());
}

// Finds kPerson wherever it is asked about.
std::string engineAnswer(const Request& request) {
  if (request.method() == http::verb::get) {
    return rawResponse(200, "application/json", R"({"status":"ok","precision":"int8"})");
  }
  const std::string text = json::parse(request.body())["text"].get<std::string>();
  json found = json::array();
  if (text.find(kPerson) != std::string::npos) {
    found.push_back({{"type", "PERSON"}, {"text", std::string(kPerson)}, {"confidence", 0.93}});
  }
  return rawResponse(200, "application/json", json{{"results", json::array({{{"entities", found}}})}}.dump());
}

std::vector<std::string> analysedTexts(const FakeUpstream& engine) {
  std::vector<std::string> texts;
  for (const Request& request : engine.requests()) {
    if (request.method() == http::verb::post) texts.push_back(json::parse(request.body())["text"]);
  }
  return texts;
}

// A protect-mode daemon whose engine runs `engineSession`, in front of a
// provider that answers every request.
struct WithEngine {
  WithEngine(Session engineSession, std::string_view bannerEnd)
      : engine(std::move(engineSession)),
        daemon(dir, daemonArgs(dir, upstream.port(),
                               {"--protect", "--model-endpoint", "http://127.0.0.1:" + std::to_string(engine.port())})),
        running(readRunning(daemon, dir, bannerEnd)) {}

  TempDir dir;
  FakeUpstream upstream{answerEach([](const Request&) { return answer(); })};
  FakeUpstream engine;
  Daemon daemon;
  Running running;
};

std::string question() { return "Ask " + std::string(kPerson) + " to mail " + std::string(kEmail) + "."; }

// The engine hears of each text the request rewrites once, and of nothing
// else: no member names, no model name, no tool definitions.
TEST(VelmoradDetectionServices, EngineIsAskedOnlyAboutRewrittenTextsEachOnce) {
  WithEngine setup(answerEach(engineAnswer), "Endpoint healthy: precision=int8\n");
  const Running& running = setup.running;
  FakeUpstream& upstream = setup.upstream;
  FakeUpstream& engine = setup.engine;
  Daemon& daemon = setup.daemon;
  ASSERT_NE(running.anthropic, 0) << running.banner;

  TestClient client(running.anthropic);
  client.send(makePost("/v1/messages", agentRequest(question()).dump()));
  const auto response = client.receive();
  ASSERT_TRUE(response);
  ASSERT_EQ(response->result_int(), 200) << response->body();

  std::vector<std::string> asked = analysedTexts(engine);
  std::sort(asked.begin(), asked.end());
  EXPECT_EQ(asked, (std::vector<std::string>{question(), "Which record?", "You are a careful assistant."}));
  ASSERT_EQ(upstream.requests().size(), 1u);
  const std::string sent = upstream.requests()[0].body();
  EXPECT_EQ(sent.find(kPerson), std::string::npos) << sent;
  EXPECT_EQ(sent.find(kEmail), std::string::npos) << sent;
  EXPECT_NE(sent.find("Looks up record 29 for the user."), std::string::npos);
  EXPECT_EQ(controlJson(running, "/v1/status")["model_endpoint_degraded"], 0);
  EXPECT_EQ(daemon.terminate(), 0);
}

// An engine that takes the request and never answers costs one exchange
// deadline per text it is asked about, the patterns still protect, and
// stopping the daemon meanwhile does not wait for the engine.
TEST(VelmoradDetectionServices, EngineThatNeverAnswersDegradesToPatternsAndDoesNotHoldShutdown) {
  WithEngine setup(neverAnswer(), "on every request.\n");
  const Running& running = setup.running;
  FakeUpstream& upstream = setup.upstream;
  FakeUpstream& engine = setup.engine;
  Daemon& daemon = setup.daemon;
  ASSERT_NE(running.anthropic, 0) << running.banner;

  json request = agentRequest("Mail " + std::string(kEmail) + " today.");
  request["messages"] = json::array({request["messages"][0]});
  TestClient client(running.anthropic);
  client.send(makePost("/v1/messages", request.dump()));
  const auto response = client.receive();
  ASSERT_TRUE(response);
  ASSERT_EQ(response->result_int(), 200) << response->body();
  ASSERT_EQ(upstream.requests().size(), 1u);
  EXPECT_EQ(upstream.requests()[0].body().find(kEmail), std::string::npos);
  EXPECT_EQ(analysedTexts(engine).size(), 1u);  // not asked again in the same request
  EXPECT_EQ(controlJson(running, "/v1/status")["model_endpoint_degraded"], 1);

  // A new text goes to the engine; the daemon is stopped while it waits.
  const size_t before = engine.requests().size();
  auto pending = std::async(std::launch::async, [&] {
    TestClient late(running.anthropic);
    late.send(makePost("/v1/messages", agentRequest("Something new").dump()));
    return late.receive();
  });
  while (engine.requests().size() == before) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  daemon.signal(SIGTERM);
  EXPECT_EQ(daemon.waitExit(std::chrono::seconds(2)), 0);
  pending.wait();
}

// Text the engine cannot be sent is refused in the daemon's own words.
TEST(VelmoradDetectionServices, TextThatIsNotUtf8IsRefusedInPlainWords) {
  WithEngine setup(answerEach(engineAnswer), "Endpoint healthy: precision=int8\n");
  const Running& running = setup.running;
  ASSERT_NE(running.anthropic, 0) << running.banner;

  for (const std::string& content : {std::string("caf\xC3"), std::string("lone \\ud800 surrogate")}) {
    SCOPED_TRACE(content);
    const std::string body =
        R"({"model":"claude-sonnet-4-5","max_tokens":64,"messages":[{"role":"user","content":")" + content + R"("}]})";
    TestClient client(running.anthropic);
    client.send(makePost("/v1/messages", body));
    const auto response = client.receive();
    ASSERT_TRUE(response);
    EXPECT_NE(response->result_int(), 200);
    EXPECT_NE(response->body().find("request text is not valid UTF-8"), std::string::npos) << response->body();
    EXPECT_EQ(response->body().find("json.exception"), std::string::npos) << response->body();
  }
  EXPECT_TRUE(setup.upstream.requests().empty());
  EXPECT_EQ(setup.daemon.terminate(), 0);
}

// One session of an agent: its own history after the first message that
// every session of the agent shares (and so its conversation key).
struct AgentSession {
  std::string name;
  std::vector<std::string> history;

  // The next request: the history so far with the answer to the last
  // request and a new question.
  std::string nextRequest(int turn) {
    if (history.empty()) {
      history.push_back("Go through the customer file and ask " + std::string(kPerson) + " about it.");
    } else {
      history.push_back(name + " answer " + std::to_string(turn));
    }
    history.push_back(name + " question " + std::to_string(turn));
    json messages = json::array();
    for (size_t k = 0; k < history.size(); ++k) {
      messages.push_back({{"role", k % 2 == 0 ? "user" : "assistant"}, {"content", history[k]}});
    }
    return json{{"model", "claude-sonnet-4-5"}, {"max_tokens", 64}, {"messages", messages}}.dump();
  }
};

// Two sessions that share a conversation key take turns, one with a longer
// history than the other and both together past a few hundred strings: each
// string goes to the engine once, whichever session sends it again.
TEST(VelmoradDetectionServices, StringsOfAConversationAreAnalysedOnceWhicheverSessionSendsThem) {
  WithEngine setup(answerEach(engineAnswer), "Endpoint healthy: precision=int8\n");
  const Running& running = setup.running;
  ASSERT_NE(running.anthropic, 0) << running.banner;

  AgentSession longer{"long", {}};
  AgentSession shorter{"short", {}};
  // Long histories to begin with: 150 and 100 turns.
  int turn = 0;
  for (; turn < 150; ++turn) {
    longer.nextRequest(turn);
    if (turn < 100) shorter.nextRequest(turn);
  }
  for (int round = 0; round < 4; ++round, ++turn) {
    for (AgentSession* session : {&longer, &shorter}) {
      SCOPED_TRACE(session->name + " turn " + std::to_string(turn));
      TestClient client(running.anthropic);
      client.send(makePost("/v1/messages", session->nextRequest(turn)));
      const auto response = client.receive();
      ASSERT_TRUE(response);
      ASSERT_EQ(response->result_int(), 200) << response->body();
      EXPECT_EQ(setup.upstream.requests().back().body().find(kPerson), std::string::npos);
    }
  }

  std::vector<std::string> asked = analysedTexts(setup.engine);
  std::sort(asked.begin(), asked.end());
  const auto again = std::adjacent_find(asked.begin(), asked.end());
  EXPECT_TRUE(again == asked.end()) << "asked again: " << *again;
  std::vector<std::string> distinct = longer.history;
  distinct.insert(distinct.end(), shorter.history.begin() + 1, shorter.history.end());
  EXPECT_EQ(asked.size(), distinct.size());
  EXPECT_EQ(setup.daemon.terminate(), 0);
}

// Offsets as engines count them: UTF-16 units, or bytes.
size_t utf16Units(std::string_view text) {
  size_t units = 0;
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if ((byte & 0xC0) != 0x80) units += byte >= 0xF0 ? 2 : 1;
  }
  return units;
}

constexpr std::string_view kAfterEmoji = "Zoltan Szabo-Kovacs";
constexpr std::string_view kAccented = "Björn Östergård-Åkesson";
constexpr std::string_view kGivenName = "Wilhelmina";

// Finds the three names with spans that do not hold them (UTF-16 units
// after emoji, bytes in accented text, an empty span), and one name the
// text does not hold at all.
std::string miscountingEngine(const Request& request) {
  if (request.method() == http::verb::get) {
    return rawResponse(200, "application/json", R"({"status":"ok","precision":"int8"})");
  }
  const std::string text = json::parse(request.body())["text"].get<std::string>();
  json found = json::array();
  const auto add = [&](std::string_view name, size_t start, size_t end) {
    found.push_back(
        {{"type", "PERSON"}, {"text", std::string(name)}, {"startIndex", start}, {"endIndex", end}, {"confidence", 0.95}});
  };
  if (const size_t at = text.find(kAfterEmoji); at != std::string::npos) {
    const size_t start = utf16Units(std::string_view(text).substr(0, at));
    add(kAfterEmoji, start, start + utf16Units(kAfterEmoji));
  }
  if (const size_t at = text.find(kAccented); at != std::string::npos) add(kAccented, at, at + kAccented.size());
  if (const size_t at = text.find(kGivenName); at != std::string::npos) add(kGivenName, 3, 3);
  if (!found.empty()) add("Ottokar Nobody", 0, 14);
  return rawResponse(200, "application/json", json{{"results", json::array({{{"entities", found}}})}}.dump());
}

// A find whose span does not hold its text is looked up by its text; one
// that cannot be placed at all is counted as degraded and named in the
// turn's reason, never dropped without a word.
TEST(VelmoradDetectionServices, FindsWhoseSpansMissTheirTextArePlacedByTheirText) {
  WithEngine setup(answerEach(miscountingEngine), "Endpoint healthy: precision=int8\n");
  const Running& running = setup.running;
  ASSERT_NE(running.anthropic, 0) << running.banner;

  const std::string question = "\xF0\x9F\x98\x80\xF0\x9F\x98\x80 " + std::string(kAfterEmoji) + " and " +
                               std::string(kAccented) + " met. Ask " + std::string(kGivenName) + " tomorrow.";
  TestClient client(running.anthropic);
  client.send(makePost(
      "/v1/messages",
      json{{"model", "claude-sonnet-4-5"}, {"max_tokens", 64}, {"messages", json::array({{{"role", "user"}, {"content", question}}})}}
          .dump()));
  const auto response = client.receive();
  ASSERT_TRUE(response);
  ASSERT_EQ(response->result_int(), 200) << response->body();

  ASSERT_EQ(setup.upstream.requests().size(), 1u);
  const std::string sent = setup.upstream.requests()[0].body();
  for (const std::string_view name : {kAfterEmoji, kAccented, kGivenName}) {
    EXPECT_EQ(sent.find(name), std::string::npos) << name << " in " << sent;
  }
  EXPECT_NE(sent.find("tomorrow."), std::string::npos) << sent;

  EXPECT_EQ(controlJson(running, "/v1/status")["model_endpoint_degraded"], 1);
  EXPECT_EQ(controlJson(running, "/v1/stats")["degraded_detections"], 1);
  const json turns = controlJson(running, "/v1/turns");
  ASSERT_EQ(turns["turns"].size(), 1u) << turns.dump();
  EXPECT_EQ(turns["turns"][0]["reason"], "a detection service's find could not be placed in the text");
  EXPECT_EQ(turns["turns"][0]["unprotected"], false);
  EXPECT_EQ(setup.daemon.terminate(), 0);
}

}  // namespace
}  // namespace velmora
