#include "protect/start_filter.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <string_view>
#include <tuple>
#include <utility>

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
#define VELMORA_START_FILTER_AVX2 1
#endif

namespace velmora {
namespace {

constexpr size_t kBuckets = 8;

// The nibbles a bucket lets through at each byte position; it passes every
// position whose bytes have all their nibbles in its sets.
struct NibbleSets {
  std::array<uint16_t, StartFilter::kNibbleBytes> low{};
  std::array<uint16_t, StartFilter::kNibbleBytes> high{};

  NibbleSets merged(const NibbleSets& other) const {
    NibbleSets result;
    for (size_t j = 0; j < StartFilter::kNibbleBytes; ++j) {
      result.low[j] = static_cast<uint16_t>(low[j] | other.low[j]);
      result.high[j] = static_cast<uint16_t>(high[j] | other.high[j]);
    }
    return result;
  }
};

// Rough share of each byte in the text a model writes: mostly lower-case
// letters and spaces. Buckets are packed to let little of it through, so
// that a start like "user" does not end up in a bucket that passes every
// lower-case word.
std::array<double, 256> proseByteShares() {
  std::array<double, 256> share{};
  share.fill(0.00005);
  static constexpr double kLetters[26] = {
      6.5, 1.2, 2.3, 3.4, 10.0, 1.8, 1.6, 4.2, 5.7, 0.1, 0.6, 3.3, 2.0,
      5.7, 6.0, 1.6, 0.1, 5.0, 5.3, 7.0, 2.3, 0.8, 1.7, 0.15, 1.5, 0.07};
  for (int k = 0; k < 26; ++k) {
    share['a' + k] = kLetters[k] * 0.008;
    share['A' + k] = kLetters[k] * 0.0004 + 0.0005;
  }
  for (int k = 0; k < 10; ++k) share['0' + k] = 0.002;
  share[' '] = 0.16;
  share['\n'] = 0.01;
  for (const char c : std::string_view(".,:;-_()\"'/`*#")) share[static_cast<uint8_t>(c)] = 0.003;
  return share;
}

const std::array<double, 256>& proseShares() {
  static const std::array<double, 256> kShares = proseByteShares();
  return kShares;
}

// A bucket with the share of prose its nibble sets pass at each position.
struct Bucket {
  NibbleSets sets;
  std::array<double, StartFilter::kNibbleBytes> passed{};

  // Share passed at every position at once, taking them as independent.
  double share() const {
    double product = 1;
    for (const double p : passed) product *= p;
    return product;
  }

