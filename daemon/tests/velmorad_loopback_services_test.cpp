// The real velmorad with its detection services on 127.0.0.1 ports held by
// another account, as one that took the port while the service was down:
// they get no text and no token, and the daemon says who holds the port.

#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "daemon/tests/velmorad_process.h"
#include "detect/tests/account_listener.h"

namespace velmora {
namespace velmorad_loopback_services_test {

using namespace velmora::daemon_test;
using namespace velmora::proxy_test;
using detect_test::AccountListener;
using nlohmann::json;
using records_test::TempDir;

// The account the foreign listeners run under; heldBy expects the banner to name this same uid, so
// the two must change together.
constexpr uid_t kNobody = 65534;
// Handed to the daemon only through the environment; the third test expects it as a Bearer header,
// while the first expects the foreign listener to receive no bytes at all.
constexpr const char* kToken = "engine-token-7c2d";
constexpr std::string_view kEmail = "marta.k@example.org";

// One complete, non-streamed message, given as the answer to every request regardless of its
// content.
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

// A single user message holding kEmail; its absence from the forwarded body shows that pattern
// detection still replaced it when the model or remote service gave nothing.
std::string question() {
  return json{{"model", "claude-sonnet-4-5"},
              {"max_tokens", 64},
              {"messages", json::array({{{"role", "user"}, {"content", "Mail " + std::string(kEmail) + " today."}}})}}
      .dump();
}

// One question through the daemon; the provider's copy of it.
std::string askThrough(const Running& running, FakeUpstream& upstream) {
  // The result is the body of the upstream's last request, or "" when there is no response, a
  // status other than 200, or no upstream request; callers treat "" as failure.
  TestClient client(running.anthropic);
  client.send(makePost("/v1/messages", question()));
  const auto response = client.receive();
  if (!response || response->result_int() != 200 || upstream.requests().empty()) return "";
  return upstream.requests().back().body();
}

// This is the exact text the banner must carry inside "Endpoint NOT reachable (...)"; any
// rewording in the daemon breaks the first test.
std::string heldBy(uint16_t port) {
  return "127.0.0.1 port " + std::to_string(port) + " is held by another account (uid 65534, nobody); "
         "nothing was sent to it";
}

// The engine's health check and each text: a connection that carries nothing.
TEST(VelmoradLoopbackServices, AnEngineOnAPortOfAnotherAccountGetsNoTextAndNoToken) {
  // Listening under another uid needs root, so this test is skipped for other users.
  if (::geteuid() != 0) GTEST_SKIP() << "only root can listen as another account";
  TempDir dir;
  FakeUpstream upstream(answerEach([](const Request&) { return answer(); }));
  AccountListener engine(kNobody);
  ::setenv("VELMORA_ENDPOINT_TOKEN", kToken, 1);
  // The token is set only while the daemon is built and unset right after, so it does not linger
  // in this test process's environment.
  Daemon daemon(dir, daemonArgs(dir, upstream.port(),
                                {"--protect", "--model-endpoint", "http://127.0.0.1:" + std::to_string(engine.port())}));
  ::unsetenv("VELMORA_ENDPOINT_TOKEN");
  const Running running = readRunning(daemon, dir, "on every request.\n");
  ASSERT_NE(running.anthropic, 0) << running.banner << daemon.errorText();
  EXPECT_NE(running.banner.find("Endpoint NOT reachable (" + heldBy(engine.port()) + ")"), std::string::npos)
      << running.banner;
  // An engaged optional holding "" means a connection was made for the health check and nothing
  // was written on it; nullopt would mean no connection at all.
  EXPECT_EQ(engine.nextConnection(), std::optional<std::string>(""));

  const std::string sent = askThrough(running, upstream);
  ASSERT_NE(sent, "");
  EXPECT_EQ(sent.find(kEmail), std::string::npos) << "the patterns still protect: " << sent;
  EXPECT_EQ(engine.nextConnection(), std::optional<std::string>(""));
  // With the engine refused, the status endpoint reports the model endpoint as degraded.
  EXPECT_EQ(controlJson(running, "/v1/status")["model_endpoint_degraded"], 1);
  EXPECT_EQ(daemon.terminate(), 0);
}

TEST(VelmoradLoopbackServices, ARemoteServiceOnAPortOfAnotherAccountGetsNoText) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root can listen as another account";
  TempDir dir;
  FakeUpstream upstream(answerEach([](const Request&) { return answer(); }));
  AccountListener service(kNobody);
  Daemon daemon(dir, daemonArgs(dir, upstream.port(),
                                {"--protect", "--detector", "remote", "--velmora-url",
                                 "http://127.0.0.1:" + std::to_string(service.port())}));
  const Running running = readRunning(daemon, dir, "Only the mapping stays local.\n");
  ASSERT_NE(running.anthropic, 0) << running.banner << daemon.errorText();

  const std::string sent = askThrough(running, upstream);
  ASSERT_NE(sent, "");
  EXPECT_EQ(sent.find(kEmail), std::string::npos) << "the patterns still protect: " << sent;
  // The remote detector's connection also carries no bytes, and it has no token to withhold.
  EXPECT_EQ(service.nextConnection(), std::optional<std::string>(""));
  EXPECT_EQ(daemon.terminate(), 0);
}

// The same listener under this process's own user is sent the text and the
// token: the refusal above is the owner's doing, not the listener's.
TEST(VelmoradLoopbackServices, AnEngineOfThisUserIsSentTheTextAndTheToken) {
  TempDir dir;
  FakeUpstream upstream(answerEach([](const Request&) { return answer(); }));
  // The same listener under this process's own uid needs no root, so this test always runs.
  AccountListener engine(::geteuid());
  ::setenv("VELMORA_ENDPOINT_TOKEN", kToken, 1);
  Daemon daemon(dir, daemonArgs(dir, upstream.port(),
                                {"--protect", "--model-endpoint", "http://127.0.0.1:" + std::to_string(engine.port())}));
  ::unsetenv("VELMORA_ENDPOINT_TOKEN");
  const Running running = readRunning(daemon, dir, "on every request.\n");
  ASSERT_NE(running.anthropic, 0) << running.banner << daemon.errorText();
  // Here the banner reports the listener's own HTTP 503 instead of the holder message, so the
  // health check was actually sent.
  EXPECT_NE(running.banner.find("Endpoint NOT reachable (HTTP 503)"), std::string::npos) << running.banner;
  const auto health = engine.nextConnection();
  ASSERT_TRUE(health);
  EXPECT_NE(health->find("Authorization: Bearer " + std::string(kToken) + "\r\n"), std::string::npos) << *health;

  ASSERT_NE(askThrough(running, upstream), "");
  const auto asked = engine.nextConnection();
  ASSERT_TRUE(asked);
  // The real text, with kEmail unreplaced, reaches an engine owned by this user.
  EXPECT_NE(asked->find(kEmail), std::string::npos) << *asked;
  EXPECT_EQ(daemon.terminate(), 0);
}

}  // namespace velmorad_loopback_services_test
}  // namespace velmora
