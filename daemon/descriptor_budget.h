#pragma once

#include <cstdint>

namespace velmora {

// Control connections served at once; at the limit the oldest idle one
// gives way to a newcomer.
constexpr int64_t kControlConnections = 32;

// How many client connections each proxy listener serves at once, so that
// with every listener full the descriptors below `descriptorLimit` still
// cover the control server's connections and the daemon's own files. A
// client connection of a provider listener may hold three descriptors: its
// socket, its upstream connection and one idle upstream connection it left
// in the pool. One on the intercepting listener may hold six: a blind
// tunnel's two sockets and a kernel pipe (two ends) for each direction.
// Never below 1.
int64_t connectionsPerListener(uint64_t descriptorLimit, int64_t providerListeners, bool intercepting);

// The process's soft limit on open descriptors; a large value when there is
// none or it cannot be read.
uint64_t descriptorLimit();

}  // namespace velmora
