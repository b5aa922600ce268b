#include "daemon/descriptor_budget.h"

#include <sys/resource.h>

#include <algorithm>

namespace velmora {

namespace {

// Standard streams, the event loop's own descriptors, the acceptors, both
// databases with their logs and shared memory, and files opened for a
// moment (keys, settings, the token): well under this many.
constexpr int64_t kDaemonFiles = 64;
constexpr int64_t kPerProviderConnection = 3;
constexpr int64_t kPerInterceptedConnection = 6;

}  // namespace

int64_t connectionsPerListener(uint64_t descriptorLimit, int64_t providerListeners, bool intercepting) {
  const int64_t limit = static_cast<int64_t>(std::min<uint64_t>(descriptorLimit, INT64_MAX / 2));
  const int64_t spare = limit - kDaemonFiles - kControlConnections;
  const int64_t perRound =
      kPerProviderConnection * std::max<int64_t>(0, providerListeners) + (intercepting ? kPerInterceptedConnection : 0);
  return std::max<int64_t>(1, spare / std::max<int64_t>(1, perRound));
}

uint64_t descriptorLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return UINT64_MAX;
  return static_cast<uint64_t>(limit.rlim_cur);
}

}  // namespace velmora
