#pragma once

#include <string.h>

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "detect/text_occurrences.h"

namespace velmora {

// Distinct texts numbered in the order they were first added, in an
// open-addressed table: far cheaper per lookup than the standard containers
// for the short words and names looked up in a detection. The texts are
// kept as views and must outlive the table.
class TextNumbers {
 public:
  static constexpr uint32_t kAbsent = UINT32_MAX;

  // Empty, with no table until the first text is added.
  TextNumbers() = default;
  explicit TextNumbers(size_t expected);

  // The text's number, adding it when new.
  uint32_t add(std::string_view t) {
    if ((texts_.size() + 1) * 2 > slots_.size()) grow();
    const size_t k = slotOf(t);
    if (slots_[k] != 0) return slots_[k] - 1;
    texts_.push_back(t);
    slots_[k] = static_cast<uint32_t>(texts_.size());
    return slots_[k] - 1;
  }

  uint32_t find(std::string_view t) const {
    if (slots_.empty()) return kAbsent;
    const size_t k = slotOf(t);
    return slots_[k] == 0 ? kAbsent : slots_[k] - 1;
  }

  size_t size() const { return texts_.size(); }
  std::string_view text(uint32_t number) const { return texts_[number]; }

 private:
  // A quick hash of a short text; inline, as every lookup starts with it.
  static uint64_t hashOf(std::string_view t) {
    const char* p = t.data();
    const size_t n = t.size();
    uint64_t a = 0;
    uint64_t b = 0;
    if (n >= 8) {
      memcpy(&a, p, 8);
      memcpy(&b, p + n - 8, 8);
    } else if (n >= 4) {
      uint32_t first;
      uint32_t last;
      memcpy(&first, p, 4);
      memcpy(&last, p + n - 4, 4);
      a = first;
      b = last;
    } else if (n > 0) {
      a = static_cast<unsigned char>(p[0]) | static_cast<uint64_t>(static_cast<unsigned char>(p[n / 2])) << 8 |
          static_cast<uint64_t>(static_cast<unsigned char>(p[n - 1])) << 16;
    }
    uint64_t h = (a ^ (n * 0x9E3779B97F4A7C15ull)) * 0xBF58476D1CE4E5B9ull;
    h ^= (b + (h >> 31)) * 0x94D049BB133111EBull;
    return h ^ (h >> 29);
  }

  // The slot holding t, else the empty slot where it belongs.
  size_t slotOf(std::string_view t) const {
    const size_t mask = slots_.size() - 1;
    for (size_t k = hashOf(t) & mask;; k = (k + 1) & mask) {
      if (slots_[k] == 0 || sameText(texts_[slots_[k] - 1], t)) return k;
    }
  }

  void grow();

  std::vector<std::string_view> texts_;
  std::vector<uint32_t> slots_;  // 1 + number, 0 = empty
};

}  // namespace velmora
