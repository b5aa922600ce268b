#include "detect/name_tokens.h"

#include <array>
#include <bit>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace velmora::gazetteer {
namespace {

// other ASCII, and the bytes of longer sequences.
enum ByteClass : uint8_t { kSeparatorByte = 0, kWordByte = 1, kHighByte = 2 };

constexpr auto kByteClasses = [] {
  std::array<uint8_t, 256> t{};
  for (int c = 0; c < 256; ++c) {
    if (c >= 0x80) {
      t[c] = kHighByte;
    } else if ((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')) {
      t[c] = kWordByte;
    }
  }
  return t;
}();

inline uint8_t byteClass(char c) { return kByteClasses[static_cast<unsigned char>(c)]; }

#if defined(__SSE2__)
// Of 64 bytes, the ASCII letters and digits in `word`, and in `other` the
// bytes that may join or continue a word in ways plain ASCII does not:
// 0x80 and above, "-" and "'".
struct PlainBlock {
  uint64_t word = 0;
  uint64_t other = 0;
};

inline PlainBlock plainBlockAt(const char* p) {
  PlainBlock b;
  for (int k = 0; k < 4; ++k) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * k));
    // Bytes of 0x80 and above are negative and fall outside both ranges.
    const __m128i lower = _mm_or_si128(v, _mm_set1_epi8(0x20));
    const __m128i letter =
        _mm_and_si128(_mm_cmpgt_epi8(lower, _mm_set1_epi8('a' - 1)), _mm_cmplt_epi8(lower, _mm_set1_epi8('z' + 1)));
    const __m128i digit =
        _mm_and_si128(_mm_cmpgt_epi8(v, _mm_set1_epi8('0' - 1)), _mm_cmplt_epi8(v, _mm_set1_epi8('9' + 1)));
    const __m128i joiner = _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('-')), _mm_cmpeq_epi8(v, _mm_set1_epi8('\'')));
    const uint64_t word = static_cast<uint32_t>(_mm_movemask_epi8(_mm_or_si128(letter, digit)));
    const uint64_t other = static_cast<uint32_t>(_mm_movemask_epi8(_mm_or_si128(v, joiner)));
    b.word |= word << (16 * k);
    b.other |= other << (16 * k);
  }
  return b;
}

// Hands `emit` the words of plain ASCII from pos (outside a word) on, 64
// bytes at a time, up to the first byte that is not plain; returns where
// the byte-wise tokenizer goes on: that byte, or the start of a word that
// reaches it or the end. Whole blocks keep the work free of the branches
// per byte whose outcome depends on each word's length.
template <typename Emit>
size_t plainWords(const char* s, size_t pos, size_t n, size_t& stoppedAt, Emit&& emit) {
  bool inWord = false;
  size_t wordStart = 0;
  for (; pos + 64 <= n; pos += 64) {
    const PlainBlock b = plainBlockAt(s + pos);
    const uint64_t plain = b.other == 0 ? ~uint64_t{0} : (uint64_t{1} << std::countr_zero(b.other)) - 1;
    const uint64_t word = b.word & plain;
    const uint64_t before = word << 1 | (inWord ? 1 : 0);  // bit k: byte k - 1 is in a word
    uint64_t starts = word & ~before;
    uint64_t ends = ~word & before & plain;
    if (inWord && ends != 0) {
      emit(wordStart, pos + static_cast<size_t>(std::countr_zero(ends)));
      ends &= ends - 1;
      inWord = false;
    }
    for (; ends != 0; ends &= ends - 1, starts &= starts - 1) {
      emit(pos + static_cast<size_t>(std::countr_zero(starts)), pos + static_cast<size_t>(std::countr_zero(ends)));
    }
    if (starts != 0) {
      inWord = true;
      wordStart = pos + static_cast<size_t>(std::countr_zero(starts));
    }
    if (b.other != 0) {
      stoppedAt = pos + static_cast<size_t>(std::countr_zero(b.other));
      return inWord ? wordStart : stoppedAt;
    }
  }
  stoppedAt = pos;
  return inWord ? wordStart : pos;
}
#endif

}  // namespace

const JapaneseScriptPlaces& japaneseScriptPlaces() {
  static const JapaneseScriptPlaces places = [] {
    JapaneseScriptPlaces p;
    p.firstCharacters.assign(0x10000 / 64, 0);
    for (const LexiconEntry& e : placeLexicon()) {
      if ((e.flags & kFlagJapaneseScript) == 0) continue;
      const uint32_t cp = decodeAt(e.text, 0).first;
      p.byFirstCharacter.push_back({cp, static_cast<uint32_t>(p.entries.size())});
      p.entries.push_back(&e);
      if (cp < 0x10000) {
        p.firstCharacters[cp >> 6] |= uint64_t{1} << (cp & 63);
      } else {
        p.firstCharactersAbove.push_back(cp);
      }
    }
    std::sort(p.byFirstCharacter.begin(), p.byFirstCharacter.end());
    return p;
  }();
  return places;
}

