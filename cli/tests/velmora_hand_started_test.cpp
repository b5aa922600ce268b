// The built tool meeting the daemon `make run` starts by hand, with its own
// ports and upstreams: `mode` restarts it where the tools already point, and
// gives back the one before when the new one cannot start; `stop` ends it
// with no configuration file at all.

#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "cli/tests/cli_test_support.h"
#include "cli/tests/fake_control_api.h"
#include "cli/tests/hand_started_daemon.h"

namespace velmora {
namespace velmora_hand_started_test {

namespace http = boost::beast::http;
using namespace velmora::cli_test;

std::vector<std::string> commandLineOf(pid_t pid) {
  const std::string text = readText("/proc/" + std::to_string(pid) + "/cmdline");
  std::vector<std::string> args;
  for (size_t start = 0; start < text.size();) {
    const size_t end = text.find('\0', start);
    args.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return args;
}

// One request to a provider listener; its status, 0 when none came.
unsigned post(int port, const std::string& target) {
  boost::asio::io_context context;
  boost::asio::ip::tcp::socket socket(context);
  boost::system::error_code error;
  socket.connect({boost::asio::ip::address_v4::loopback(), static_cast<uint16_t>(port)}, error);
  if (error) return 0;
  http::request<http::string_body> request(http::verb::post, target, 11);
  request.set(http::field::host, "127.0.0.1");
  request.set(http::field::content_type, "application/json");
  request.body() = R"({"model":"m","max_tokens":8,"messages":[]})";
  request.prepare_payload();
  http::write(socket, request, error);
  boost::beast::flat_buffer buffer;
  http::response<http::string_body> response;
  http::read(socket, buffer, response, error);
  return error ? 0 : response.result_int();
}

// A configuration on free ports, and a velmorad started by hand on other
// ones, forwarding both listeners to `provider`: the ports the tools were
// pointed at from its banner.
struct ByHand {
  explicit ByHand(ToolHome& home, const std::string& extraConfig = "") : home(home) {
    home.writeConfig("names: false\n" + extraConfig);
    configuredAnthropic = home.anthropicPort;
    configuredOpenai = home.openaiPort;
    home.anthropicPort = freePort();
    home.openaiPort = freePort();
    daemon.emplace(home, home.stateDir(),
                   std::vector<std::string>{"--anthropic-upstream", upstream, "--openai-upstream", upstream}, freePort());
  }

  // Both listeners answer with the provider's 404, which no real provider
  // would be asked for: the ports and the upstreams are the ones of before.
  void expectToolsStillReachTheProvider() const {
    EXPECT_EQ(post(home.anthropicPort, "/v1/messages"), 404u);
    EXPECT_EQ(post(home.openaiPort, "/v1/chat/completions"), 404u);
  }

  ToolHome& home;
  FakeControlApi provider{Bodies{}};  // 404 for every path
  std::string upstream = "http://127.0.0.1:" + std::to_string(provider.port());
  int configuredAnthropic = 0;
  int configuredOpenai = 0;
  std::optional<HandStartedDaemon> daemon;
};

// Another program holds the configured Anthropic port; the mode change keeps
// the daemon on its own ports, and on the upstreams it was started with.
TEST(VelmoraHandStarted, ModeKeepsTheRunningDaemonsPortsAndUpstreams) {
  ToolHome home;
  ByHand byHand(home);
  ASSERT_TRUE(byHand.daemon->answering());
  const FakeControlApi otherProgram(Bodies{}, "secret", false, byHand.configuredAnthropic);
  const std::string control = std::to_string(byHand.daemon->controlPort());

  ToolResult result = home.run({"mode", "protect"});
  ASSERT_EQ(result.status, 0) << result.err;
  const pid_t pid = recordedPid(home);
  EXPECT_EQ(result.out, "wrote " + home.configFile() + "\nstopped\nrunning (pid " + std::to_string(pid) +
                            ", mode protect)\ndashboard: http://127.0.0.1:" + control +
                            "/\nkept the ports it ran on, where your tools point: " +
                            std::to_string(home.anthropicPort) + " for Anthropic clients, " +
                            std::to_string(home.openaiPort) +
                            " for OpenAI clients (`velmora restart` moves it to the configured " +
                            std::to_string(byHand.configuredAnthropic) + " and " +
                            std::to_string(byHand.configuredOpenai) + ")\n");
  // Checked before any request: an upstream dropped would send it to the
  // real provider.
  ASSERT_EQ(commandLineOf(pid),
            (std::vector<std::string>{VELMORAD_PATH, "--anthropic-port", std::to_string(home.anthropicPort),
                                      "--openai-port", std::to_string(home.openaiPort), "--control-port", control,
                                      "--state-dir", home.stateDir(), "--quiet", "--protect", "--detector", "local",
                                      "--anthropic-upstream", byHand.upstream, "--openai-upstream", byHand.upstream}));
  byHand.expectToolsStillReachTheProvider();

  // Back to watch: the tool's own daemon keeps them as well.
  result = home.run({"mode", "watch"});
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_TRUE(result.out.starts_with("wrote " + home.configFile() + "\nstopped\nrunning (pid ")) << result.out;
  ASSERT_EQ(commandLineOf(recordedPid(home)),
            (std::vector<std::string>{VELMORAD_PATH, "--anthropic-port", std::to_string(home.anthropicPort),
                                      "--openai-port", std::to_string(home.openaiPort), "--control-port", control,
                                      "--state-dir", home.stateDir(), "--quiet", "--detector", "local",
                                      "--anthropic-upstream", byHand.upstream, "--openai-upstream", byHand.upstream}));
  byHand.expectToolsStillReachTheProvider();
  EXPECT_EQ(home.run({"stop"}).out, "stopped\n");
}

// The new daemon cannot bind the configured interception port: the one that
// ran before starts again, as it was, and the command says why it failed.
TEST(VelmoraHandStarted, ADaemonThatCannotStartGivesBackTheOneBefore) {
  ToolHome home;
  const FakeControlApi holder(Bodies{});
  ByHand byHand(home, "intercept_apps: [claude-desktop]\nintercept_port: " + std::to_string(holder.port()) + "\n");
  ASSERT_TRUE(byHand.daemon->answering());
  const std::vector<std::string> before = commandLineOf(byHand.daemon->pid());
  const std::string control = std::to_string(byHand.daemon->controlPort());

  const ToolResult result = home.run({"mode", "protect"});
  EXPECT_EQ(result.status, 1);
  const pid_t pid = recordedPid(home);
  ASSERT_NE(pid, 0);
  EXPECT_NE(pid, byHand.daemon->pid());
  EXPECT_EQ(result.out, "wrote " + home.configFile() + "\nstopped\nrunning (pid " + std::to_string(pid) +
                            ", mode watch)\ndashboard: http://127.0.0.1:" + control + "/\n");
  EXPECT_TRUE(result.err.starts_with("velmorad exited during startup — run it by hand to see why:\n"))
      << result.err;
  EXPECT_NE(result.err.find("velmorad: cannot listen on 127.0.0.1:" + std::to_string(holder.port())),
            std::string::npos)
      << result.err;
  EXPECT_TRUE(result.err.ends_with(
      "mode protect did not take effect; the velmorad that ran before starts again, as it was:\n"))
      << result.err;
  EXPECT_EQ(commandLineOf(pid), before);
  byHand.expectToolsStillReachTheProvider();
  EXPECT_TRUE(home.run({"status"}).out.starts_with("mode:      watch\n"));
  EXPECT_EQ(home.run({"stop"}).out, "stopped\n");
}

// Without a configuration file `stop` ends the daemon of the state
// directory, as the readers find it.
TEST(VelmoraHandStarted, StopNeedsNoConfiguration) {
  ToolHome home;
  home.anthropicPort = freePort();
  home.openaiPort = freePort();
  const HandStartedDaemon daemon(home, home.stateDir(), {}, freePort());
  ASSERT_TRUE(daemon.answering());

  ToolResult result = home.run({"stop"});
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.out, "stopped\n");
  EXPECT_EQ(result.err, "");
  EXPECT_NE(::kill(daemon.pid(), 0), 0);
  result = home.run({"stop"});
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.out, "not running\n");
  EXPECT_FALSE(std::filesystem::exists(home.configFile()));
}

}  // namespace velmora_hand_started_test
}  // namespace velmora
