// The built tool finding its own daemon, the one that holds the state
// directory and takes its token, whatever the pid record says and on
// whatever control port it answers.

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#include "cli/tests/cli_test_support.h"
#include "cli/tests/hand_started_daemon.h"

namespace velmora {
namespace velmora_daemon_identity_test {

namespace fs = std::filesystem;
using namespace cli_test;

bool gone(pid_t pid) {
  errno = 0;
  return ::kill(pid, 0) != 0 && errno == ESRCH;
}

// A live process that is no velmorad; killed with the test.
class OtherProcess {
 public:
  OtherProcess() {
    pid_ = ::fork();
    if (pid_ == 0) {
      ::execl("/bin/sleep", "sleep", "120", static_cast<char*>(nullptr));
      ::_exit(127);
    }
  }
  ~OtherProcess() {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
};

// Whatever the pid record holds, `stop`, `start` and `status` act on the
// daemon that holds the state directory: the record never makes them refuse,
// nothing else is signalled, and no message offers to kill anything.
TEST(VelmoraDaemonIdentity, ADamagedPidRecordIsRepairedOrIgnored) {
  ToolHome home;
  ToolHome other;
  home.writeConfig();
  other.writeConfig();
  ASSERT_EQ(other.run({"start"}).status, 0);
  const pid_t theirs = recordedPid(other);
  const OtherProcess unrelated;
  const std::string pidFile = home.stateDir() + "/velmora-cli.pid";
  fs::create_directories(home.stateDir());

  struct Case {
    const char* name;
    std::string record;  // empty: a FIFO
  };
  const Case cases[] = {
      {"an unrelated live pid", std::to_string(unrelated.pid()) + "\n"},
      {"garbage", "not a pid\n"},
      {"pid 1", "1\n"},
      {"another configuration's healthy velmorad", std::to_string(theirs) + "\n"},
      {"a FIFO", ""},
  };
  const auto damage = [&](const Case& c) {
    fs::remove(pidFile);
    if (c.record.empty()) {
      ASSERT_EQ(::mkfifo(pidFile.c_str(), 0600), 0);
    } else {
      writeText(pidFile, c.record);
    }
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    damage(c);
    ToolResult result = home.run({"stop"});
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, "not running\n");
    EXPECT_EQ(result.err, "");
    EXPECT_FALSE(fs::exists(fs::symlink_status(pidFile)));

    damage(c);
    result = home.run({"start"});
    ASSERT_EQ(result.status, 0) << result.err;
    const pid_t ours = recordedPid(home);
    EXPECT_EQ(readText(pidFile), std::to_string(ours) + "\n");

    damage(c);
    result = home.run({"status"});
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_TRUE(result.out.starts_with("mode:      watch\n")) << result.out;
    result = home.run({"start"});
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.out, "already running on control port " + std::to_string(home.controlPort) + "\n");
    EXPECT_EQ(readText(pidFile), std::to_string(ours) + "\n");

    damage(c);
    result = home.run({"stop"});
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, "stopped\n");
    EXPECT_EQ(result.err, "");
    EXPECT_TRUE(gone(ours));
    EXPECT_FALSE(fs::exists(fs::symlink_status(pidFile)));
  }
  EXPECT_FALSE(gone(unrelated.pid()));
  EXPECT_FALSE(gone(theirs));
  EXPECT_EQ(other.run({"stop"}).out, "stopped\n");
}

// The velmorad holding the configured state directory is this
// configuration's daemon on whatever control port it answers; another
// velmorad on the configured port is not, and is never signalled.
TEST(VelmoraDaemonIdentity, TheStateDirectorysDaemonIsFoundOnAnyControlPort) {
  ToolHome home;
  home.writeConfig();
  const std::string configured = std::to_string(home.controlPort);
  const HandStartedDaemon ours(home, home.stateDir(), {}, freePort());
  ASSERT_TRUE(ours.answering());
  const std::string own = std::to_string(ours.controlPort());

  ToolResult result = home.run({"status"});
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_TRUE(result.out.starts_with("mode:      watch\n")) << result.out;
  EXPECT_TRUE(result.out.ends_with("control:   port " + own + " (configured: " + configured +
                                   ")\ndashboard: http://127.0.0.1:" + own + "/\n"))
      << result.out;

  result = home.run({"start"});
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, "this configuration's velmorad (pid " + std::to_string(ours.pid()) + ", state directory " +
                            home.stateDir() + ") answers on control port " + own + ", not on the configured " +
                            configured + " — `velmora stop` ends it, then `velmora start` again\n");

  // Another state directory's velmorad takes the configured control port.
  ToolHome other;
  other.writeConfig();
  other.controlPort = home.controlPort;
  const HandStartedDaemon theirs(other, other.stateDir());
  ASSERT_TRUE(theirs.answering());
  result = home.run({"status"});
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_TRUE(result.out.ends_with("dashboard: http://127.0.0.1:" + own + "/\n")) << result.out;

  result = home.run({"stop"});
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.out, "stopped\n");
  EXPECT_EQ(result.err, "");
  EXPECT_TRUE(gone(ours.pid()));
  EXPECT_FALSE(gone(theirs.pid()));

  // With its own daemon gone, the tool leaves the other one alone.
  result = home.run({"stop"});
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, "no velmorad of this configuration runs; the velmorad on control port " + configured +
                            " keeps its state elsewhere (it does not hold " + home.stateDir() + ") — not touching it\n");
  EXPECT_FALSE(gone(theirs.pid()));
}

// Two configurations on one state directory: the second finds the first's
// daemon on its control port and starts nothing beside it; its `stop` ends
// that daemon.
TEST(VelmoraDaemonIdentity, OneDaemonPerStateDirectory) {
  ToolHome home;
  home.writeConfig();
  const std::string first = readText(home.configFile());
  const std::string firstPort = std::to_string(home.controlPort);
  ASSERT_EQ(home.run({"start"}).status, 0);
  const pid_t running = recordedPid(home);
  const std::string token = readText(home.stateDir() + "/control.token");

  home.writeConfig();
  ToolResult result = home.run({"start"});
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, "this configuration's velmorad (pid " + std::to_string(running) + ", state directory " +
                            home.stateDir() + ") answers on control port " + firstPort + ", not on the configured " +
                            std::to_string(home.controlPort) + " — `velmora stop` ends it, then `velmora start` again\n");
  EXPECT_EQ(recordedPid(home), running);
  EXPECT_EQ(readText(home.stateDir() + "/control.token"), token);

  writeText(home.configFile(), first);
  EXPECT_EQ(home.run({"status"}).status, 0);
  home.writeConfig();
  EXPECT_EQ(home.run({"stop"}).out, "stopped\n");
  EXPECT_TRUE(gone(running));
}

}  // namespace velmora_daemon_identity_test
}  // namespace velmora
