#include "proxy/daemon_output.h"

#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <ctime>

namespace velmora {

namespace {

// Both streams on one regular file is how `velmora start` (or `> log 2>&1`)
// leaves the daemon; a file for standard error alone is still read as it
// was written.
bool writesToALogFile() {
  struct stat out{};
  struct stat err{};
  return ::fstat(STDOUT_FILENO, &out) == 0 && ::fstat(STDERR_FILENO, &err) == 0 && S_ISREG(out.st_mode) &&
         out.st_dev == err.st_dev && out.st_ino == err.st_ino;
}

// ISO 8601 in UTC, to the second: "2026-03-01T09:15:02Z".
std::string utcNow() {
  const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm utc{};
  ::gmtime_r(&now, &utc);
  char text[32];
  const size_t size = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return std::string(text, size);
}

}  // namespace

std::string stampedLines(std::string_view text, std::string_view stamp) {
  std::string stamped;
  stamped.reserve(text.size() + stamp.size() + 1);
  size_t start = 0;
  while (start < text.size()) {
    const size_t end = text.find('\n', start);
    const size_t next = end == std::string_view::npos ? text.size() : end + 1;
    stamped.append(stamp).push_back(' ');
    stamped.append(text.substr(start, next - start));
    start = next;
  }
  return stamped;
}

void writeDaemonOutput(std::FILE* stream, std::string_view text) {
  // Decided once: the streams a daemon starts with are the ones it keeps.
  static const bool stamp = writesToALogFile();
  if (stamp) {
    const std::string stamped = stampedLines(text, utcNow());
    std::fwrite(stamped.data(), 1, stamped.size(), stream);
  } else {
    std::fwrite(text.data(), 1, text.size(), stream);
  }
  std::fflush(stream);
}

}  // namespace velmora
