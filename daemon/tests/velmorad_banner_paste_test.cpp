// The banner's export lines pasted into bash as printed, from a real
// velmorad: each sets its variable to the listener's URL and nothing else.

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "daemon/tests/velmorad_process.h"

namespace velmora {
namespace velmorad_banner_paste_test {

using namespace velmora::daemon_test;
using records_test::TempDir;

struct PastedLine {
  std::string line;
  std::string variable;
  std::string url;  // what the line sets, up to the first blank
};

std::vector<PastedLine> exportLines(const std::string& banner) {
  std::vector<PastedLine> lines;
  size_t from = 0;
  while (from < banner.size()) {
    const size_t end = std::min(banner.find('\n', from), banner.size());
    const std::string line = banner.substr(from, end - from);
    from = end + 1;
    const std::string_view prefix = "  export ";
    if (line.rfind(prefix, 0) != 0) continue;
    const size_t equals = line.find('=');
    const size_t blank = line.find(' ', equals);
    lines.push_back({line, line.substr(prefix.size(), equals - prefix.size()),
                     line.substr(equals + 1, blank == std::string::npos ? std::string::npos : blank - equals - 1)});
  }
  return lines;
}

// What bash leaves in the variable after the line, and its exit status,
// run in `dir` so that a redirection in the line would land there.
std::string pasteIntoBash(const std::string& script, const std::string& dir, const PastedLine& pasted,
                          int& status) {
  {
    std::FILE* file = std::fopen(script.c_str(), "w");
    std::fputs(("cd '" + dir + "' || exit 99\n" + pasted.line + "\nlast=$?\nprintf '%s' \"$" + pasted.variable +
                "\"\nexit $last\n")
                   .c_str(),
               file);
    std::fclose(file);
  }
  // popen spawns its child without running allocator code after the fork.
  std::FILE* pipe = ::popen(("env -u " + pasted.variable + " bash --norc --noprofile " + script).c_str(), "r");
  std::string out;
  char buffer[512];
  size_t n = 0;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
  status = ::pclose(pipe);
  return out;
}

TEST(VelmoradBannerPaste, EveryExportLineSetsItsVariableInBash) {
  for (const bool protect : {false, true}) {
    SCOPED_TRACE(protect ? "protect" : "monitor");
    TempDir dir;
    std::filesystem::create_directories(dir.path("cwd"));
    std::vector<std::string> more;
    if (protect) more.push_back("--protect");
    Daemon daemon(dir, daemonArgs(dir, 9, more));
    const Running running = readRunning(daemon, dir, protect ? kProtectEnd : kMonitorEnd);
    const std::vector<PastedLine> lines = exportLines(running.banner);
    ASSERT_EQ(lines.size(), 2u) << running.banner;
    for (const PastedLine& pasted : lines) {
      SCOPED_TRACE(pasted.line);
      ASSERT_NE(pasted.line.find("[PLAINTEXT UPSTREAM]"), std::string::npos);
      int status = -1;
      EXPECT_EQ(pasteIntoBash(dir.path("paste.sh"), dir.path("cwd"), pasted, status), pasted.url);
      EXPECT_EQ(status, 0);
    }
    // Nothing of a line was taken for a redirection.
    EXPECT_TRUE(std::filesystem::is_empty(dir.path("cwd")));
    EXPECT_EQ(daemon.terminate(), 0);
  }
}

}  // namespace velmorad_banner_paste_test
}  // namespace velmora
