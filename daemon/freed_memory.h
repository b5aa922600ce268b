#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>

namespace velmora {

// Every `every`, gives the memory that the allocator holds free back to the
// system once more than `keepBytes` of it is resident. Glibc keeps a heap
// grown by a burst of connections (a thousand TLS handshakes at once take
// about 100 MB) as long as a few live blocks sit above the freed ones, so a
// daemon that served one burst would hold that memory for good. Runs until
// the loop is destroyed.
boost::asio::awaitable<void> returnFreedMemory(std::chrono::steady_clock::duration every, int64_t keepBytes);

}  // namespace velmora