void tokenize(std::string_view text, std::vector<Token>& tokens, std::vector<uint32_t>* capitalised,
              std::vector<uint32_t>* postalCodes, std::vector<uint32_t>* japaneseStarts) {
  const JapaneseScriptPlaces* japanese = japaneseStarts != nullptr ? &japaneseScriptPlaces() : nullptr;
  tokens.clear();
  tokens.reserve(text.size() / 6 + 16);
  const size_t n = text.size();
  const char* const s = text.data();
  const auto add = [&](size_t start, size_t end, uint32_t first) {
    const uint32_t index = static_cast<uint32_t>(tokens.size());
    tokens.push_back({static_cast<uint32_t>(start), static_cast<uint32_t>(end), 0});
    if (capitalised == nullptr) return;
    const size_t length = end - start;
    if (isCapital(first)) {
      capitalised->push_back(index);
    } else if (first == 'v' || first == 'z') {
      const std::string_view t(s + start, length);
      if (t == "von" || t == "zu") capitalised->push_back(index);
    } else if (length == 5 && first <= '9') {
      if (std::all_of(s + start, s + end, [](char c) { return c >= '0' && c <= '9'; })) postalCodes->push_back(index);
    }
  };
  size_t pos = 0;
  // The byte-wise loop is left for the block-wise one from here on: past
  // the byte that stopped the block-wise one last, or a block further when
  // it stopped almost at once (text where nearly every word is past ASCII).
  size_t plainFrom = 0;
  while (pos < n) {
#if defined(__SSE2__)
    if (pos >= plainFrom && n - pos >= 64) {
      const size_t from = pos;
      pos = plainWords(s, pos, n, plainFrom, [&](size_t start, size_t end) {
        add(start, end, static_cast<unsigned char>(s[start]));
      });
      plainFrom += plainFrom - from < 16 ? 64 : 1;
    }
#endif
    // Separators that are plain ASCII go by in a tight loop.
    while (pos < n && byteClass(s[pos]) == kSeparatorByte) ++pos;
    if (pos >= n) break;
    uint32_t first = static_cast<unsigned char>(s[pos]);
    const size_t start = pos;
    if (first >= 0xE2 && first <= 0xEF) {
      // Runs of whole three-byte characters, which are never word
      // characters from U+2000 on (Japanese text, punctuation), in a tight
      // loop.
      bool any = false;
      while (pos + 3 <= n) {
        const unsigned char lead = static_cast<unsigned char>(s[pos]);
        const unsigned char b1 = static_cast<unsigned char>(s[pos + 1]);
        const unsigned char b2 = static_cast<unsigned char>(s[pos + 2]);
        if (lead < 0xE2 || lead > 0xEF || (b1 & 0xC0) != 0x80 || (b2 & 0xC0) != 0x80) break;
        if (japanese != nullptr) {
          const uint32_t cp = (lead & 0x0Fu) << 12 | (b1 & 0x3Fu) << 6 | (b2 & 0x3Fu);
          if (japanese->beginsOne(cp)) japaneseStarts->push_back(static_cast<uint32_t>(pos));
        }
        pos += 3;
        any = true;
      }
      if (any) continue;
    }
    if (first >= 0x80) {
      const auto [cp, len] = decodeAt(text, pos);
      if (!isWordChar(cp)) {
        if (japanese != nullptr && japanese->beginsOne(cp)) japaneseStarts->push_back(static_cast<uint32_t>(pos));
        pos += len;
        continue;
      }
      first = cp;
      pos += len;
    } else {
      ++pos;
    }
    while (pos < n) {
      // Plain ASCII letters and digits, the bulk of a word, in a tight loop.
      while (pos < n && byteClass(s[pos]) == kWordByte) ++pos;
      if (pos >= n) break;
      const char c = s[pos];
      if (byteClass(c) == kHighByte) {
        const auto [next, nextLen] = decodeAt(text, pos);
        if (!isWordChar(next)) break;
        pos += nextLen;
        continue;
      }
      if ((c == '-' || c == '\'') && pos + 1 < n) {
        const auto [after, afterLen] = decodeAt(text, pos + 1);
        if (isWordChar(after)) {
          pos += 1 + afterLen;
          continue;
        }
      }
      break;
    }
    add(start, pos, first);
  }
}

}  // namespace velmora::gazetteer
