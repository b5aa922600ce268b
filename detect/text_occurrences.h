#pragma once

#include <string.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace velmora {

// Whether the n bytes at a and b are equal: inline for up to sixteen bytes,
// the length of most names compared in a detection.
inline bool sameBytes(const char* a, const char* b, size_t n) {
  const auto load8 = [](const char* p) {
    uint64_t v;
    memcpy(&v, p, 8);
    return v;
  };
  const auto load4 = [](const char* p) {
    uint32_t v;
    memcpy(&v, p, 4);
    return v;
  };
  const auto load2 = [](const char* p) {
    uint16_t v;
    memcpy(&v, p, 2);
    return v;
  };
  if (n > 16) return memcmp(a, b, n) == 0;
  if (n >= 8) return load8(a) == load8(b) && load8(a + n - 8) == load8(b + n - 8);
  if (n >= 4) return load4(a) == load4(b) && load4(a + n - 4) == load4(b + n - 4);
  if (n >= 2) return load2(a) == load2(b) && load2(a + n - 2) == load2(b + n - 2);
  return n == 0 || a[0] == b[0];
}

inline bool sameText(std::string_view a, std::string_view b) {
  return a.size() == b.size() && sameBytes(a.data(), b.data(), a.size());
}

// The prefixes that index texts by the bytes a name begins with.
inline constexpr size_t kShortPrefixBytes = 4;
inline constexpr size_t kLongPrefixBytes = 8;

// A bucket for the prefix of kShortPrefixBytes or kLongPrefixBytes at p:
// the top bits of a multiplicative hash of it, as many as `shift` leaves
// (64 - log2 of the number of buckets), which every byte reaches.
inline size_t prefixHash(const char* p, size_t prefixBytes, int shift) {
  uint64_t v = 0;
  if (prefixBytes == kLongPrefixBytes) {
    memcpy(&v, p, 8);
  } else {
    uint32_t four;
    memcpy(&four, p, 4);
    v = four;
  }
  return static_cast<size_t>((v * 0x9E3779B97F4A7C15ull) >> shift);
}

// Answers where a long text holds a name faster than searches of the whole
// text, for the many names one detection looks for: the positions where a
// name can begin (capitals and lead bytes) are bucketed by a hash of their
// first four bytes, and again of their first eight. Other needles are
// searched for in the text. The text must outlive the index; an index may be
// filled again for another text, reusing its memory.
class TextOccurrences {
 public:
  // Below this size a search of the text costs less than indexing it.
  static constexpr size_t kWorthFrom = 64 * 1024;

  TextOccurrences() = default;
  explicit TextOccurrences(std::string_view text) { index(text); }

  void index(std::string_view text);
  // Whether the text holds the needle; an empty one it always does.
  bool contains(std::string_view needle) const;
  // The same for a needle known by a small number, which must name that
  // needle alone until the next index: answered once per number and
  // remembered, as the replacement choices of one detection ask about the
  // same lexicon words again and again. Not for use by two threads at once.
  bool containsNumbered(size_t number, std::string_view needle) const;
  // Appends every occurrence, in text order, as repeated searches from the
  // end of the previous occurrence would find them. An empty needle has none.
  void findAll(std::string_view needle, std::vector<size_t>& out) const;
  // Whether findAll answers from the buckets rather than by a search.
  bool bucketed(std::string_view needle) const;
  // Whether findAll and occurs answer from a short bucket: thousands of
  // needles that begin alike are better found in one pass over the text
  // than each by a walk of the same long bucket.
  bool answersQuickly(std::string_view needle) const;
  // Whether the text holds the needle, asked afresh.
  bool occurs(std::string_view needle) const;

 private:
  static constexpr uint32_t kNone = UINT32_MAX;
  // The longest bucket answersQuickly walks. Values made to one pattern
  // (IBANs of one bank) share their first eight bytes a hundred ways at
  // most, so their buckets grow with the list: walked for each of them,
  // they would cost the square of its length.
  static constexpr size_t kMaxQuickWalk = 32;

  // The positions by a hash of the bytes they begin with, four or (for
  // needles that long) eight: names that begin with the same given name
  // share the short buckets but seldom the long ones.
  struct Buckets {
    std::vector<uint32_t> head;    // per bucket: its last entry, or kNone
    std::vector<uint32_t> length;  // per bucket: its entries
    std::vector<uint32_t> next;    // per entry: the bucket's entry before it, or kNone
  };
  const Buckets& bucketsFor(std::string_view needle) const;
  size_t bucketOf(std::string_view needle) const;

  bool holdsAt(size_t p, std::string_view needle) const;

  std::string_view text_;
  mutable std::vector<int8_t> answeredByNumber_;  // -1: not asked yet
  int shift_ = 64;  // 64 - log2 of the number of buckets
  Buckets short_;
  Buckets long_;
  std::vector<uint32_t> positions_;  // in text order
};

}  // namespace velmora
