// The built tool talks to its own daemon only: the velmorad that holds its
// state directory, wherever that listens. A server on the configured control
// port that looks like a velmorad, another user's or not, is sent no token,
// and every reader agrees with `status` on which daemon runs.

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <functional>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "cli/control_client.h"
#include "cli/tests/cli_test_support.h"
#include "cli/tests/fake_control_api.h"
#include "cli/tests/fake_daemon.h"
#include "cli/tests/hand_started_daemon.h"

namespace velmora {
namespace velmora_own_daemon_test {

namespace fs = std::filesystem;
namespace http = boost::beast::http;
using namespace velmora::cli_test;

constexpr uid_t kOtherUser = 65534;

// One request to a provider listener; its status, 0 when none came.
unsigned post(int port, const std::string& target, const std::string& body) {
  boost::asio::io_context context;
  boost::asio::ip::tcp::socket socket(context);
  boost::system::error_code error;
  socket.connect({boost::asio::ip::address_v4::loopback(), static_cast<uint16_t>(port)}, error);
  if (error) return 0;
  http::request<http::string_body> request(http::verb::post, target, 11);
  request.set(http::field::host, "127.0.0.1");
  request.set(http::field::content_type, "application/json");
  request.body() = body;
  request.prepare_payload();
  http::write(socket, request, error);
  boost::beast::flat_buffer buffer;
  http::response<http::string_body> response;
  http::read(socket, buffer, response, error);
  return error ? 0 : response.result_int();
}

// The daemon's own count of requests, asked of it directly; waits until it
// reaches `wanted` (the metrics are written behind the answer).
bool countReaches(int controlPort, const std::string& token, int wanted) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < deadline) {
    const nlohmann::json stats =
        nlohmann::json::parse(controlGet(controlPort, "/v1/stats", token), nullptr, /*allow_exceptions=*/false);
    if (stats.is_object() && stats.value("requests", 0) >= wanted) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

// This configuration's daemon, started by hand on a control port other than
// the configured one, with one failed request behind it.
class DaemonElsewhere {
 public:
  explicit DaemonElsewhere(ToolHome& home) : refusing_(freePort()) {
    home.writeConfig();
    daemon_.emplace(home, home.stateDir(),
                    std::vector<std::string>{"--anthropic-upstream", "http://127.0.0.1:" + std::to_string(refusing_)},
                    freePort());
    if (!daemon_->answering()) return;
    const std::string token = readText(home.stateDir() + "/control.token");
    ready_ = post(home.anthropicPort, "/v1/messages", R"({"model":"claude-x","max_tokens":8,"messages":[]})") == 502 &&
             countReaches(daemon_->controlPort(), token, 1);
  }

  bool ready() const { return ready_; }
  const HandStartedDaemon& daemon() const { return *daemon_; }

 private:
  int refusing_;
  std::optional<HandStartedDaemon> daemon_;
  bool ready_ = false;
};

// `status`, `stats` and `log` all show the state directory's daemon.
void expectReadersShowTheDaemon(ToolHome& home, const DaemonElsewhere& ours) {
  const std::string own = std::to_string(ours.daemon().controlPort());
  ToolResult result = home.run({"status"});
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_TRUE(result.out.ends_with("control:   port " + own + " (configured: " + std::to_string(home.controlPort) +
                                   ")\ndashboard: http://127.0.0.1:" + own + "/\n"))
      << result.out;
  result = home.run({"stats"});
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_TRUE(result.out.starts_with("requests:            1\n")) << result.out;
  result = home.run({"log"});
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_TRUE(result.out.starts_with("anthropic-client  claude-x  monitored  ")) << result.out;
}

// The commands that look for the daemon, the one that ends it last.
void expectNoTokenReaches(ToolHome& home, const DaemonElsewhere& ours,
                          const std::function<std::vector<std::string>()>& sentToLookAlike) {
  expectReadersShowTheDaemon(home, ours);
  EXPECT_EQ(home.run({"start"}).status, 1);
  ToolResult result = home.run({"stop"});
  EXPECT_EQ(result.out, "stopped\n") << result.err;
  // With the daemon gone, the look-alike is still not taken for it.
  for (const char* command : {"status", "stats", "log", "stop"}) {
    SCOPED_TRACE(command);
    result = home.run({command});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, "");
  }
  const std::vector<std::string> sent = sentToLookAlike();
  EXPECT_FALSE(sent.empty());
  for (const std::string& authorization : sent) EXPECT_EQ(authorization, "");
}

// With nothing on the configured port, the readers find the daemon where
// `status` does.
TEST(VelmoraOwnDaemon, TheReadersFindTheDaemonOnItsOwnPort) {
  ToolHome home;
  const DaemonElsewhere ours(home);
  ASSERT_TRUE(ours.ready());
  expectReadersShowTheDaemon(home, ours);
}

// A server of this user on the configured port that answers as a velmorad
// would, even to the state directory's token and with a velmorad's zeros.
TEST(VelmoraOwnDaemon, ALookAlikeOnTheConfiguredPortIsSentNoToken) {
  ToolHome home;
  const DaemonElsewhere ours(home);
  ASSERT_TRUE(ours.ready());
  const std::string token = readText(home.stateDir() + "/control.token");
  const std::string zeros = R"({"requests":0,"entities_protected":0,"blocked_requests":0,"failed_requests":0})";
  const Bodies bodies = {{"/healthz", R"({"status":"ok"})"},
                         {"/v1/status", R"({"mode":"monitor","listeners":[],"state_dir":")" + home.stateDir() + "\"}"},
                         {"/v1/stats", zeros},
                         {"/v1/transcript", R"({"entries":[]})"}};
  FakeControlApi lookAlike(bodies, token, false, home.controlPort);
  expectNoTokenReaches(home, ours, [&] { return lookAlike.authorizations(); });
}

