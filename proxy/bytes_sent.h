#pragma once

// Kept apart from the network library's headers: the kernel's own TCP
// header, which alone has the byte counts, clashes with the C library's.

#include <cstdint>
#include <optional>

namespace velmora::proxy_detail {

// The bytes this TCP socket has sent so far; nothing when the kernel does
// not say.
std::optional<uint64_t> bytesSent(int socket);

// Whether the kernel holds this TCP socket closed, a reset having ended it;
// and the smoothed round trip, in microseconds, to wait for one.
bool closedByReset(int socket);
uint32_t roundTripMicros(int socket);

}  // namespace velmora::proxy_detail
