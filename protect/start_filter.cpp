#include "protect/start_filter.h"

#include <algorithm>
#include <bit>
#include <bitset>
#include <cstring>
#include <string_view>
#include <utility>

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
#define VELMORA_START_FILTER_AVX2 1
#endif

namespace velmora {
namespace {

constexpr size_t kMaxOffset = StartFilter::kPrefixBytes - StartFilter::kWindowBytes;
// The smallest prefix table, in log2 of its bits: 512 bytes.
constexpr size_t kMinPrefixBits = 12;
// The vector rounds read a window's bytes within the kPrefixBytes they need.
static_assert(StartFilter::kWindowBytes <= StartFilter::kPrefixBytes);
// A first window that lets this much prose through ("user", "http") is
// replaced by one further in that lets through this share of it or less.
constexpr double kCommonWindowShare = 1e-6;
constexpr double kWindowGain = 0.01;

// The nibbles a bucket lets through at each byte position; it passes every
// position whose bytes have all their nibbles in its sets.
struct NibbleSets {
  std::array<uint16_t, StartFilter::kWindowBytes> low{};
  std::array<uint16_t, StartFilter::kWindowBytes> high{};

  // Whether every nibble of `other` is in these sets already.
  bool holds(const NibbleSets& other) const {
    for (size_t j = 0; j < StartFilter::kWindowBytes; ++j) {
      if ((other.low[j] & ~low[j]) != 0 || (other.high[j] & ~high[j]) != 0) return false;
    }
    return true;
  }

