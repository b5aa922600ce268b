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
// than the one before: many positions at once on a window of four bytes,
// with the pattern starts packed into buckets (64 positions through byte
// tables of sixteen buckets where the processor has AVX-512 VBMI, else 32
// through nibble tables of eight where it has AVX2, else none); then the
// exact pair of its first two bytes; then hashed sets of the pattern starts of each length up to eight
// bytes. The byte tables are first asked only whether either bucket of a pair
// passes a window, which costs half the lookups; the rare rounds where one
// does get the full test. Each bucket takes its window at its own offset into the starts, so
// that a start like "user123456" is judged on its digits rather than on a
// word that prose is full of. Near the end of a text, where fewer than eight
// bytes are left, only the pair is checked.
class StartFilter {
 public:
  static constexpr size_t kPrefixBytes = 8;   // longest start compared
  static constexpr size_t kWindowBytes = 4;   // judged by the nibble and byte tables
  static constexpr size_t kBuckets = 8;       // of the nibble tables
  static constexpr size_t kByteBuckets = 16;  // of the byte tables, in two sets of eight

  // The code that judges many positions at once, by the instructions it needs.
  enum class Kernel { kPlain, kAvx2, kAvx512 };
  // The fastest kernel this processor runs.
  static Kernel bestKernel();

  // The first kPrefixBytes of every pattern (all of a shorter one). The
  // kernel used is the best one the processor runs, at most `limit`.
  void build(const std::vector<std::string_view>& starts, Kernel limit = Kernel::kAvx512);
  // The same from the distinct starts, sorted and cut to kPrefixBytes, of
  // `count` patterns.
  void buildDistinct(const std::vector<std::string_view>& distinct, size_t count, Kernel limit = Kernel::kAvx512);
  Kernel kernel() const { return kernel_; }
  // One more start, put into the bucket where it lets least new through.
  // False when a build over all starts would serve better (the prefix table
  // has grown too full) or no bucket can judge it; nothing is promised of
  // the filter then until it is built again.
  bool add(std::string_view start);

  // First position at or after `pos` where a match may begin; `size` when
  // there is none.
  size_t next(const uint8_t* text, size_t pos, size_t size) const;

 private:
  static bool testBit(const std::vector<uint64_t>& bits, size_t index) {
    return (bits[index >> 6] >> (index & 63)) & 1;
  }
  // Some start begins with these two bytes, or is the first alone.
  bool pairMayStart(const uint8_t* bytes) const {
    const size_t row = pair_row_[bytes[0]];
    return (pairs_[row * 4 + (bytes[1] >> 6)] >> (bytes[1] & 63)) & 1;
  }
  size_t prefixIndex(uint64_t word, size_t length) const;
  // Marks the exact tests for a start of 1 to kPrefixBytes bytes.
  void markStart(std::string_view start);
  // Some start matches the bytes at `text`; needs kPrefixBytes of them.
  bool prefixMayStart(const uint8_t* text) const;
  size_t nextScalar(const uint8_t* text, size_t pos, size_t size) const;
  size_t nextAvx2(const uint8_t* text, size_t pos, size_t size) const;
  size_t nextAvx512(const uint8_t* text, size_t pos, size_t size) const;
  // The earliest start from `from` on that the windows from `at` on may
  // stand for, else `size`; `lanes` holds per nibble bucket the windows it
  // passed.
  size_t firstStart(const uint8_t* text, size_t from, size_t at, const uint64_t* lanes, size_t size) const;
  // The same for the windows from `at` on whose bits are set in `windows`;
  // the two sets hold, per window, bit k for bucket k and k + 8.
  size_t firstStartOfWindows(const uint8_t* text, size_t from, size_t at, uint64_t windows,
                             const uint8_t* first_set, const uint8_t* second_set, size_t size) const;
  // `at` is where some start may begin; the earliest position from `from` on
  // that may, since a bucket with a larger offset reports its starts later.
  size_t earliestFrom(const uint8_t* text, size_t from, size_t at) const;
  // The first position from `from` on whose start may have its window at or
  // after `at`.
  size_t windowsFrom(size_t from, size_t at) const;

  // The exact pairs of first and second byte: per first byte its row of 256
  // bits in pairs_ (row 0, all clear, for a byte no start begins with), all
  // set for a byte that is a start alone. Rows only for the first bytes in
  // use, and a prefix table sized to the starts, so that a filter over a few
  // costs about a kilobyte where tables for every pair took 24.
  std::array<uint16_t, 256> pair_row_{};
  std::vector<uint64_t> pairs_;
  std::vector<uint64_t> prefixes_;  // bit prefixIndex(start, its length)
  size_t prefix_shift_ = 64;        // 64 - log2 of the prefix table's bits
  size_t starts_ = 0;               // given to build and add
  // Per first byte, bit L - 1: some start of L bytes begins with it.
  std::array<uint8_t, 256> lengths_{};
  // Per byte position and nibble, one bit per bucket; a position passes when
  // some bucket holds all the nibbles of its window.
  alignas(16) std::array<std::array<uint8_t, 16>, kWindowBytes> low_{};
  alignas(16) std::array<std::array<uint8_t, 16>, kWindowBytes> high_{};
  // Per set of eight buckets, byte position and byte value, one bit per bucket.
  std::array<std::array<std::array<uint8_t, 256>, kWindowBytes>, 2> bytes_{};
  // Per byte position and value, bit k: bucket k or k + 8 of the byte tables
  // lets it through; a cheap first test that the full one confirms.
  std::array<std::array<uint8_t, 256>, kWindowBytes> either_bytes_{};
  // Where each bucket's window lies in its starts.
  std::array<uint8_t, kBuckets> offsets_{};
  std::array<uint8_t, kByteBuckets> byte_offsets_{};
  size_t max_offset_ = 0;
  Kernel kernel_ = Kernel::kPlain;
};

}  // namespace velmora
