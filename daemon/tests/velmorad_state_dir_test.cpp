// The real velmorad refusing a state directory that another user could have
// filled: settings that switch protection off, databases that are links
// into someone else's files.

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "daemon/tests/velmorad_process.h"

namespace velmora {
namespace velmorad_state_dir_test {

namespace fs = std::filesystem;
using namespace velmora::daemon_test;

constexpr uid_t kOtherUser = 65534;

// Settings a stranger would plant: the pattern detectors off.
constexpr const char* kPatternsOff = R"({"backend_patterns_enabled":false,"user_values":[]})";

void writeFile(const std::string& path, const std::string& text, mode_t mode) {
  std::ofstream(path) << text;
  ::chmod(path.c_str(), mode);
}

struct Planting {
  const char* name;
  std::vector<std::string> args;
  // Lays the state directory out; returns the problem start-up must name.
  std::function<std::string(const TempDir& dir, const std::string& state)> plant;
};

// Each planting ends start-up with exit status 1 and one line naming the
// file and what is wrong with it; nothing is served and nothing written.
void expectRefused(const Planting& planting) {
  SCOPED_TRACE(planting.name);
  TempDir dir;
  const std::string state = dir.path("state");
  fs::create_directories(state);
  const std::string problem = planting.plant(dir, state);
  Daemon daemon(dir, daemonArgs(dir, 9, planting.args));
  EXPECT_EQ(daemon.waitExit(std::chrono::seconds(20)), 1);
  EXPECT_EQ(daemon.errorText(), "velmorad: " + problem + "\n");
  EXPECT_EQ(daemon.readUntil("\n"), "");
  EXPECT_FALSE(fs::exists(state + "/control.token"));
}

TEST(VelmoradStateDir, FilesOthersCouldHavePlantedStopStartUp) {
  const std::string link = "is a symbolic link; the daemon opens no file through a link, remove it";
  // A link to a file of the test's own: where the daemon would have written.
  const auto linkTo = [&](const TempDir& dir, const std::string& from) {
    writeFile(dir.path("elsewhere"), "", 0644);
    fs::create_symlink(dir.path("elsewhere"), from);
  };
  const Planting plantings[] = {
      {"a directory others can write", {}, [](const TempDir&, const std::string& state) {
         ::chmod(state.c_str(), 0777);
         writeFile(state + "/settings.json", kPatternsOff, 0644);
         return "state directory " + state + " is open to group or others (mode 0777); make it owner-only with "
                "chmod 700";
       }},
      {"a directory its group can write", {}, [](const TempDir&, const std::string& state) {
         ::chmod(state.c_str(), 0770);
         return "state directory " + state + " is open to group or others (mode 0770); make it owner-only with "
                "chmod 700";
       }},
      {"settings others can write", {"--protect"}, [](const TempDir&, const std::string& state) {
         writeFile(state + "/settings.json", kPatternsOff, 0666);
         return "state file " + state + "/settings.json is open to group or others (mode 0666); make it "
                "owner-only with chmod 600";
       }},
      {"the metrics database a link", {}, [&](const TempDir& dir, const std::string& state) {
         linkTo(dir, state + "/metrics.sqlite");
         return "state file " + state + "/metrics.sqlite " + link;
       }},
      {"the metrics log a link", {}, [&](const TempDir& dir, const std::string& state) {
         linkTo(dir, state + "/metrics.sqlite-wal");
         return "state file " + state + "/metrics.sqlite-wal " + link;
       }},
      {"the vault's shared memory a link", {"--protect"}, [&](const TempDir& dir, const std::string& state) {
         linkTo(dir, state + "/vault.sqlite-shm");
         return "state file " + state + "/vault.sqlite-shm " + link;
       }},
      {"the settings a link", {"--protect"}, [&](const TempDir& dir, const std::string& state) {
         linkTo(dir, state + "/settings.json");
         return "state file " + state + "/settings.json " + link;
       }},
      {"a models folder others can write", {}, [](const TempDir&, const std::string& state) {
         fs::create_directories(state + "/models");
         ::chmod((state + "/models").c_str(), 0777);
         return "state folder " + state + "/models is open to group or others (mode 0777); make it owner-only "
                "with chmod 700";
       }},
  };
  for (const Planting& planting : plantings) expectRefused(planting);

  // The links' target was never written.
  TempDir dir;
  const std::string state = dir.path("state");
  fs::create_directories(state);
  linkTo(dir, state + "/metrics.sqlite");
  Daemon daemon(dir, daemonArgs(dir, 9));
  EXPECT_EQ(daemon.waitExit(std::chrono::seconds(20)), 1);
  EXPECT_EQ(fs::file_size(dir.path("elsewhere")), 0u);
}

TEST(VelmoradStateDir, AnotherUsersDirectoryOrFilesStopStartUp) {
  if (::geteuid() != 0) GTEST_SKIP() << "files of another user can only be made as root";
  const std::string theirs = "is owned by another user (uid 65534)";
  const Planting plantings[] = {
      // Made by the other user, open to everyone, with its settings inside.
      {"a directory another user made", {"--protect"}, [&](const TempDir&, const std::string& state) {
         writeFile(state + "/settings.json", kPatternsOff, 0644);
         EXPECT_EQ(::chown((state + "/settings.json").c_str(), kOtherUser, kOtherUser), 0);
         EXPECT_EQ(::chown(state.c_str(), kOtherUser, kOtherUser), 0);
         ::chmod(state.c_str(), 0777);
         return "state directory " + state + " " + theirs;
       }},
      {"a private directory of another user", {}, [&](const TempDir&, const std::string& state) {
         EXPECT_EQ(::chown(state.c_str(), kOtherUser, kOtherUser), 0);
         ::chmod(state.c_str(), 0700);
         return "state directory " + state + " " + theirs;
       }},
      {"settings of another user", {"--protect"}, [&](const TempDir&, const std::string& state) {
         writeFile(state + "/settings.json", kPatternsOff, 0600);
         EXPECT_EQ(::chown((state + "/settings.json").c_str(), kOtherUser, kOtherUser), 0);
         return "state file " + state + "/settings.json " + theirs;
       }},
      // A link into the other user's own file, which they could then read.
      {"the metrics database a link into another user's file", {}, [&](const TempDir& dir, const std::string& state) {
         writeFile(dir.path("their-file"), "", 0644);
         EXPECT_EQ(::chown(dir.path("their-file").c_str(), kOtherUser, kOtherUser), 0);
         fs::create_symlink(dir.path("their-file"), state + "/metrics.sqlite");
         return "state file " + state + "/metrics.sqlite is a symbolic link; the daemon opens no file through a "
                "link, remove it";
       }},
      {"a vault of another user", {"--protect"}, [&](const TempDir&, const std::string& state) {
         writeFile(state + "/vault.sqlite", "", 0600);
         EXPECT_EQ(::chown((state + "/vault.sqlite").c_str(), kOtherUser, kOtherUser), 0);
         return "state file " + state + "/vault.sqlite " + theirs;
       }},
  };
  for (const Planting& planting : plantings) expectRefused(planting);
}

// What the daemon writes itself, a directory that only its owner can write
// and files that others may read, is no reason to refuse.
TEST(VelmoradStateDir, ItsOwnReadableFilesAreAccepted) {
  TempDir dir;
  const std::string state = dir.path("state");
  fs::create_directories(state + "/models");
  ::chmod(state.c_str(), 0755);
  ::chmod((state + "/models").c_str(), 0755);
  writeFile(state + "/settings.json", R"({"backend_patterns_enabled":true,"user_values":[]})", 0644);
  {
    Daemon first(dir, daemonArgs(dir, 9, {"--protect"}));
    readRunning(first, dir, kProtectEnd);
    EXPECT_EQ(first.terminate(), 0);
  }
  // And a second start finds what the first left.
  Daemon second(dir, daemonArgs(dir, 9, {"--protect"}));
  const Running running = readRunning(second, dir, kProtectEnd);
  EXPECT_NE(running.control, 0);
  EXPECT_EQ(second.terminate(), 0);
  EXPECT_EQ(second.errorText(), "");
}

}  // namespace velmorad_state_dir_test
}  // namespace velmora
