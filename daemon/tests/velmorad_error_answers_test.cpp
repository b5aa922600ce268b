// Failed answers as the real velmorad records them: a provider on 127.0.0.1
// that answers with errors, and one that refuses connections.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "daemon/tests/velmorad_process.h"

namespace velmora {
namespace velmorad_error_answers_test {

using namespace velmora::daemon_test;
using namespace velmora::proxy_test;
using nlohmann::json;
using records_test::TempDir;

// What a provider says to a client that asked for a path it does not know,
// each in its own shape.
std::string notFound(const Request& request) {
  if (request.target().starts_with("/v1/messages")) {
    return rawResponse(404, "application/json",
                       R"({"type":"error","error":{"type":"not_found_error","message":"model: claude-nope"}})");
  }
  const json error = {{"error",
                       {{"message", "Invalid URL (POST /chat/completions)"},
                        {"type", "invalid_request_error"},
                        {"param", nullptr},
                        {"code", nullptr}}}};
  return rawResponse(404, "application/json", error.dump());
}

unsigned post(uint16_t port, const std::string& target, const json& body) {
  TestClient client(port);
  client.send(makePost(target, body.dump()));
  const auto answer = client.receive();
  return answer ? answer->result_int() : 0;
}

// A 404 from the provider, in each provider's error shape, is recorded with
// its status and the provider's message, in the recent turns and in the
// transcript, and counted as a failed request, not as an answer that came
// without token counts.
TEST(VelmoradErrorAnswers, ProviderErrorsShowTheirStatusAndMessage) {
  TempDir dir;
  FakeUpstream upstream(answerEach(notFound));
  Daemon daemon(dir, daemonArgs(dir, upstream.port()));
  const Running running = readRunning(daemon, dir, kMonitorEnd);
  ASSERT_NE(running.anthropic, 0) << running.banner << daemon.errorText();

  EXPECT_EQ(post(running.anthropic, "/v1/messages",
                 {{"model", "claude-nope"}, {"max_tokens", 8}, {"messages", json::array()}}),
            404u);
  // The path an OpenAI client builds from a base URL without /v1.
  EXPECT_EQ(post(running.openai, "/chat/completions", {{"model", "gpt-4o"}, {"messages", json::array()}}), 404u);

  const json turns = controlJson(running, "/v1/turns")["turns"];
  ASSERT_EQ(turns.size(), 2u) << turns.dump();
  EXPECT_EQ(turns[0]["app"], "openai-client");
  EXPECT_EQ(turns[0]["status"], 404);
  EXPECT_EQ(turns[0]["error_message"], "Invalid URL (POST /chat/completions)");
  EXPECT_EQ(turns[1]["app"], "anthropic-client");
  EXPECT_EQ(turns[1]["status"], 404);
  EXPECT_EQ(turns[1]["error_message"], "model: claude-nope");

  const json entries = controlJson(running, "/v1/transcript")["entries"];
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0]["status"], 404);
  EXPECT_EQ(entries[0]["error_message"], "Invalid URL (POST /chat/completions)");
  EXPECT_EQ(entries[0]["outcome"], "monitored");
  EXPECT_EQ(entries[1]["error_message"], "model: claude-nope");

  const json stats = controlJson(running, "/v1/stats");
  EXPECT_EQ(stats["requests"], 2);
  EXPECT_EQ(stats["failed_requests"], 2);
  EXPECT_EQ(stats["requests_with_unavailable_usage"], 0);

  EXPECT_EQ(daemon.terminate(), 0);
  EXPECT_EQ(daemon.errorText(), "");
}

// When the provider refuses the connection, the client gets the daemon's own
// 502, and the record says so with the cause; the exchange counts as failed.
// In protect mode the same holds, and the turn is not taken for one that
// left unprotected.
TEST(VelmoradErrorAnswers, UnreachableProviderIsAFailureWithItsCause) {
  for (const bool protect : {false, true}) {
    SCOPED_TRACE(protect ? "protect" : "monitor");
    TempDir dir;
    const uint16_t refusing = [] {
      FakeUpstream closed(answerJson("{}"));
      return closed.port();
    }();
    Daemon daemon(dir, daemonArgs(dir, refusing, protect ? std::vector<std::string>{"--protect"}
                                                         : std::vector<std::string>{}));
    const Running running = readRunning(daemon, dir, protect ? kProtectEnd : kMonitorEnd);
    ASSERT_NE(running.anthropic, 0) << running.banner << daemon.errorText();

    EXPECT_EQ(post(running.anthropic, "/v1/messages",
                   {{"model", "claude-sonnet-4-5"},
                    {"max_tokens", 8},
                    {"messages", json::array({{{"role", "user"}, {"content", "anyone there?"}}})}}),
              502u);

    // The port says which of the machine's services was not there.
    const std::string cause = "velmora: could not reach 127.0.0.1:" + std::to_string(refusing) + ": Connection refused";
    const json turn = controlJson(running, "/v1/turns")["turns"][0];
    EXPECT_EQ(turn["status"], 502);
    EXPECT_EQ(turn["error_message"], cause);
    EXPECT_EQ(turn["unprotected"], false);
    const json entry = controlJson(running, "/v1/transcript")["entries"][0];
    EXPECT_EQ(entry["status"], 502);
    EXPECT_EQ(entry["error_message"], cause);
    const json stats = controlJson(running, "/v1/stats");
    EXPECT_EQ(stats["failed_requests"], 1);
    EXPECT_EQ(stats["requests_with_unavailable_usage"], 0);

    EXPECT_EQ(daemon.terminate(), 0);
    EXPECT_EQ(daemon.errorText(), "velmorad: " + cause.substr(std::string("velmora: ").size()) + "\n");
  }
}

}  // namespace velmorad_error_answers_test
}  // namespace velmora
