// The built-in pattern rules as the real velmorad runs them in protect mode:
// what they take for a value, and the settings switch that turns them off.

#include <gtest/gtest.h>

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
  for (const json& entry : controlJson(running, "/v1/transcript")["entries"]) {
    EXPECT_NE(entry["outcome"], "passed through") << entry.dump();
    EXPECT_EQ(entry["reason"], "");
  }
  const json stats = controlJson(running, "/v1/stats");
  EXPECT_EQ(stats["unprotected_requests"], 0);
  EXPECT_EQ(stats["entities_detected"], 0) << stats.dump();

  EXPECT_EQ(daemon.terminate(), 0);
  EXPECT_EQ(daemon.errorText(), "");
}

}  // namespace velmorad_pattern_rules_test
}  // namespace velmora
