// The built-in pattern rules as the real velmorad runs them in protect mode:
// what they take for a value, and the settings switch that turns them off.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "daemon/tests/velmorad_process.h"

namespace velmora {
namespace velmorad_pattern_rules_test {

using namespace velmora::daemon_test;
using namespace velmora::proxy_test;
using nlohmann::json;
using records_test::TempDir;

constexpr std::string_view kRootUuid = "00000000-0000-4000-8000-000000000000";

std::string okAnswer(const Request&) {
  const json answer = {{"type", "message"},
                       {"model", "claude-sonnet-4-5"},
                       {"content", json::array({{{"type", "text"}, {"text", "ok"}}})},
                       {"usage", {{"input_tokens", 12}, {"output_tokens", 1}}}};
  return rawResponse(200, "application/json", answer.dump());
}

// The web app names the message it answers; the first message of a chat
// answers the all-zero root. That id is no phone number, and the request is
// not recorded as leaving anything in clear.
TEST(VelmoradPatternRules, WebAppRootParentIdIsNoUnprotectedValue) {
  TempDir dir;
  FakeUpstream upstream(answerEach(okAnswer));
  Daemon daemon(dir, daemonArgs(dir, upstream.port(), {"--protect"}));
  const Running running = readRunning(daemon, dir, kProtectEnd);
  ASSERT_NE(running.anthropic, 0) << running.banner << daemon.errorText();

  for (const std::string_view parent : {kRootUuid, std::string_view("12345678-1234-1234-1234-123456789012")}) {
    SCOPED_TRACE(parent);
    const json body = {{"prompt", "Summarise the meeting notes, please."},
                       {"parent_message_uuid", std::string(parent)},
                       {"timezone", "Europe/Berlin"},
                       {"attachments", json::array()},
                       {"files", json::array()}};
    TestClient client(running.anthropic);
    client.send(makePost("/api/organizations/org-1/chat_conversations/chat-1/completion", body.dump()));
    const auto answer = client.receive();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->result_int(), 200) << answer->body();
    // The id goes out as it came: it is no value to pseudonymise either.
    EXPECT_NE(upstream.requests().back().body().find(parent), std::string::npos);
  }

  const json turns = controlJson(running, "/v1/turns");
  ASSERT_EQ(turns["turns"].size(), 2u) << turns.dump();
  for (const json& turn : turns["turns"]) {
    EXPECT_EQ(turn["protocol"], "claude_ai.completion");
    EXPECT_EQ(turn["unprotected"], false) << turn.dump();
  }
  const json transcript = controlJson(running, "/v1/transcript");
  for (const json& entry : transcript["entries"]) {
    EXPECT_NE(entry["outcome"], "passed through") << entry.dump();
    EXPECT_EQ(entry["reason"], "");
  }
  const json stats = controlJson(running, "/v1/stats");
  EXPECT_EQ(stats["unprotected_requests"], 0);
  EXPECT_EQ(stats["entities_detected"], 0) << stats.dump();

  EXPECT_EQ(daemon.terminate(), 0);
  EXPECT_EQ(daemon.errorText(), "");
}

// A Messages request whose user turns all say `text`, with an answer between
// each two: a conversation resent whole, as clients do.
std::string conversationBody(std::string_view text, int userTurns) {
  json messages = json::array();
  for (int i = 0; i < userTurns; ++i) {
    if (i > 0) messages.push_back({{"role", "assistant"}, {"content", "ok"}});
    messages.push_back({{"role", "user"}, {"content", std::string(text)}});
  }
  return json{{"model", "claude-sonnet-4-5"}, {"max_tokens", 64}, {"messages", messages}}.dump();
}

// The newest user turn of the last request as it reached the provider.
std::string lastTurnSent(const FakeUpstream& upstream) {
  return json::parse(upstream.requests().back().body())["messages"].back()["content"].get<std::string>();
}

json settingsWithPatterns(bool on) {
  return {{"backend_patterns_enabled", on},
          {"user_values", json::array({{{"id", "uv-1"}, {"value", "Projekt Falkenstein"}}})}};
}

// The settings switch "also run the built-in pattern detectors" does what it
// says, at start-up and when saved through the control API while requests
// flow: off, an address goes out as written while the user's own value is
// still replaced, and banner and status say so; on again, the address is
// protected again, also in a conversation whose text was first looked at
// with the rules off.
TEST(VelmoradPatternRules, SettingsSwitchTurnsTheBuiltInRulesOffAndOn) {
  TempDir dir;
  FakeUpstream upstream(answerEach(okAnswer));
  std::filesystem::create_directories(dir.path("state"));
  std::ofstream(dir.path("state/settings.json")) << settingsWithPatterns(false).dump();
  Daemon daemon(dir, daemonArgs(dir, upstream.port(), {"--protect"}));
  const Running running = readRunning(daemon, dir, kProtectEnd);
  ASSERT_NE(running.anthropic, 0) << running.banner << daemon.errorText();
  EXPECT_NE(running.banner.find("\nDetector: your protected values only -- the built-in patterns\n"
                                "(email, IBAN, card, phone, IP) are turned off in the settings.\n"),
            std::string::npos)
      << running.banner;
  EXPECT_EQ(running.banner.find("LOCAL patterns only"), std::string::npos) << running.banner;

  constexpr std::string_view kEmail = "jane.doe@example.com";
  const auto text = [&](std::string_view letter) {
    return "Letter " + std::string(letter) + ": mail " + std::string(kEmail) + " about Projekt Falkenstein.";
  };
  const auto send = [&](const std::string& body) {
    TestClient client(running.anthropic);
    client.send(makePost("/v1/messages", body));
    const auto answer = client.receive();
    ASSERT_TRUE(answer);
    ASSERT_EQ(answer->result_int(), 200) << answer->body();
  };
  const auto put = [&](bool on) {
    const auto saved = control(running, http::verb::put, "/v1/settings", settingsWithPatterns(on).dump());
    ASSERT_TRUE(saved);
    ASSERT_EQ(saved->result_int(), 200) << saved->body();
    EXPECT_EQ(json::parse(saved->body())["backend_patterns_enabled"], on);
  };
  const auto statusSays = [&](bool on) {
    const json status = controlJson(running, "/v1/status");
    EXPECT_EQ(status["patterns_enabled"], on) << status.dump();
    const json types = status["detectable_types"];
    EXPECT_EQ(std::find(types.begin(), types.end(), "EMAIL") != types.end(), on) << types.dump();
    EXPECT_NE(std::find(types.begin(), types.end(), "CUSTOM"), types.end());
  };
  const auto addressGoesOut = [&] {
    const std::string sent = lastTurnSent(upstream);
    EXPECT_EQ(sent.find("Projekt Falkenstein"), std::string::npos) << sent;
    return sent.find(kEmail) != std::string::npos;
  };

  statusSays(false);
  send(conversationBody(text("A"), 1));
  EXPECT_TRUE(addressGoesOut());

  put(true);
  statusSays(true);
  send(conversationBody(text("B"), 1));
  EXPECT_FALSE(addressGoesOut());
  // The first conversation goes on with its text said again.
  send(conversationBody(text("A"), 2));
  EXPECT_FALSE(addressGoesOut());

  put(false);
  statusSays(false);
  send(conversationBody(text("C"), 1));
  EXPECT_TRUE(addressGoesOut());

  EXPECT_EQ(daemon.terminate(), 0);
  EXPECT_EQ(daemon.errorText(), "");
}

}  // namespace velmorad_pattern_rules_test
}  // namespace velmora