  // This bucket with `group` added. Only the bytes it newly lets through are
  // summed, so that packing many starts stays cheap.
  Bucket with(const NibbleSets& group) const {
    const auto& shares = proseShares();
    Bucket result{sets.merged(group), passed};
    for (size_t j = 0; j < StartFilter::kNibbleBytes; ++j) {
      const unsigned new_high = group.high[j] & ~sets.high[j];
      const unsigned new_low = group.low[j] & ~sets.low[j];
      const unsigned all_low = result.sets.low[j];
      for (unsigned high = 0; high < 16; ++high) {
        const unsigned lows = (new_high >> high & 1) ? all_low : (sets.high[j] >> high & 1) ? new_low : 0;
        for (unsigned bits = lows; bits != 0; bits &= bits - 1) {
          result.passed[j] += shares[high * 16 + static_cast<unsigned>(std::countr_zero(bits))];
        }
      }
    }
    return result;
  }
};

uint16_t nibbleBit(unsigned nibble) { return static_cast<uint16_t>(1u << nibble); }

// The first `length` bytes of an eight-byte load, as the same bytes would
// load from a start zero-padded to eight.
uint64_t keepFirstBytes(uint64_t word, size_t length) {
  if (length >= 8) return word;
  const uint64_t bits = uint64_t{8} * length;
  if constexpr (std::endian::native == std::endian::little) {
    return word & ((uint64_t{1} << bits) - 1);
  } else {
    return word & ~(~uint64_t{0} >> bits);
  }
}

}  // namespace

size_t StartFilter::prefixIndex(uint64_t word, size_t length) {
  return static_cast<size_t>(((word ^ length) * 0x9E3779B97F4A7C15ull) >> (64 - 17));
}

void StartFilter::build(const std::vector<std::string_view>& starts) {
  pairs_.fill(0);
  prefixes_.fill(0);
  lengths_.fill(0);
  for (auto& row : low_) row.fill(0);
  for (auto& row : high_) row.fill(0);

  const auto setBit = [](auto& bits, size_t index) {
    bits[index >> 6] |= uint64_t{1} << (index & 63);
  };
  std::vector<NibbleSets> groups;
  groups.reserve(starts.size());
  for (std::string_view start : starts) {
    start = start.substr(0, kPrefixBytes);
    if (start.empty()) continue;
    const auto* bytes = reinterpret_cast<const uint8_t*>(start.data());
    if (start.size() == 1) {
      for (size_t word = 0; word < 4; ++word) pairs_[size_t{bytes[0]} * 4 + word] = ~uint64_t{0};
    } else {
      setBit(pairs_, pairIndex(bytes));
    }
    uint8_t padded[kPrefixBytes] = {};
    std::memcpy(padded, bytes, start.size());
    uint64_t word;
    std::memcpy(&word, padded, sizeof word);
    setBit(prefixes_, prefixIndex(word, start.size()));
    lengths_[bytes[0]] |= static_cast<uint8_t>(1u << (start.size() - 1));

    NibbleSets group;
    for (size_t j = 0; j < kNibbleBytes; ++j) {
      if (j < start.size()) {
        group.low[j] = nibbleBit(bytes[j] & 15);
        group.high[j] = nibbleBit(bytes[j] >> 4);
      } else {
        group.low[j] = group.high[j] = 0xFFFF;
      }
    }
    groups.push_back(group);
  }

  // Greedy packing: the starts that let most prose through first, each into
  // the bucket where it adds least, so that similar starts share a bucket.
  std::sort(groups.begin(), groups.end(), [](const NibbleSets& a, const NibbleSets& b) {
    return std::tie(a.low, a.high) < std::tie(b.low, b.high);
  });
  groups.erase(std::unique(groups.begin(), groups.end(),
                           [](const NibbleSets& a, const NibbleSets& b) {
                             return a.low == b.low && a.high == b.high;
                           }),
               groups.end());
  const Bucket empty;
  std::vector<std::pair<double, size_t>> order;
  order.reserve(groups.size());
  for (size_t k = 0; k < groups.size(); ++k) order.emplace_back(empty.with(groups[k]).share(), k);
  std::stable_sort(order.begin(), order.end(),
                   [](const auto& a, const auto& b) { return a.first > b.first; });
  std::array<Bucket, kBuckets> buckets{};
  for (const auto& entry : order) {
    size_t best = 0;
    double best_growth = 0;
    Bucket best_bucket;
    for (size_t k = 0; k < kBuckets; ++k) {
      const Bucket grown = buckets[k].with(groups[entry.second]);
      const double growth = grown.share() - buckets[k].share();
      if (k == 0 || growth < best_growth) {
        best = k;
        best_growth = growth;
        best_bucket = grown;
      }
    }
    buckets[best] = best_bucket;
  }
  for (size_t k = 0; k < kBuckets; ++k) {
    const auto bit = static_cast<uint8_t>(1u << k);
    for (size_t j = 0; j < kNibbleBytes; ++j) {
      for (unsigned nibble = 0; nibble < 16; ++nibble) {
        if (buckets[k].sets.low[j] & nibbleBit(nibble)) low_[j][nibble] |= bit;
        if (buckets[k].sets.high[j] & nibbleBit(nibble)) high_[j][nibble] |= bit;
      }
    }
  }

#if VELMORA_START_FILTER_AVX2
  use_avx2_ = __builtin_cpu_supports("avx2");
#endif
}

bool StartFilter::prefixMayStart(const uint8_t* text) const {
  uint64_t word;
  std::memcpy(&word, text, sizeof word);
  for (unsigned lengths = lengths_[text[0]]; lengths != 0; lengths &= lengths - 1) {
    const auto length = static_cast<size_t>(std::countr_zero(lengths)) + 1;
    if (testBit(prefixes_, prefixIndex(keepFirstBytes(word, length), length))) return true;
  }
  return false;
}

size_t StartFilter::next(const uint8_t* text, size_t pos, size_t size) const {
  if (use_avx2_) return nextAvx2(text, pos, size);
  return nextScalar(text, pos, size);
}

size_t StartFilter::nextScalar(const uint8_t* text, size_t pos, size_t size) const {
  for (; pos + 1 < size; ++pos) {
    if (!testBit(pairs_, pairIndex(text + pos))) continue;
    if (pos + kPrefixBytes > size || prefixMayStart(text + pos)) return pos;
  }
  // The last byte: whether anything can begin with it.
  if (pos + 1 == size && lengths_[text[pos]] == 0) ++pos;
  return std::min(pos, size);
}

#if VELMORA_START_FILTER_AVX2

__attribute__((target("avx2"))) size_t StartFilter::nextAvx2(const uint8_t* text, size_t pos,
                                                             size_t size) const {
  __m256i low[kNibbleBytes];
  __m256i high[kNibbleBytes];
  for (size_t j = 0; j < kNibbleBytes; ++j) {
    low[j] = _mm256_broadcastsi128_si256(
        _mm_loadu_si128(reinterpret_cast<const __m128i*>(low_[j].data())));
    high[j] = _mm256_broadcastsi128_si256(
        _mm_loadu_si128(reinterpret_cast<const __m128i*>(high_[j].data())));
  }
  const __m256i nibble = _mm256_set1_epi8(0x0F);
  const __m256i zero = _mm256_setzero_si256();

  // Each round judges the 32 positions from `pos` on; the last of them needs
  // kPrefixBytes bytes for the last step.
  while (pos + 32 + kPrefixBytes - 1 <= size) {
    __m256i buckets = _mm256_set1_epi8(-1);
    for (size_t j = 0; j < kNibbleBytes; ++j) {
      const __m256i bytes = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(text + pos + j));
      const __m256i lows = _mm256_shuffle_epi8(low[j], _mm256_and_si256(bytes, nibble));
      const __m256i highs =
          _mm256_shuffle_epi8(high[j], _mm256_and_si256(_mm256_srli_epi16(bytes, 4), nibble));
      buckets = _mm256_and_si256(buckets, _mm256_and_si256(lows, highs));
    }
    auto hits = ~static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(buckets, zero)));
    while (hits != 0) {
      const size_t at = pos + static_cast<size_t>(std::countr_zero(hits));
      if (testBit(pairs_, pairIndex(text + at)) && prefixMayStart(text + at)) return at;
      hits &= hits - 1;
    }
    pos += 32;
  }
  return nextScalar(text, pos, size);
}

#else

size_t StartFilter::nextAvx2(const uint8_t* text, size_t pos, size_t size) const {
  return nextScalar(text, pos, size);
}

#endif

}  // namespace velmora
