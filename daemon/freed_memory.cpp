#include "daemon/freed_memory.h"

#include <malloc.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdint>
#include <fstream>

namespace velmora {

namespace asio = boost::asio;

namespace {

#if defined(__GLIBC__)
// Resident memory that is neither a file's pages nor in use by the
// allocator, in bytes: mostly freed heap, and the threads' stacks.
int64_t residentFreeBytes() {
  std::ifstream statm("/proc/self/statm");
  int64_t sizePages = 0;
  int64_t residentPages = 0;
  int64_t sharedPages = 0;
  if (!(statm >> sizePages >> residentPages >> sharedPages)) return -1;
  const int64_t anonymous = (residentPages - sharedPages) * static_cast<int64_t>(::sysconf(_SC_PAGESIZE));
  const struct mallinfo2 info = ::mallinfo2();
  return anonymous - static_cast<int64_t>(info.uordblks + info.hblkhd);
}
#endif

}  // namespace

asio::awaitable<void> returnFreedMemory(std::chrono::steady_clock::duration every, int64_t keepBytes) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    timer.expires_after(every);
    auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
#if defined(__GLIBC__)
    // Asked only when there is something to give: each call walks every
    // free block.
    if (residentFreeBytes() > keepBytes) ::malloc_trim(0);
#endif
  }
}

}  // namespace velmora
