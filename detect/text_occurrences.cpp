#include "detect/text_occurrences.h"

#include <string.h>

#include <algorithm>
#include <bit>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace velmora {
namespace {

constexpr size_t kKeyBytes = kShortPrefixBytes;
constexpr size_t kLongKeyBytes = kLongPrefixBytes;
// A bucket per eight bytes of text, within these bounds.
constexpr size_t kMinBuckets = 8192;
constexpr size_t kMaxBuckets = size_t{1} << 22;

// Where a lexicon name can begin: an ASCII capital or a lead byte.
bool mayBeginName(unsigned char c) { return (c >= 'A' && c <= 'Z') || c >= 0xC0; }

// Of eight bytes, those that are an ASCII capital or 0xC0 and above, each
// marked by its top bit.
uint64_t mayBeginNames(uint64_t x) {
  constexpr uint64_t k01 = 0x0101010101010101ull;
  constexpr uint64_t k7F = 0x7F7F7F7F7F7F7F7Full;
  constexpr uint64_t k80 = 0x8080808080808080ull;
  const uint64_t high = x & (x << 1) & k80;
  // Bytes strictly between 0x40 and 0x5B, the usual test for bytes in a range.
  const uint64_t low = x & k7F;
  const uint64_t capital = (k01 * (127 + 0x5B) - low) & ~x & (low + k01 * (127 - 0x40)) & k80;
  return high | capital;
}

#if defined(__SSE2__)
// Of 64 bytes, bit k set where byte k is an ASCII capital or 0xC0 and above.
uint64_t mayBeginNames64(const char* p) {
  uint64_t marks = 0;
  for (int k = 0; k < 4; ++k) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * k));
    // As signed bytes, 0xC0 and above are -64 to -1.
    const __m128i lead = _mm_cmpgt_epi8(v, _mm_set1_epi8(static_cast<char>(0xBF)));
    const __m128i capital =
        _mm_and_si128(_mm_cmpgt_epi8(v, _mm_set1_epi8('A' - 1)), _mm_cmplt_epi8(v, _mm_set1_epi8('Z' + 1)));
    const uint64_t m = static_cast<uint32_t>(_mm_movemask_epi8(_mm_or_si128(capital, _mm_and_si128(lead, _mm_cmplt_epi8(v, _mm_setzero_si128())))));
    marks |= m << (16 * k);
  }
  return marks;
}
#endif

size_t findBytes(std::string_view text, std::string_view needle, size_t from) {
  if (from > text.size()) return std::string_view::npos;
  const void* hit = memmem(text.data() + from, text.size() - from, needle.data(), needle.size());
  return hit ? static_cast<size_t>(static_cast<const char*>(hit) - text.data()) : std::string_view::npos;
}

}  // namespace

void TextOccurrences::index(std::string_view text) {
  text_ = text;
  std::fill(answeredByNumber_.begin(), answeredByNumber_.end(), int8_t{-1});
  const size_t buckets = std::bit_ceil(std::clamp(text.size() / 8, kMinBuckets, kMaxBuckets));
  shift_ = 64 - std::countr_zero(buckets);
  // Each bucket is a list through `next`, from its last position back to
  // its first: one pass over the text builds them all.
  for (Buckets* b : {&short_, &long_}) {
    b->head.assign(buckets, kNone);
    b->length.assign(buckets, 0);
    b->next.clear();
  }
  positions_.clear();
  // Positions too close to the end for a key begin no bucketed needle.
  const size_t last = text.size() >= kKeyBytes ? text.size() - kKeyBytes + 1 : 0;
  const auto link = [&](Buckets& b, size_t bucket) {
    uint32_t& head = b.head[bucket];
    ++b.length[bucket];
    b.next.push_back(head);
    head = static_cast<uint32_t>(positions_.size());
  };
  const auto add = [&](size_t p) {
    link(short_, prefixHash(text.data() + p, kKeyBytes, shift_));
    if (p + kLongKeyBytes <= text.size()) {
      link(long_, prefixHash(text.data() + p, kLongKeyBytes, shift_));
    } else {
      long_.next.push_back(kNone);
    }
    positions_.push_back(static_cast<uint32_t>(p));
  };
  size_t p = 0;
#if defined(__SSE2__)
  // Sixty-four bytes at a time: one mask per block, so the loop over the
  // marked bytes ends unforeseeably once per block rather than once per
  // eight bytes.
  for (; p + 64 <= last; p += 64) {
    for (uint64_t marks = mayBeginNames64(text.data() + p); marks != 0; marks &= marks - 1) {
      add(p + static_cast<size_t>(std::countr_zero(marks)));
    }
  }
#endif
  if constexpr (std::endian::native == std::endian::little) {
    // Eight bytes at a time, visiting only the marked ones.
    for (; p + 8 <= last; p += 8) {
      uint64_t chunk;
      memcpy(&chunk, text.data() + p, 8);
      for (uint64_t marks = mayBeginNames(chunk); marks != 0; marks &= marks - 1) {
        add(p + static_cast<size_t>(std::countr_zero(marks) >> 3));
      }
    }
  }
  for (; p < last; ++p) {
    if (mayBeginName(static_cast<unsigned char>(text[p]))) add(p);
  }
}

