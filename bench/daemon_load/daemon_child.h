#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::bench {

// velmorad started as a child process; its standard output comes through a
// pipe so the banner can be read, standard error is shared with this program.
class DaemonChild {
 public:
  // `binary`: the velmorad to run; empty for the one built beside this bench.
  // `hostsFile`: when given, the child sees it as /etc/hosts, in a mount
  // namespace of its own (which needs root), so that names of the client-app
  // catalogue can lead to this machine.
  explicit DaemonChild(const std::vector<std::string>& args, const std::string& binary = "",
                       const std::string& hostsFile = "");
  ~DaemonChild();
  DaemonChild(const DaemonChild&) = delete;
  DaemonChild& operator=(const DaemonChild&) = delete;

  // Standard output until it ends with `end`; empty when that does not
  // happen within `limit`.
  std::string readBanner(std::string_view end, std::chrono::milliseconds limit = std::chrono::seconds(30));
  // SIGTERM, then the exit status (128 + signal when one ended it).
  int stop();
  pid_t pid() const { return pid_; }
  // Resident set size in KiB, from /proc.
  int64_t residentKb() const;
  // The most the resident set has been, in KiB, from /proc.
  int64_t peakResidentKb() const;
  // The resident set split as /proc's smaps_rollup splits it: "anon, file,
  // shmem" in KiB.
  std::string residentSplit() const;
  int64_t openDescriptors() const;

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  std::string text_;
  bool exited_ = false;
};

// The port written right after `marker` in the banner, or 0.
uint16_t portAfter(const std::string& banner, std::string_view marker);

inline constexpr std::string_view kMonitorBannerEnd = "Nothing is rewritten in monitor mode.\n";
inline constexpr std::string_view kProtectBannerEnd = "--detector remote for those.\n";

// A fresh directory under the system's temporary directory.
std::string makeTempDir();

}  // namespace velmora::bench
