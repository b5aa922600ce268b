#pragma once

#include <cstddef>
#include <new>
#include <type_traits>
#include <utility>

namespace velmora {

// Memory of its own for a table of many megabytes, backed by huge pages
// where the system offers them, so that filling it at random costs a few
// page faults rather than one per 4 KiB. Starts zeroed.
class LargeMemory {
 public:
  LargeMemory() = default;
  explicit LargeMemory(size_t bytes);
  ~LargeMemory();
  LargeMemory(LargeMemory&& other) noexcept { swap(other); }
  LargeMemory& operator=(LargeMemory&& other) noexcept {
    LargeMemory(std::move(other)).swap(*this);
    return *this;
  }
  LargeMemory(const LargeMemory&) = delete;
  LargeMemory& operator=(const LargeMemory&) = delete;

  void* data() const { return data_; }

 private:
  void swap(LargeMemory& other) noexcept {
    std::swap(mapping_, other.mapping_);
    std::swap(length_, other.length_);
    std::swap(data_, other.data_);
  }
  void* mapping_ = nullptr;
  size_t length_ = 0;
  void* data_ = nullptr;
};

// A fixed number of plain values in LargeMemory.
template <typename T>
class LargeArray {
  static_assert(std::is_trivially_copyable_v<T> && std::is_trivially_destructible_v<T>);

 public:
  LargeArray() = default;
  // Zeroed values: a table whose empty slot is all zero bytes needs no
  // pass that fills it.
  explicit LargeArray(size_t size) : memory_(size * sizeof(T)), size_(size) {}

  size_t size() const { return size_; }
  T* data() { return static_cast<T*>(memory_.data()); }
  const T* data() const { return static_cast<const T*>(memory_.data()); }
  T& operator[](size_t i) { return data()[i]; }
  const T& operator[](size_t i) const { return data()[i]; }
  T* begin() { return data(); }
  T* end() { return data() + size_; }
  const T* begin() const { return data(); }
  const T* end() const { return data() + size_; }

 private:
  LargeMemory memory_;
  size_t size_ = 0;
};

}  // namespace velmora
