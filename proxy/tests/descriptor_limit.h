#pragma once

#include <sys/resource.h>

namespace velmora::proxy_test {

// Lowers the soft descriptor limit so that `firstRefused` is the first
// descriptor the process cannot open; the old limit is back when it goes.
class DescriptorLimit {
 public:
  explicit DescriptorLimit(int firstRefused) {
    if (::getrlimit(RLIMIT_NOFILE, &saved) != 0) return;
    rlimit tight = saved;
    tight.rlim_cur = static_cast<rlim_t>(firstRefused);
    lowered = ::setrlimit(RLIMIT_NOFILE, &tight) == 0;
  }
  ~DescriptorLimit() {
    if (lowered) ::setrlimit(RLIMIT_NOFILE, &saved);
  }
  DescriptorLimit(const DescriptorLimit&) = delete;
  DescriptorLimit& operator=(const DescriptorLimit&) = delete;

  bool applied() const { return lowered; }

 private:
  rlimit saved{};
  bool lowered = false;
};

}  // namespace velmora::proxy_test
