#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace velmora {

// Finds the next position where a match may begin. A scan at the root of its
// automaton jumps from one such position to the next, so nearly all text is
// passed over here. It may err only on the safe side: a position it passes
// over never begins a match, one it returns may still fail.
//
// A position is judged in up to three steps, each more selective and costlier
// than the one before: (where the processor has AVX2) 32 positions at once on their
// first four bytes through nibble tables, with the pattern starts packed into
// eight buckets; then the exact pair of its first two bytes; then hashed sets
// of the pattern starts of each length up to eight bytes, which turns away
// ordinary words such as "user" in front of pseudonyms such as
// "user123456@...". Near the end of a text, where fewer than eight bytes are
// left, only the pair is checked.
class StartFilter {
 public:
  static constexpr size_t kPrefixBytes = 8;  // longest start compared
  static constexpr size_t kNibbleBytes = 4;  // bytes judged by the nibble tables

  // The first kPrefixBytes of every pattern (all of a shorter one).
  void build(const std::vector<std::string_view>& starts);

  // First position at or after `pos` where a match may begin; `size` when
  // there is none.
  size_t next(const uint8_t* text, size_t pos, size_t size) const;

 private:
  template <size_t N>
  static bool testBit(const std::array<uint64_t, N>& bits, size_t index) {
    return (bits[index >> 6] >> (index & 63)) & 1;
  }
  static size_t pairIndex(const uint8_t* bytes) { return size_t{bytes[0]} << 8 | bytes[1]; }
  static size_t prefixIndex(uint64_t word, size_t length);
  // Some start matches the bytes at `text`; needs kPrefixBytes of them.
  bool prefixMayStart(const uint8_t* text) const;
  size_t nextScalar(const uint8_t* text, size_t pos, size_t size) const;
  size_t nextAvx2(const uint8_t* text, size_t pos, size_t size) const;

  // Bit (first << 8 | second); all 256 of a byte that is a pattern alone.
  std::array<uint64_t, 1024> pairs_{};
  std::array<uint64_t, 2048> prefixes_{};  // bit prefixIndex(start, its length)
  // Per first byte, bit L - 1: some start of L bytes begins with it.
  std::array<uint8_t, 256> lengths_{};
  // Per byte position and nibble, one bit per bucket; a position passes when
  // some bucket holds all the nibbles of its first bytes.
  alignas(16) std::array<std::array<uint8_t, 16>, kNibbleBytes> low_{};
  alignas(16) std::array<std::array<uint8_t, 16>, kNibbleBytes> high_{};
  bool use_avx2_ = false;
};

}  // namespace velmora