// Another user's server on the configured port that answers /healthz as
// velmorad does.
TEST(VelmoraOwnDaemon, AnotherUsersLookAlikeOnTheConfiguredPortIsSentNoToken) {
  if (::geteuid() != 0) GTEST_SKIP() << "running a server as another user needs root";
  ToolHome home;
  const DaemonElsewhere ours(home);
  ASSERT_TRUE(ours.ready());
  const FakeDaemon lookAlike(home, {.port = home.controlPort, .user = kOtherUser});
  ASSERT_TRUE(lookAlike.serving());
  expectNoTokenReaches(home, ours, [&] { return lookAlike.authorizations(); });
}

// `start` and `setup` make the state directory as velmorad does, owner-only
// whatever the umask.
TEST(VelmoraOwnDaemon, TheStateDirectoryIsMadeOwnerOnly) {
  const auto modeOf = [](const std::string& path) {
    struct stat info{};
    return ::stat(path.c_str(), &info) == 0 ? (info.st_mode & 07777) : 0u;
  };
  for (const mode_t mask : {mode_t{0}, mode_t{022}}) {
    SCOPED_TRACE(mask);
    ToolHome home;
    home.env["VELMORA_STATE_DIR"] = home.path("deep/state");
    const mode_t previous = ::umask(mask);
    const ToolResult setup = home.run({"setup"}, "watch\nnone\nno\n");
    ::umask(previous);
    EXPECT_EQ(setup.status, 0) << setup.err;
    EXPECT_EQ(modeOf(home.path("deep/state")), 0700u);
    EXPECT_EQ(modeOf(home.path("deep")), 0700u);

    home.writeConfig();
    home.env["VELMORA_STATE_DIR"] = home.path("started/state");
    ::umask(mask);
    const ToolResult started = home.run({"start"});
    ::umask(previous);
    EXPECT_EQ(started.status, 0) << started.err;
    EXPECT_EQ(modeOf(home.path("started/state")), 0700u);
    EXPECT_EQ(modeOf(home.path("started")), 0700u);
    EXPECT_EQ(home.run({"stop"}).out, "stopped\n");
  }
}

// One the user made before, open to the group or to all, is closed too, so
// that the daemon, which refuses a state directory others can write to,
// starts in it.
TEST(VelmoraOwnDaemon, AnExistingStateDirectoryIsMadeOwnerOnly) {
  const auto modeOf = [](const std::string& path) {
    struct stat info{};
    return ::stat(path.c_str(), &info) == 0 ? (info.st_mode & 07777) : 0u;
  };
  for (const mode_t mode : {mode_t{0755}, mode_t{0775}}) {
    SCOPED_TRACE(mode);
    ToolHome home;
    home.env["VELMORA_STATE_DIR"] = home.path("made/state");
    fs::create_directories(home.path("made/state"));
    ASSERT_EQ(::chmod(home.path("made/state").c_str(), mode), 0);
    const ToolResult setup = home.run({"setup"}, "watch\nnone\nno\n");
    EXPECT_EQ(setup.status, 0) << setup.err;
    EXPECT_EQ(modeOf(home.path("made/state")), 0700u);

    home.writeConfig();
    ASSERT_EQ(::chmod(home.path("made/state").c_str(), mode), 0);
    const ToolResult started = home.run({"start"});
    EXPECT_EQ(started.status, 0) << started.err;
    EXPECT_EQ(modeOf(home.path("made/state")), 0700u);
    EXPECT_EQ(home.run({"stop"}).out, "stopped\n");
  }
}

// A settings file that cannot be read: a watching daemon starts and `start`
// says so; a protecting one does not start, and `start` shows why.
TEST(VelmoraOwnDaemon, StartSaysWhenTheSettingsFileCannotBeRead) {
  for (const char* mode : {"watch", "protect"}) {
    SCOPED_TRACE(mode);
    ToolHome home;
    home.env["VELMORA_STATE_DIR"] = home.path("state");
    home.writeConfig(std::string("names: false\nmode: ") + mode + "\n");
    fs::create_directories(home.path("state"));
    ASSERT_EQ(::chmod(home.path("state").c_str(), 0700), 0);
    const std::string settings = home.path("state") + "/settings.json";
    writeText(settings, R"({"user_values": [{"value": "Project Blue)");
    const ToolResult started = home.run({"start"});
    const std::string problem = "settings file " + settings + " is cut short: the JSON stops part-way";
    if (std::string(mode) == "watch") {
      EXPECT_EQ(started.status, 0) << started.err;
      EXPECT_EQ(started.err, "velmorad: settings not applied -- " + problem + "\n");
      EXPECT_EQ(home.run({"stop"}).out, "stopped\n");
    } else {
      EXPECT_EQ(started.status, 1);
      EXPECT_NE(started.err.find(" velmorad: protect mode does not start without your protected values -- " + problem),
                std::string::npos)
          << started.err;
    }
  }
}

}  // namespace velmora_own_daemon_test
}  // namespace velmora
