#include "detect/large_array.h"

#include <sys/mman.h>

#include <cstdint>

namespace velmora {

namespace {

constexpr size_t kHugePage = size_t{2} << 20;

}  // namespace

LargeMemory::LargeMemory(size_t bytes) {
  if (bytes == 0) return;
  // Tables below a huge page stay in ordinary pages; larger ones start on a
  // huge page boundary so that all of them can be backed by huge pages.
  const bool huge = bytes >= kHugePage;
  const size_t span = (bytes + kHugePage - 1) & ~(kHugePage - 1);
  length_ = huge ? span + kHugePage : bytes;
  mapping_ = ::mmap(nullptr, length_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mapping_ == MAP_FAILED) {
    mapping_ = nullptr;
    length_ = 0;
    throw std::bad_alloc();
  }
  data_ = mapping_;
  if (huge) {
    const auto start = (reinterpret_cast<uintptr_t>(mapping_) + kHugePage - 1) & ~(kHugePage - 1);
    data_ = reinterpret_cast<void*>(start);
    // Only advice: without huge pages the memory works as well, more slowly.
    ::madvise(data_, span, MADV_HUGEPAGE);
  }
}

LargeMemory::~LargeMemory() {
  if (mapping_ != nullptr) ::munmap(mapping_, length_);
}

}  // namespace velmora