bool TextOccurrences::bucketed(std::string_view needle) const {
  return needle.size() >= kKeyBytes && mayBeginName(static_cast<unsigned char>(needle[0]));
}

const TextOccurrences::Buckets& TextOccurrences::bucketsFor(std::string_view needle) const {
  return needle.size() >= kLongKeyBytes ? long_ : short_;
}

size_t TextOccurrences::bucketOf(std::string_view needle) const {
  return prefixHash(needle.data(), needle.size() >= kLongKeyBytes ? kLongKeyBytes : kKeyBytes, shift_);
}

bool TextOccurrences::answersQuickly(std::string_view needle) const {
  return bucketed(needle) && (positions_.empty() || bucketsFor(needle).length[bucketOf(needle)] <= kMaxQuickWalk);
}

bool TextOccurrences::holdsAt(size_t p, std::string_view needle) const {
  return p + needle.size() <= text_.size() && sameBytes(text_.data() + p, needle.data(), needle.size());
}

bool TextOccurrences::contains(std::string_view needle) const { return needle.empty() || occurs(needle); }

bool TextOccurrences::containsNumbered(size_t number, std::string_view needle) const {
  if (number >= answeredByNumber_.size()) {
    answeredByNumber_.resize(std::max(number + 1, answeredByNumber_.size() * 2), -1);
  }
  int8_t& known = answeredByNumber_[number];
  if (known < 0) known = occurs(needle) ? 1 : 0;
  return known != 0;
}

bool TextOccurrences::occurs(std::string_view needle) const {
  if (!bucketed(needle)) return needle.empty() || findBytes(text_, needle, 0) != std::string_view::npos;
  if (positions_.empty()) return false;
  const Buckets& b = bucketsFor(needle);
  for (uint32_t k = b.head[bucketOf(needle)]; k != kNone; k = b.next[k]) {
    if (holdsAt(positions_[k], needle)) return true;
  }
  return false;
}

void TextOccurrences::findAll(std::string_view needle, std::vector<size_t>& out) const {
  if (needle.empty()) return;
  if (!bucketed(needle)) {
    for (size_t p = findBytes(text_, needle, 0); p != std::string_view::npos;
         p = findBytes(text_, needle, p + needle.size())) {
      out.push_back(p);
    }
    return;
  }
  // The bucket lists its positions from the last back; the matches are
  // turned round, then those overlapping the one before are dropped.
  if (positions_.empty()) return;
  const size_t first = out.size();
  const Buckets& b = bucketsFor(needle);
  for (uint32_t k = b.head[bucketOf(needle)]; k != kNone; k = b.next[k]) {
    if (holdsAt(positions_[k], needle)) out.push_back(positions_[k]);
  }
  std::reverse(out.begin() + static_cast<ptrdiff_t>(first), out.end());
  size_t kept = first;
  size_t resumeAt = 0;
  for (size_t k = first; k < out.size(); ++k) {
    if (out[k] < resumeAt) continue;
    resumeAt = out[k] + needle.size();
    out[kept++] = out[k];
  }
  out.resize(kept);
}

}  // namespace velmora