  NibbleSets merged(const NibbleSets& other) const {
    NibbleSets result;
    for (size_t j = 0; j < StartFilter::kWindowBytes; ++j) {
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
  std::array<double, StartFilter::kWindowBytes> passed{};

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
    for (size_t j = 0; j < StartFilter::kWindowBytes; ++j) {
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

// A bucket of the byte tables: the bytes it lets through at each position,
// and the share of prose they make up.
struct ByteBucket {
  std::array<std::bitset<256>, StartFilter::kWindowBytes> sets;
  std::array<double, StartFilter::kWindowBytes> passed{};

  // Share passed at every position at once, taking them as independent.
  double share() const {
    double product = 1;
    for (const double p : passed) product *= p;
    return product;
  }

  // The same with the window of `start` at `offset` added; positions past
  // its end let every byte through.
  double shareWith(std::string_view start, size_t offset) const {
    const auto& shares = proseShares();
    double product = 1;
    for (size_t j = 0; j < StartFilter::kWindowBytes; ++j) {
      double p = passed[j];
      if (offset + j >= start.size()) {
        p = allShares();
      } else if (const auto byte = static_cast<uint8_t>(start[offset + j]); !sets[j].test(byte)) {
        p += shares[byte];
      }
      product *= p;
    }
    return product;
  }

  // Whether adding the window of `start` at `offset` lets nothing new
  // through: shareWith then gives exactly share().
  bool holds(std::string_view start, size_t offset) const {
    for (size_t j = 0; j < StartFilter::kWindowBytes; ++j) {
      if (offset + j >= start.size() ? !sets[j].all() || passed[j] != allShares()
                                     : !sets[j].test(static_cast<uint8_t>(start[offset + j]))) {
        return false;
      }
    }
    return true;
  }

  void add(std::string_view start, size_t offset) {
    const auto& shares = proseShares();
    for (size_t j = 0; j < StartFilter::kWindowBytes; ++j) {
      if (offset + j >= start.size()) {
        sets[j].set();
        passed[j] = allShares();
      } else if (const auto byte = static_cast<uint8_t>(start[offset + j]); !sets[j].test(byte)) {
        sets[j].set(byte);
        passed[j] += shares[byte];
      }
    }
  }

  static double allShares() {
    static const double kAll = [] {
      double sum = 0;
      for (const double share : proseShares()) sum += share;
      return sum;
    }();
    return kAll;
  }
};

uint16_t nibbleBit(unsigned nibble) { return static_cast<uint16_t>(1u << nibble); }

// The nibbles of the window of `start` at `offset`; positions past its end
// let every byte through.
NibbleSets windowOf(std::string_view start, size_t offset) {
  NibbleSets window;
  for (size_t j = 0; j < StartFilter::kWindowBytes; ++j) {
    if (offset + j < start.size()) {
      const auto byte = static_cast<uint8_t>(start[offset + j]);
      window.low[j] = nibbleBit(byte & 15);
      window.high[j] = nibbleBit(byte >> 4);
    } else {
      window.low[j] = window.high[j] = 0xFFFF;
    }
  }
  return window;
}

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

// How many buckets each window offset gets, and the first of them.
struct BucketPlan {
  std::array<size_t, kMaxOffset + 1> count{};
  std::array<size_t, kMaxOffset + 1> first{};
};

// Each offset in use gets a bucket, the first bytes all the others (or, when
// no start is judged on them, the offsets with most starts).
BucketPlan planBuckets(const std::array<size_t, kMaxOffset + 1>& at_offset, size_t buckets) {
  BucketPlan plan;
  size_t assigned = 0;
  for (size_t offset = 0; offset <= kMaxOffset; ++offset) {
    if (at_offset[offset] > 0) {
      plan.count[offset] = 1;
      ++assigned;
    }
  }
  for (; assigned > 0 && assigned < buckets; ++assigned) {
    size_t widest = 0;
    for (size_t offset = 1; offset <= kMaxOffset && at_offset[0] == 0; ++offset) {
      if (at_offset[offset] == 0) continue;
      if (widest == 0 || at_offset[offset] * plan.count[widest] > at_offset[widest] * plan.count[offset]) {
        widest = offset;
      }
    }
    ++plan.count[widest];
  }
  for (size_t offset = 1; offset <= kMaxOffset; ++offset) {
    plan.first[offset] = plan.first[offset - 1] + plan.count[offset - 1];
  }
  return plan;
}

size_t prefixBitsFor(size_t starts) {
  // About one bit in sixty-four set, up to the size that served any number.
  const size_t sized = std::bit_width(std::max<size_t>(starts, 1) * 64 - 1);
  return std::clamp<size_t>(sized, kMinPrefixBits, 17);
}

// The last offset at which a window may judge a start: 0 for one that a
// window covers.
size_t lastOffsetOf(std::string_view start) {
  return start.size() > StartFilter::kWindowBytes ? std::min(kMaxOffset, start.size() - StartFilter::kWindowBytes)
                                                  : 0;
}

}  // namespace

size_t StartFilter::prefixIndex(uint64_t word, size_t length) const {
  return static_cast<size_t>(((word ^ length) * 0x9E3779B97F4A7C15ull) >> prefix_shift_);
}

void StartFilter::build(const std::vector<std::string_view>& starts, Kernel limit) {
  std::vector<std::string_view> distinct;
  distinct.reserve(starts.size());
  for (std::string_view start : starts) {
    start = start.substr(0, kPrefixBytes);
    if (!start.empty()) distinct.push_back(start);
  }
  std::sort(distinct.begin(), distinct.end());
  distinct.erase(std::unique(distinct.begin(), distinct.end()), distinct.end());
  buildDistinct(distinct, starts.size(), limit);
}

void StartFilter::buildDistinct(const std::vector<std::string_view>& distinct, size_t count, Kernel limit) {
  const size_t prefix_bits = prefixBitsFor(count);
  prefix_shift_ = 64 - prefix_bits;
  prefixes_.assign((size_t{1} << prefix_bits) / 64, 0);
  pair_row_.fill(0);
  pairs_.assign(4, 0);
  lengths_.fill(0);
  for (auto& row : low_) row.fill(0);
  for (auto& row : high_) row.fill(0);
  for (auto& set : bytes_) {
    for (auto& row : set) row.fill(0);
  }
  for (auto& row : either_bytes_) row.fill(0);

  starts_ = count;
  for (const std::string_view start : distinct) markStart(start);

  // A start is judged on its first bytes unless prose is full of them (a
  // word such as "user" in front of digits): then on the window further in
  // that prose lets through least. A bucket holds starts judged at the same
  // offset; windows from the inside of names would pass any lower-case word
  // once many of them share a bucket, so offsets stay the exception.
  const Bucket empty;
  struct Start {
    std::string_view bytes;
    size_t offset;
    double share;
  };
  std::vector<Start> order;
  order.reserve(distinct.size());
  for (const std::string_view start : distinct) {
    Start entry{start, 0, empty.with(windowOf(start, 0)).share()};
    const size_t last = lastOffsetOf(start);
    if (entry.share > kCommonWindowShare) {
      for (size_t offset = 1; offset <= last; ++offset) {
        const double share = empty.with(windowOf(start, offset)).share();
        if (share < entry.share * kWindowGain) {
          entry.offset = offset;
          entry.share = share;
        }
      }
    }
    order.push_back(entry);
  }

  std::array<size_t, kMaxOffset + 1> at_offset{};
  for (const Start& start : order) ++at_offset[start.offset];
  const BucketPlan plan = planBuckets(at_offset, kBuckets);
  const BucketPlan byte_plan = planBuckets(at_offset, kByteBuckets);
  offsets_.fill(0);
  byte_offsets_.fill(0);
  for (size_t offset = 0; offset <= kMaxOffset; ++offset) {
    for (size_t n = 0; n < plan.count[offset]; ++n) {
      offsets_[plan.first[offset] + n] = static_cast<uint8_t>(offset);
    }
    for (size_t n = 0; n < byte_plan.count[offset]; ++n) {
      byte_offsets_[byte_plan.first[offset] + n] = static_cast<uint8_t>(offset);
    }
  }

  // Greedy packing: the starts that let most prose through first, each into
  // the bucket of its offset where it adds least, so that similar starts
  // share a bucket.
  std::stable_sort(order.begin(), order.end(),
                   [](const Start& a, const Start& b) { return a.share > b.share; });
  std::array<Bucket, kBuckets> buckets{};
  for (const Start& start : order) {
    const NibbleSets window = windowOf(start.bytes, start.offset);
    const size_t first = plan.first[start.offset];
    const size_t end = first + plan.count[start.offset];
    // A bucket already passes the window: adding it changes nothing.
    if (std::any_of(buckets.begin() + first, buckets.begin() + end,
                    [&](const Bucket& bucket) { return bucket.sets.holds(window); })) {
      continue;
    }
    size_t best = first;
    Bucket best_bucket = buckets[best].with(window);
    double best_growth = best_bucket.share() - buckets[best].share();
    for (size_t k = first + 1; k < end; ++k) {
      const Bucket grown = buckets[k].with(window);
      const double growth = grown.share() - buckets[k].share();
      if (growth < best_growth) {
        best = k;
        best_growth = growth;
        best_bucket = grown;
      }
    }
    buckets[best] = best_bucket;
  }
  max_offset_ = std::max(*std::max_element(offsets_.begin(), offsets_.end()),
                         *std::max_element(byte_offsets_.begin(), byte_offsets_.end()));
  for (size_t k = 0; k < kBuckets; ++k) {
    const auto bit = static_cast<uint8_t>(1u << k);
    for (size_t j = 0; j < kWindowBytes; ++j) {
      for (unsigned nibble = 0; nibble < 16; ++nibble) {
        if (buckets[k].sets.low[j] & nibbleBit(nibble)) low_[j][nibble] |= bit;
        if (buckets[k].sets.high[j] & nibbleBit(nibble)) high_[j][nibble] |= bit;
      }
    }
  }

  // The byte tables judge whole bytes, so they are packed on their own: a
  // start joins the bucket of its offset where the fewest prose bytes are
  // newly let through.
  std::array<ByteBucket, kByteBuckets> byte_buckets{};
  for (const Start& start : order) {
    const size_t first = byte_plan.first[start.offset];
    const size_t end = first + byte_plan.count[start.offset];
    // A bucket already passes the start: adding it changes nothing.
    if (std::any_of(byte_buckets.begin() + first, byte_buckets.begin() + end,
                    [&](const ByteBucket& bucket) { return bucket.holds(start.bytes, start.offset); })) {
      continue;
    }
    size_t best = first;
    double best_growth = 0;
    for (size_t k = first; k < end; ++k) {
      const double growth = byte_buckets[k].shareWith(start.bytes, start.offset) - byte_buckets[k].share();
      if (k == first || growth < best_growth) {
        best = k;
        best_growth = growth;
      }
    }
    byte_buckets[best].add(start.bytes, start.offset);
  }
  // The first test of a round asks for bucket k or k + 8, so buckets go in
  // pairs whose union lets through least: alike ones share a bit.
  const auto unionShare = [&](const ByteBucket& a, const ByteBucket& b) {
    const auto& shares = proseShares();
    double product = 1;
    for (size_t j = 0; j < kWindowBytes; ++j) {
      double p = a.passed[j] + b.passed[j];
      const std::bitset<256> both = a.sets[j] & b.sets[j];
      for (size_t byte = both._Find_first(); byte < 256; byte = both._Find_next(byte)) p -= shares[byte];
      product *= p;
    }
    return product;
  };
  std::array<size_t, kByteBuckets> slot{};  // bucket k goes to set slot / 8, bit slot % 8
  std::array<bool, kByteBuckets> placed{};
  for (size_t pair = 0; pair < kByteBuckets / 2; ++pair) {
    size_t best_a = 0;
    size_t best_b = 0;
    double best_share = 0;
    bool any = false;
    for (size_t a = 0; a < kByteBuckets; ++a) {
      for (size_t b = a + 1; b < kByteBuckets && !placed[a]; ++b) {
        if (placed[b]) continue;
        const double share = unionShare(byte_buckets[a], byte_buckets[b]);
        if (!any || share < best_share) {
          best_a = a;
          best_b = b;
          best_share = share;
          any = true;
        }
      }
    }
    placed[best_a] = placed[best_b] = true;
    slot[best_a] = pair;
    slot[best_b] = pair + 8;
  }
  const std::array<uint8_t, kByteBuckets> packed_offsets = byte_offsets_;
  for (size_t k = 0; k < kByteBuckets; ++k) {
    byte_offsets_[slot[k]] = packed_offsets[k];
    const auto bit = static_cast<uint8_t>(1u << (slot[k] % 8));
    // Only the bytes a bucket passes: most buckets of a short list pass none.
    for (size_t j = 0; j < kWindowBytes; ++j) {
      const std::bitset<256>& set = byte_buckets[k].sets[j];
      for (size_t byte = set._Find_first(); byte < 256; byte = set._Find_next(byte)) {
        bytes_[slot[k] / 8][j][byte] |= bit;
      }
    }
  }
  for (size_t j = 0; j < kWindowBytes; ++j) {
    for (size_t byte = 0; byte < 256; ++byte) {
      either_bytes_[j][byte] = bytes_[0][j][byte] | bytes_[1][j][byte];
    }
  }

  kernel_ = std::min(limit, bestKernel());
}

StartFilter::Kernel StartFilter::bestKernel() {
#if VELMORA_START_FILTER_AVX2
  if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
      __builtin_cpu_supports("avx512vbmi")) {
    return Kernel::kAvx512;
  }
  if (__builtin_cpu_supports("avx2")) return Kernel::kAvx2;
#endif
  return Kernel::kPlain;
}

void StartFilter::markStart(std::string_view start) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(start.data());
  if (pair_row_[bytes[0]] == 0) {
    pair_row_[bytes[0]] = static_cast<uint16_t>(pairs_.size() / 4);
    pairs_.resize(pairs_.size() + 4, 0);
  }
  uint64_t* row = pairs_.data() + size_t{pair_row_[bytes[0]]} * 4;
  if (start.size() == 1) {
    std::fill(row, row + 4, ~uint64_t{0});
  } else {
    row[bytes[1] >> 6] |= uint64_t{1} << (bytes[1] & 63);
  }
  uint8_t padded[kPrefixBytes] = {};
  std::memcpy(padded, bytes, start.size());
  uint64_t word;
  std::memcpy(&word, padded, sizeof word);
  const size_t index = prefixIndex(word, start.size());
  prefixes_[index >> 6] |= uint64_t{1} << (index & 63);
  lengths_[bytes[0]] |= static_cast<uint8_t>(1u << (start.size() - 1));
}

bool StartFilter::add(std::string_view start) {
  start = start.substr(0, kPrefixBytes);
  if (start.empty()) return true;
  ++starts_;
  if (prefixBitsFor(starts_) > 64 - prefix_shift_) return false;

  // Of the buckets whose window lies within the start, the one that newly
  // lets through fewest nibbles, and fewest bytes.
  const size_t last = lastOffsetOf(start);
  size_t best = kBuckets;
  int best_growth = 0;
  for (size_t k = 0; k < kBuckets; ++k) {
    if (offsets_[k] > last) continue;
    const NibbleSets shifted = windowOf(start, offsets_[k]);
    int growth = 0;
    for (size_t j = 0; j < kWindowBytes; ++j) {
      for (unsigned nibble = 0; nibble < 16; ++nibble) {
        growth += (shifted.low[j] >> nibble & 1) && !(low_[j][nibble] >> k & 1);
        growth += (shifted.high[j] >> nibble & 1) && !(high_[j][nibble] >> k & 1);
      }
    }
    if (best == kBuckets || growth < best_growth) {
      best = k;
      best_growth = growth;
    }
  }
  size_t best_byte = kByteBuckets;
  int best_byte_growth = 0;
  for (size_t k = 0; k < kByteBuckets; ++k) {
    if (byte_offsets_[k] > last) continue;
    int growth = 0;
    for (size_t j = 0; j < kWindowBytes; ++j) {
      const size_t at = byte_offsets_[k] + j;
      const auto& table = bytes_[k / 8][j];
      if (at < start.size()) {
        growth += !(table[static_cast<uint8_t>(start[at])] >> (k % 8) & 1);
      } else {
        for (const uint8_t bits : table) growth += !(bits >> (k % 8) & 1);
      }
    }
    if (best_byte == kByteBuckets || growth < best_byte_growth) {
      best_byte = k;
      best_byte_growth = growth;
    }
  }
  if (best == kBuckets || best_byte == kByteBuckets) return false;

  markStart(start);
  const NibbleSets chosen = windowOf(start, offsets_[best]);
  for (size_t j = 0; j < kWindowBytes; ++j) {
    for (unsigned nibble = 0; nibble < 16; ++nibble) {
      if (chosen.low[j] >> nibble & 1) low_[j][nibble] |= static_cast<uint8_t>(1u << best);
      if (chosen.high[j] >> nibble & 1) high_[j][nibble] |= static_cast<uint8_t>(1u << best);
    }
  }
  const auto bit = static_cast<uint8_t>(1u << (best_byte % 8));
  for (size_t j = 0; j < kWindowBytes; ++j) {
    const size_t at = byte_offsets_[best_byte] + j;
    auto& table = bytes_[best_byte / 8][j];
    if (at < start.size()) {
      table[static_cast<uint8_t>(start[at])] |= bit;
      either_bytes_[j][static_cast<uint8_t>(start[at])] |= bit;
    } else {
      for (size_t byte = 0; byte < 256; ++byte) {
        table[byte] |= bit;
        either_bytes_[j][byte] |= bit;
      }
    }
  }
  return true;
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
  switch (kernel_) {
    case Kernel::kAvx512:
      return nextAvx512(text, pos, size);
    case Kernel::kAvx2:
      return nextAvx2(text, pos, size);
    case Kernel::kPlain:
      break;
  }
  return nextScalar(text, pos, size);
}

size_t StartFilter::firstStart(const uint8_t* text, size_t from, size_t at, const uint64_t* lanes,
                               size_t size) const {
  // A window passed by a bucket stands for a start that bucket's offset
  // before it.
  size_t found = size;
  for (size_t k = 0; k < kBuckets; ++k) {
    const size_t offset = offsets_[k];
    for (uint64_t passed = lanes[k]; passed != 0; passed &= passed - 1) {
      const size_t window = at + static_cast<size_t>(std::countr_zero(passed));
      if (window < from + offset) continue;
      const size_t start = window - offset;
      if (start >= found) break;
      if (pairMayStart(text + start) && prefixMayStart(text + start)) {
        found = start;
        break;
      }
    }
  }
  return found;
}

size_t StartFilter::firstStartOfWindows(const uint8_t* text, size_t from, size_t at, uint64_t windows,
                                        const uint8_t* first_set, const uint8_t* second_set,
                                        size_t size) const {
  size_t found = size;
  for (; windows != 0; windows &= windows - 1) {
    const size_t window = at + static_cast<size_t>(std::countr_zero(windows));
    // Every start a later window stands for lies at or after this one's.
    if (found != size && window >= found + max_offset_) break;
    const size_t lane = window - at;
    unsigned buckets = first_set[lane] | unsigned{second_set[lane]} << 8;
    for (; buckets != 0; buckets &= buckets - 1) {
      const size_t offset = byte_offsets_[static_cast<size_t>(std::countr_zero(buckets))];
      if (window < from + offset) continue;
      const size_t start = window - offset;
      if (start < found && pairMayStart(text + start) && prefixMayStart(text + start)) {
        found = start;
      }
    }
  }
  return found;
}

size_t StartFilter::earliestFrom(const uint8_t* text, size_t from, size_t at) const {
  // A start more than max_offset_ before `at` had its window before this one
  // and would have been found there.
  for (size_t start = windowsFrom(from, at); start < at; ++start) {
    if (pairMayStart(text + start) && prefixMayStart(text + start)) return start;
  }
  return at;
}

size_t StartFilter::windowsFrom(size_t from, size_t at) const {
  return std::max(from, at >= max_offset_ ? at - max_offset_ : size_t{0});
}

size_t StartFilter::nextScalar(const uint8_t* text, size_t pos, size_t size) const {
  for (; pos + 1 < size; ++pos) {
    if (!pairMayStart(text + pos)) continue;
    if (pos + kPrefixBytes > size || prefixMayStart(text + pos)) return pos;
  }
  // The last byte: whether anything can begin with it.
  if (pos + 1 == size && lengths_[text[pos]] == 0) ++pos;
  return std::min(pos, size);
}

#if VELMORA_START_FILTER_AVX2

__attribute__((target("avx2"))) size_t StartFilter::nextAvx2(const uint8_t* text, size_t pos,
                                                             size_t size) const {
  __m256i low[kWindowBytes];
  __m256i high[kWindowBytes];
  for (size_t j = 0; j < kWindowBytes; ++j) {
    low[j] = _mm256_broadcastsi128_si256(
        _mm_loadu_si128(reinterpret_cast<const __m128i*>(low_[j].data())));
    high[j] = _mm256_broadcastsi128_si256(
        _mm_loadu_si128(reinterpret_cast<const __m128i*>(high_[j].data())));
  }
  const __m256i nibble = _mm256_set1_epi8(0x0F);
  const __m256i zero = _mm256_setzero_si256();

  // Each round judges the windows at the 32 positions from `at` on; the
  // last of them needs kPrefixBytes bytes for the last step.
  size_t at = pos;
  while (at + 32 + kPrefixBytes - 1 <= size) {
    __m256i buckets = _mm256_set1_epi8(-1);
    for (size_t j = 0; j < kWindowBytes; ++j) {
      const __m256i bytes = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(text + at + j));
      const __m256i lows = _mm256_shuffle_epi8(low[j], _mm256_and_si256(bytes, nibble));
      const __m256i highs =
          _mm256_shuffle_epi8(high[j], _mm256_and_si256(_mm256_srli_epi16(bytes, 4), nibble));
      buckets = _mm256_and_si256(buckets, _mm256_and_si256(lows, highs));
    }
    auto hits = ~static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(buckets, zero)));
    if (hits != 0) {
      std::array<uint64_t, kBuckets> lanes;
      for (size_t k = 0; k < kBuckets; ++k) {
        const __m256i bit = _mm256_set1_epi8(static_cast<char>(1u << k));
        lanes[k] = static_cast<uint32_t>(
            _mm256_movemask_epi8(_mm256_cmpeq_epi8(_mm256_and_si256(buckets, bit), bit)));
      }
      const size_t found = firstStart(text, pos, at, lanes.data(), size);
      if (found != size) return earliestFrom(text, pos, found);
    }
    at += 32;
  }
  // Starts up to max_offset_ before `at` have their windows beyond it.
  return nextScalar(text, windowsFrom(pos, at), size);
}

