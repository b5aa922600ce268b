// The real velmorad with a settings file it cannot use: protection never
// runs without the user's protected values, monitor mode says why in the
// banner, and the dashboard's save keeps the damaged file beside the new one.

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "daemon/tests/velmorad_process.h"

namespace velmora {
namespace velmorad_settings_file_test {

using namespace velmora::daemon_test;
using namespace velmora::proxy_test;
using nlohmann::json;
using records_test::TempDir;

// An editor crash or a full disk: the document stops inside a value.
constexpr const char* kCutShort = R"({"backend_patterns_enabled": true, "owner": "local", "user_values": [
  {"enabled": true, "id": "uv-1", "value": "Project Blue)";

mode_t modeOf(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 ? (info.st_mode & 07777) : 0;
}

std::string settingsPath(const TempDir& dir) { return dir.path("state/settings.json"); }

TEST(VelmoradSettingsFile, ProtectModeDoesNotStartWithoutTheProtectedValues) {
  struct Case {
    const char* name;
    void (*make)(const std::string& path);
    std::string problem;  // after the path
  };
  const Case cases[] = {
      {"cut short", [](const std::string& path) { std::ofstream(path) << kCutShort; },
       " is cut short: the JSON stops part-way"},
      {"not an object", [](const std::string& path) { std::ofstream(path) << "[1, 2]"; }, " is not a JSON object"},
      {"empty", [](const std::string& path) { std::ofstream(path) << ""; }, " is empty"},
      {"a directory", [](const std::string& path) { std::filesystem::create_directories(path); },
       ": Is a directory"},
      {"a FIFO", [](const std::string& path) { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); },
       ": not a regular file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    std::filesystem::create_directories(dir.path("state"));
    c.make(settingsPath(dir));
    Daemon daemon(dir, daemonArgs(dir, 9, {"--protect"}));
    EXPECT_EQ(daemon.waitExit(), 1);
    const bool read = std::string(c.problem).starts_with(":");
    EXPECT_EQ(daemon.errorText(), "velmorad: protect mode does not start without your protected values -- " +
                                      std::string(read ? "cannot read " : "settings file ") + settingsPath(dir) +
                                      c.problem + "; repair the file or move it away\n");
    EXPECT_EQ(daemon.readUntil("\n"), "");
  }
}

// Monitor mode starts and says why the values are missing; the dashboard
// is told too, and its save keeps the damaged file instead of replacing it.
TEST(VelmoradSettingsFile, MonitorModeSaysWhyAndTheSaveKeepsTheDamagedFile) {
  TempDir dir;
  std::filesystem::create_directories(dir.path("state"));
  std::ofstream(settingsPath(dir)) << kCutShort;
  Daemon daemon(dir, daemonArgs(dir, 9));
  const Running running = readRunning(daemon, dir, kMonitorEnd);
  ASSERT_NE(running.control, 0) << running.banner << daemon.errorText();
  const std::string problem = "settings file " + settingsPath(dir) + " is cut short: the JSON stops part-way";
  EXPECT_NE(running.banner.find("\nSettings NOT applied -- " + problem + ".\nNone of your protected values are loaded.\n"),
            std::string::npos)
      << running.banner;
  EXPECT_EQ(daemon.errorText(), "velmorad: settings not applied -- " + problem + "\n");
  EXPECT_EQ(controlJson(running, "/v1/settings")["problem"], problem);

  const json values = {{"user_values", json::array({{{"value", "Project Bluefin"}}})}};
  const auto saved = control(running, http::verb::put, "/v1/settings", values.dump());
  ASSERT_TRUE(saved);
  ASSERT_EQ(saved->result_int(), 200) << saved->body();
  const std::string kept = json::parse(saved->body()).value("kept_damaged", "");
  ASSERT_TRUE(kept.starts_with(settingsPath(dir) + ".damaged-")) << saved->body();
  EXPECT_EQ(readFile(kept), kCutShort);
  EXPECT_NE(readFile(settingsPath(dir)).find("Project Bluefin"), std::string::npos);
  EXPECT_EQ(modeOf(settingsPath(dir)), 0600u);
  EXPECT_FALSE(controlJson(running, "/v1/settings").contains("problem"));
  EXPECT_EQ(daemon.terminate(), 0);
  EXPECT_EQ(daemon.errorText(), "velmorad: settings not applied -- " + problem +
                                    "\nvelmorad: the settings file that could not be read is kept as " + kept + "\n");
}

// The file holds the protected values in clear: one of the user's left open
// to others is made owner-only when the daemon reads it.
TEST(VelmoradSettingsFile, AFileOpenToOthersIsMadeOwnerOnly) {
  TempDir dir;
  std::filesystem::create_directories(dir.path("state"));
  std::ofstream(settingsPath(dir)) << R"({"user_values": [{"enabled": true, "id": "uv-1", "value": "Project Bluefin"}]})";
  ASSERT_EQ(::chmod(settingsPath(dir).c_str(), 0644), 0);
  Daemon daemon(dir, daemonArgs(dir, 9, {"--protect"}));
  const Running running = readRunning(daemon, dir, kProtectEnd);
  EXPECT_NE(running.banner.find("Your protected values: 1 configured"), std::string::npos) << running.banner;
  EXPECT_EQ(modeOf(settingsPath(dir)), 0600u);
  EXPECT_EQ(daemon.terminate(), 0);
  EXPECT_EQ(daemon.errorText(), "");
}

}  // namespace velmorad_settings_file_test
}  // namespace velmora
