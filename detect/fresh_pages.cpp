#include "detect/fresh_pages.h"

#include <sys/mman.h>

#include <cstdint>

namespace velmora {

namespace {

constexpr uintptr_t kPage = 4096;
// Below this the faults cost less than the call.
constexpr size_t kPopulateFrom = size_t{1} << 20;

}  // namespace

void faultInPages(const void* data, size_t bytes) {
  if (bytes < kPopulateFrom) return;
  const auto first = (reinterpret_cast<uintptr_t>(data) + kPage - 1) & ~(kPage - 1);
  const auto last = (reinterpret_cast<uintptr_t>(data) + bytes) & ~(kPage - 1);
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