namespace {

// One quarter of a 256-entry byte table.
__attribute__((target("avx512f,avx512bw,avx512vbmi"))) inline __m512i quarter(
    const std::array<uint8_t, 256>& table, size_t index) {
  return _mm512_loadu_si512(table.data() + 64 * index);
}

}  // namespace

__attribute__((target("avx512f,avx512bw,avx512vbmi"))) size_t StartFilter::nextAvx512(
    const uint8_t* text, size_t pos, size_t size) const {
  // The first pass of a round asks only whether either bucket of a pair
  // holds the window: half the table lookups, and it lets through few more
  // rounds than the full test, which then runs on those alone.
  __m512i either[kWindowBytes][2];
  for (size_t j = 0; j < kWindowBytes; ++j) {
    either[j][0] = _mm512_loadu_si512(either_bytes_[j].data());
    either[j][1] = _mm512_loadu_si512(either_bytes_[j].data() + 64);
  }
  // The full test reads its tables from memory, in four quarters per set of
  // buckets and position: the seven low bits of a byte pick the entry in a
  // 128-byte half, its top bit picks the half.

  // The last round is moved back to end where the text does, so that only
  // the few windows it cannot judge are left to the plain code.
  constexpr size_t kRound = 64 + kPrefixBytes - 1;
  // Where the round after the one at `round` lies; after the last, the
  // first window no round judged.
  const auto advance = [size](size_t round) {
    return round + 64 + kRound <= size || round + kRound == size ? round + 64 : size - kRound;
  };
  size_t at = pos;
  while (at + kRound <= size) {
    __m512i bytes[kWindowBytes];
    for (size_t j = 0; j < kWindowBytes; ++j) bytes[j] = _mm512_loadu_si512(text + at + j);
    __m512i buckets[2];
    // The first and last windows together hold every byte of the round.
    if (_mm512_movepi8_mask(_mm512_or_si512(bytes[0], bytes[kWindowBytes - 1])) == 0) {
      // Plain ASCII, the usual case: the low halves alone.
      __m512i pair = _mm512_permutex2var_epi8(either[0][0], bytes[0], either[0][1]);
      for (size_t j = 1; j < kWindowBytes; ++j) {
        pair = _mm512_and_si512(pair, _mm512_permutex2var_epi8(either[j][0], bytes[j], either[j][1]));
      }
      if (_mm512_test_epi8_mask(pair, pair) == 0) {
        at = advance(at);
        continue;
      }
      for (size_t set = 0; set < 2; ++set) {
        buckets[set] = _mm512_set1_epi8(-1);
        for (size_t j = 0; j < kWindowBytes; ++j) {
          buckets[set] = _mm512_and_si512(
              buckets[set],
              _mm512_permutex2var_epi8(quarter(bytes_[set][j], 0), bytes[j], quarter(bytes_[set][j], 1)));
        }
      }
    } else {
      for (size_t set = 0; set < 2; ++set) {
        buckets[set] = _mm512_set1_epi8(-1);
        for (size_t j = 0; j < kWindowBytes; ++j) {
          const auto& table = bytes_[set][j];
          const __m512i low = _mm512_permutex2var_epi8(quarter(table, 0), bytes[j], quarter(table, 1));
          const __m512i high = _mm512_permutex2var_epi8(quarter(table, 2), bytes[j], quarter(table, 3));
          const __m512i both = _mm512_mask_blend_epi8(_mm512_movepi8_mask(bytes[j]), low, high);
          buckets[set] = _mm512_and_si512(buckets[set], both);
        }
      }
    }
    const __m512i passed = _mm512_or_si512(buckets[0], buckets[1]);
    if (_mm512_test_epi8_mask(passed, passed) != 0) {
      alignas(64) std::array<std::array<uint8_t, 64>, 2> passing;
      _mm512_store_si512(passing[0].data(), buckets[0]);
      _mm512_store_si512(passing[1].data(), buckets[1]);
      const size_t found = firstStartOfWindows(text, pos, at, _mm512_test_epi8_mask(passed, passed),
                                               passing[0].data(), passing[1].data(), size);
      if (found != size) return earliestFrom(text, pos, found);
    }
    at = advance(at);
  }
  return nextScalar(text, windowsFrom(pos, at), size);
}

#else

size_t StartFilter::nextAvx2(const uint8_t* text, size_t pos, size_t size) const {
  return nextScalar(text, pos, size);
}

size_t StartFilter::nextAvx512(const uint8_t* text, size_t pos, size_t size) const {
  return nextScalar(text, pos, size);
}

#endif

}  // namespace velmora
