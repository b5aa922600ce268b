#include "detect/fresh_pages.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>

namespace velmora {

namespace {

// Below this the faults cost less than the call.
constexpr size_t kPopulateFrom = size_t{1} << 20;

}  // namespace

void faultInPages(const void* data, size_t bytes) {
  if (bytes < kPopulateFrom) return;
  static const auto page = static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE));
  const auto first = (reinterpret_cast<uintptr_t>(data) + page - 1) & ~(page - 1);
  const auto last = (reinterpret_cast<uintptr_t>(data) + bytes) & ~(page - 1);
#if defined(MADV_POPULATE_WRITE)
  // Writing pages of our own changes nothing in them; a system without the
  // advice refuses it, and the pages fault in one by one as before.
  if (last > first) ::madvise(reinterpret_cast<void*>(first), last - first, MADV_POPULATE_WRITE);
#else
  (void)first;
  (void)last;
#endif
}

}  // namespace velmora
