#include "detect/gazetteer_detector.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdio>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "detect/anchor.h"
#include "detect/cancel_state.h"
#include "detect/fresh_pages.h"
#include "detect/lexicon.h"
#include "detect/realistic_surrogate.h"
#include "detect/surrogate.h"
#include "detect/text_numbers.h"
#include "detect/text_occurrences.h"

namespace velmora {
namespace {

bool isWordChar(uint32_t cp) {
  if (cp < 0x80) return (cp >= '0' && cp <= '9') || (cp >= 'A' && cp <= 'Z') || (cp >= 'a' && cp <= 'z');
  return (cp >= 0xC0 && cp <= 0x24F && cp != 0xD7 && cp != 0xF7) || (cp >= 0x1E00 && cp <= 0x1EFF);
}

bool isCapital(uint32_t cp) {
  return (cp >= 'A' && cp <= 'Z') || (cp >= 0xC0 && cp <= 0xDE && cp != 0xD7) ||
         (cp >= 0x100 && cp <= 0x17F && cp % 2 == 0);
}

bool isJapaneseIdeograph(uint32_t cp) {
  return cp == 0x3005 || cp == 0x3007 || (cp >= 0x3400 && cp <= 0x4DBF) || (cp >= 0x4E00 && cp <= 0x9FFF) ||
         (cp >= 0xF900 && cp <= 0xFAFF) || (cp >= 0x20000 && cp <= 0x2FA1F);
}

// Byte classes of the tokenizer's fast paths: ASCII letters and digits,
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

// decodeUtf8At, inline for the tokenizer's hot loop.
inline std::pair<uint32_t, size_t> decodeAt(std::string_view text, size_t pos) {
  if (pos >= text.size()) return {0, 0};
  const unsigned char lead = static_cast<unsigned char>(text[pos]);
  if (lead < 0x80) return {lead, 1};
  size_t len;
  uint32_t cp;
  if ((lead & 0xE0) == 0xC0) {
    len = 2;
    cp = lead & 0x1F;
  } else if ((lead & 0xF0) == 0xE0) {
    len = 3;
    cp = lead & 0x0F;
  } else if ((lead & 0xF8) == 0xF0) {
    len = 4;
    cp = lead & 0x07;
  } else {
    return {lead, 1};
  }
  if (pos + len > text.size()) return {lead, 1};
  for (size_t k = 1; k < len; ++k) {
    const unsigned char c = static_cast<unsigned char>(text[pos + k]);
    if ((c & 0xC0) != 0x80) return {lead, 1};
    cp = (cp << 6) | (c & 0x3F);
  }
  return {cp, len};
}

// The code point that ends at byte p (p > 0).
uint32_t codePointBefore(std::string_view text, size_t p) {
  size_t q = p - 1;
  for (int k = 0; k < 3 && q > 0 && (static_cast<unsigned char>(text[q]) & 0xC0) == 0x80; ++k) --q;
  return decodeAt(text, q).first;
}

bool wordCharAt(std::string_view text, size_t p) {
  const auto [cp, len] = decodeAt(text, p);
  return len > 0 && isWordChar(cp);
}

// The honorifics before a name by their first byte, and the pairs of bytes
// they and "Herrn" begin with; every one has at least two bytes.
struct HonorificTable {
  std::array<std::vector<std::string_view>, 256> byFirstByte;
  std::array<uint64_t, 65536 / 64> firstTwoBytes{};

  HonorificTable() {
    for (const Honorific& h : honorificList()) {
      if (h.afterName) continue;
      byFirstByte[static_cast<unsigned char>(h.text[0])].push_back(h.text);
      markPair(h.text);
    }
    markPair("Herrn");
  }

  void markPair(std::string_view t) {
    const uint32_t pair = static_cast<unsigned char>(t[0]) << 8 | static_cast<unsigned char>(t[1]);
    firstTwoBytes[pair >> 6] |= uint64_t{1} << (pair & 63);
  }

  // False when no honorific can begin with these two bytes.
  bool mayBegin(char a, char b) const {
    const uint32_t pair = static_cast<unsigned char>(a) << 8 | static_cast<unsigned char>(b);
    return (firstTwoBytes[pair >> 6] >> (pair & 63) & 1) != 0;
  }
};

const HonorificTable& honorificTable() {
  static const HonorificTable table;
  return table;
}

// honorificLengthAt, inline for the scan over capitalised words: nearly
// every word is turned away by its first two bytes.
inline size_t honorificAt(std::string_view text, size_t pos) {
  if (pos + 1 >= text.size()) return 0;
  const HonorificTable& table = honorificTable();
  if (!table.mayBegin(text[pos], text[pos + 1])) return 0;
  const std::string_view rest = text.substr(pos);
  size_t best = 0;
  for (const std::string_view h : table.byFirstByte[static_cast<unsigned char>(text[pos])]) {
    if (h.size() <= best || h.size() > rest.size() || h[1] != rest[1] || rest.compare(0, h.size(), h) != 0) continue;
    if (h.back() != '.' && wordCharAt(text, pos + h.size())) continue;
    best = h.size();
  }
  if (best <= 4 && rest.starts_with("Herrn") && !wordCharAt(text, pos + 5)) best = 5;
  if (best != 0 && pos > 0 && isWordChar(codePointBefore(text, pos))) return 0;
  return best;
}

// Positions fit 32 bits: detect leaves longer texts to the user values.
struct Token {
  uint32_t start;
  uint32_t end;
  uint32_t lookup;  // 1 + index into the lookups, 0 = no phrase at all
};

// The places written in Japanese script, and the first characters they
// begin with (all of them outside the word characters).
struct JapaneseScriptPlaces {
  std::vector<const LexiconEntry*> entries;
  // Indexes into entries by their first code point, ascending within one.
  std::vector<std::pair<uint32_t, uint32_t>> byFirstCharacter;
  std::vector<uint64_t> firstCharacters;  // bit set over the code points below 0x10000
  std::vector<uint32_t> firstCharactersAbove;  // the rest

  bool beginsOne(uint32_t cp) const {
    if (cp < 0x10000) return (firstCharacters[cp >> 6] >> (cp & 63) & 1) != 0;
    return std::find(firstCharactersAbove.begin(), firstCharactersAbove.end(), cp) != firstCharactersAbove.end();
  }
};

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

// Fills `tokens` (emptied first) with the words of the text. `capitalised`
// receives, in order, the tokens whose first code point is a capital and the
// particles "von" and "zu"; `postalCodes` those of five ASCII digits;
// `japaneseStarts` the positions of the characters outside words that a
// place in Japanese script begins with.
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

TextNumbers setOf(std::span<const std::string_view> list) {
  TextNumbers set(list.size());
  for (const std::string_view w : list) set.add(w);
  return set;
}

const TextNumbers& roleWords() {
  static const TextNumbers set = setOf(roleWordList());
  return set;
}

const TextNumbers& prepositions() {
  static const TextNumbers set = setOf(prepositionList());
  return set;
}

// The lexicon entries a capitalised word can begin, found by one hash
// lookup of the word instead of bisections of every lexicon.
class PhraseIndex {
 public:
  struct Phrase {
    const LexiconEntry* entry;
    uint8_t lexicon;  // 0 given names, 1 surnames, 2 places
    uint8_t tokens;   // 2 or 3
  };
  struct FirstWord {
    // Bit k: lexicon k has an entry whose first word this is ("Jean-Luc",
    // "St" of "St. Louis"): only such lexicons are searched for phrases.
    uint8_t lexicons = 0;
    const LexiconEntry* single[3] = {nullptr, nullptr, nullptr};  // entry equal to the word
    uint32_t phrasesBegin = 0;  // entries of two or three tokens beginning with the word
    uint32_t phrasesEnd = 0;
  };

  PhraseIndex() {
    const std::span<const LexiconEntry> lexicons[] = {givenNameLexicon(), surnameLexicon(), placeLexicon()};
    std::vector<std::vector<Phrase>> phrasesOf;
    const auto recordFor = [&](std::string_view word) -> FirstWord& {
      const uint32_t k = words_.add(word);
      if (k == records_.size()) {
        records_.emplace_back();
        phrasesOf.emplace_back();
      }
      return records_[k];
    };
    std::vector<Token> tokens;
    for (uint8_t k = 0; k < 3; ++k) {
      for (const LexiconEntry& e : lexicons[k]) {
        // The first word as far as letters, digits, "-" and "'" reach.
        std::string_view first = e.text;
        for (size_t p = 0; p < first.size();) {
          const auto [cp, len] = decodeAt(first, p);
          if (!isWordChar(cp) && cp != '-' && cp != '\'') {
            first = first.substr(0, p);
            break;
          }
          p += len;
        }
        recordFor(first).lexicons |= static_cast<uint8_t>(1u << k);
        // Only an entry that is a run of whole tokens can equal a phrase.
        tokenize(e.text, tokens, nullptr, nullptr, nullptr);
        if (tokens.empty() || tokens.size() > 3 || tokens.front().start != 0 || tokens.back().end != e.text.size()) {
          continue;
        }
        FirstWord& r = recordFor(e.text.substr(0, tokens.front().end));
        if (tokens.size() == 1) {
          if (r.single[k] == nullptr) r.single[k] = &e;
        } else {
          phrasesOf[words_.find(e.text.substr(0, tokens.front().end))].push_back(
              {&e, k, static_cast<uint8_t>(tokens.size())});
        }
      }
    }
    for (uint32_t i = 0; i < words_.size(); ++i) {
      const uint32_t key = sketchOf(words_.text(i));
      sketch_[key >> 6] |= uint64_t{1} << (key & 63);
    }
    for (size_t i = 0; i < records_.size(); ++i) {
      records_[i].phrasesBegin = static_cast<uint32_t>(phrases_.size());
      phrases_.insert(phrases_.end(), phrasesOf[i].begin(), phrasesOf[i].end());
      records_[i].phrasesEnd = static_cast<uint32_t>(phrases_.size());
    }
  }

  const FirstWord* find(std::string_view word) const {
    // Most capitalised words are no name: a bit per first byte, last byte
    // and length turns nearly all of them away before the hash.
    const uint32_t key = sketchOf(word);
    if ((sketch_[key >> 6] >> (key & 63) & 1) == 0) return nullptr;
    const uint32_t k = words_.find(word);
    return k == TextNumbers::kAbsent ? nullptr : &records_[k];
  }

  std::span<const Phrase> phrases(const FirstWord& r) const {
    return std::span<const Phrase>(phrases_).subspan(r.phrasesBegin, r.phrasesEnd - r.phrasesBegin);
  }

 private:
  static uint32_t sketchOf(std::string_view word) {
    if (word.empty()) return 0;
    const uint32_t first = static_cast<unsigned char>(word.front());
    const uint32_t last = static_cast<unsigned char>(word.back());
    return ((first * 0x9E3779B1u) ^ (last * 0x85EBCA77u) ^ (static_cast<uint32_t>(word.size()) * 0xC2B2AE3Du)) >> 16;
  }

  TextNumbers words_{8192};
  std::array<uint64_t, 65536 / 64> sketch_{};
  std::vector<FirstWord> records_;
  std::vector<Phrase> phrases_;
};

const PhraseIndex& phraseIndex() {
  static const PhraseIndex index;
  return index;
}

// The longest phrase of each lexicon that starts at a token, with what the
// rules ask about the token after it: the rules walk these in order rather
// than the tokens.
struct Lookup {
  uint32_t token = 0;
  // Positions in the lexicons (each far below 65535 entries), plus one;
  // 0 = none. Small records keep the rules' passes in the cache.
  uint16_t given = 0;
  uint16_t surname = 0;
  uint16_t place = 0;
  uint8_t givenLen = 0;
  uint8_t surnameLen = 0;
  uint8_t placeLen = 0;
  bool smallGapAfter : 1 = false;  // a next token follows after at most two spaces
  bool capitalAfter : 1 = false;   // a next token begins with a capital
  bool japaneseHonorificAfter : 1 = false;  // さん, 先生, ... follow at once
  bool covered : 1 = false;  // the token is part of a find already
};

struct GazetteerMatch {
  size_t start;
  size_t end;
  const char* type;
  SurrogateKind kind;
  uint8_t languages;
  bool positional;
};

// The working lists of a detection. A long text's lists run to megabytes;
// the worker keeps one set and reuses it, so a detection does not fault in
// fresh pages every time.
struct ScanLists {
  std::vector<Token> tokens;
  std::vector<uint32_t> capitalised;
  std::vector<Lookup> lookups;
  std::vector<uint32_t> postalCodes;
  std::vector<std::pair<uint32_t, uint32_t>> honorifics;
  std::vector<GazetteerMatch> matches;
  std::vector<uint32_t> nameOf;  // per match: its name, or kAbsent when it is no find
  std::vector<uint32_t> japaneseStarts;
};

// The most tokens whose lists a detection leaves allocated for the next one.
constexpr size_t kKeptTokens = size_t{1} << 19;
// Names between two looks at the request's cancellation.
constexpr size_t kCancelCheckInterval = 1024;
// Given names a full name may hold between its first and its surname.
constexpr int kMiddleNames = 2;

class Scan {
 public:
  Scan(std::string_view text, ScanLists& lists)
      : text_(text),
        tokens_(lists.tokens),
        lookups_(lists.lookups),
        postalCodes_(lists.postalCodes),
        honorifics_(lists.honorifics),
        matches_(lists.matches),
        japaneseStarts_(lists.japaneseStarts) {
    std::vector<uint32_t>& capitalised = lists.capitalised;
    capitalised.clear();
    postalCodes_.clear();
    lookups_.clear();
    honorifics_.clear();
    matches_.clear();
    japaneseStarts_.clear();
    tokenize(text, tokens_, &capitalised, &postalCodes_, &japaneseStarts_);
    const PhraseIndex& index = phraseIndex();
    for (const uint32_t i : capitalised) {
      // Every rule starts at a token with a phrase or at an honorific, and
      // honorifics begin with capitals; the rules walk only these tokens.
      if (const size_t h = honorificAt(text, tokens_[i].start); h != 0) {
        honorifics_.push_back({i, static_cast<uint32_t>(h)});
      }
      const PhraseIndex::FirstWord* first = index.find(tokenText(i));
      if (first == nullptr) continue;
      Lookup l;
      uint16_t* entries[] = {&l.given, &l.surname, &l.place};
      uint8_t* lengths[] = {&l.givenLen, &l.surnameLen, &l.placeLen};
      for (uint8_t k = 0; k < 3; ++k) {
        if ((first->lexicons & (1u << k)) == 0) continue;
        // The longest phrase wins: three tokens, then two, then the word.
        for (size_t v = std::min<size_t>(3, tokens_.size() - i); v >= 2 && *lengths[k] == 0; --v) {
          const std::string_view phrase = text.substr(tokens_[i].start, tokens_[i + v - 1].end - tokens_[i].start);
          for (const PhraseIndex::Phrase& p : index.phrases(*first)) {
            if (p.lexicon == k && p.tokens == v && sameText(p.entry->text, phrase)) {
              *entries[k] = static_cast<uint16_t>(p.entry - lexicons_[k] + 1);
              *lengths[k] = static_cast<uint8_t>(v);
              break;
            }
          }
        }
        if (*lengths[k] == 0 && first->single[k] != nullptr) {
          *entries[k] = static_cast<uint16_t>(first->single[k] - lexicons_[k] + 1);
          *lengths[k] = 1;
        }
      }
      if (l.given == 0 && l.surname == 0 && l.place == 0) continue;
      l.token = i;
      if (i + 1 < tokens_.size()) {
        l.smallGapAfter = smallGap(i, i + 1);
        l.capitalAfter = isCapital(decodeAt(text_, tokens_[i + 1].start).first);
      }
      l.japaneseHonorificAfter = japaneseHonorificAt(tokens_[i].end);
      lookups_.push_back(l);
      tokens_[i].lookup = static_cast<uint32_t>(lookups_.size());
    }
  }
  void findPersons() {
    fullNames();
    afterHonorifics();
    beforeJapaneseHonorifics();
    loneGivenNames();
  }

  void findPlaces() {
    latinCities();
    japaneseScriptCities();
  }

  const std::vector<GazetteerMatch>& matches() const { return matches_; }

 private:
  std::string_view tokenText(size_t i) const {
    return text_.substr(tokens_[i].start, tokens_[i].end - tokens_[i].start);
  }

  const LexiconEntry& given(const Lookup& l) const { return lexicons_[0][l.given - 1]; }
  const LexiconEntry& surname(const Lookup& l) const { return lexicons_[1][l.surname - 1]; }
  const LexiconEntry& place(const Lookup& l) const { return lexicons_[2][l.place - 1]; }

  const Lookup& lookup(size_t i) const {
    static const Lookup none;
    return tokens_[i].lookup == 0 ? none : lookups_[tokens_[i].lookup - 1];
  }

  // The lookup of the token right after that of lookups_[k], if it has one.
  const Lookup& nextLookup(size_t k) const {
    static const Lookup none;
    return k + 1 < lookups_.size() && lookups_[k + 1].token == lookups_[k].token + 1 ? lookups_[k + 1] : none;
  }

  // Whether one of the honorifics in Japanese script begins at byte p.
  bool japaneseHonorificAt(size_t p) const {
    const std::string_view after = text_.substr(p);
    // The six honorifics all begin with a byte of 0xE3 or above.
    if (after.empty() || static_cast<unsigned char>(after[0]) < 0xE3) return false;
    return std::any_of(honorificList().begin(), honorificList().end(), [&](const Honorific& h) {
      return h.afterName && static_cast<unsigned char>(h.text.front()) >= 0x80 && after.starts_with(h.text);
    });
  }

  // At most two spaces and nothing else between tokens a and b.
  bool smallGap(size_t a, size_t b) const {
    const size_t from = tokens_[a].end;
    const size_t to = tokens_[b].start;
    if (to - from > 2) return false;
    for (size_t p = from; p < to; ++p) {
      if (text_[p] != ' ') return false;
    }
    return true;
  }

  // The token that starts exactly at byte p, or npos; token `from` starts
  // at or before p, and the one sought lies a few tokens further at most.
  size_t tokenAt(size_t p, size_t from) const {
    size_t j = from;
    while (j < tokens_.size() && tokens_[j].start < p) ++j;
    return j < tokens_.size() && tokens_[j].start == p ? j : std::string_view::npos;
  }

  // Skips at most two spaces; npos when there are more.
  size_t skipSpaces(size_t p) const {
    size_t q = p;
    while (q < text_.size() && text_[q] == ' ') ++q;
    return q - p > 2 ? std::string_view::npos : q;
  }

  // The rules ask only about tokens with a lookup whether they are covered.
  void add(size_t first, size_t last, const char* type, SurrogateKind kind, uint8_t languages, bool positional) {
    matches_.push_back({tokens_[first].start, tokens_[last].end, type, kind, languages, positional});
    for (size_t k = first; k <= last; ++k) {
      if (tokens_[k].lookup != 0) lookups_[tokens_[k].lookup - 1].covered = true;
    }
  }

  void fullNames() {
    for (size_t k = 0; k < lookups_.size(); ++k) {
      const Lookup& g = lookups_[k];
      const size_t i = g.token;
      if (i + 1 >= tokens_.size()) break;
      if (g.covered || g.givenLen != 1 || !g.smallGapAfter) continue;
      // "Karl Heinz Weber", "Klaus Peter Wagner": further given names stand
      // between the first and the surname; a given name that is also a
      // surname ends the name only where no surname follows it.
      size_t last = k;
      for (int middle = 0; middle < kMiddleNames; ++middle) {
        const Lookup& m = nextLookup(last);
        if (m.givenLen != 1 || !m.smallGapAfter || nextLookup(last + 1).surnameLen == 0) break;
        ++last;
      }
      const Lookup& s = nextLookup(last);
      if (s.surnameLen == 0) continue;
      add(i, s.token + s.surnameLen - 1, "PERSON", SurrogateKind::FullName,
          given(g).languages & surname(s).languages, false);
    }
  }

  // The name after an honorific and any further honorifics or role words.
  void afterHonorifics() {
    const TextNumbers& roles = roleWords();
    for (const auto& [i, h] : honorifics_) {
      size_t pos = tokens_[i].start + h;
      size_t from = i;
      for (int element = 0; element < 6; ++element) {
        const size_t q = skipSpaces(pos);
        if (q == std::string_view::npos) break;
        if (const size_t more = honorificAt(text_, q); more != 0) {
          pos = q + more;
          continue;
        }
        const size_t j = tokenAt(q, from);
        if (j == std::string_view::npos || roles.find(tokenText(j)) == TextNumbers::kAbsent) break;
        from = j;
        pos = tokens_[j].end;
        if (pos < text_.size() && text_[pos] == '.') ++pos;
      }
      const size_t q = skipSpaces(pos);
      if (q == std::string_view::npos) continue;
      const size_t j = tokenAt(q, from);
      if (j == std::string_view::npos || roles.find(tokenText(j)) != TextNumbers::kAbsent ||
          honorificAt(text_, q) != 0) {
        continue;
      }
      if (!addLexiconName(j) && looksLikeUnknownSurname(j)) add(j, j, "PERSON", SurrogateKind::Surname, 0, false);
    }
  }

  // The surname (else the given name) the lexicon has at token j, as a
  // PERSON find; false when it has neither.
  bool addLexiconName(size_t j) {
    const Lookup& l = lookup(j);
    if (l.surnameLen > 0) {
      add(j, j + l.surnameLen - 1, "PERSON", SurrogateKind::Surname, surname(l).languages,
          (surname(l).flags & kFlagAmbiguous) != 0);
      return true;
    }
    if (l.givenLen > 0) {
      add(j, j + l.givenLen - 1, "PERSON", SurrogateKind::GivenName, given(l).languages,
          (given(l).flags & kFlagAmbiguous) != 0);
      return true;
    }
    return false;
  }

  // Capitalised, at least three code points, letters only.
  bool looksLikeUnknownSurname(size_t j) const {
    const std::string_view t = tokenText(j);
    size_t count = 0;
    for (size_t p = 0; p < t.size();) {
      const auto [cp, len] = decodeAt(t, p);
      if (count == 0 && !isCapital(cp)) return false;
      const bool letter = (cp < 0x80 && ((cp | 0x20) >= 'a' && (cp | 0x20) <= 'z')) || cp > 0xBF || cp == '-' ||
                          cp == '\'';
      if (!letter) return false;
      ++count;
      p += len;
    }
    return count >= 3;
  }

  void beforeJapaneseHonorifics() {
    for (const Lookup& l : lookups_) {
      if (!l.covered && l.japaneseHonorificAfter) addLexiconName(l.token);
    }
  }

  void loneGivenNames() {
    for (size_t k = 0; k < lookups_.size(); ++k) {
      const Lookup& l = lookups_[k];
      const size_t i = l.token;
      if (l.covered || l.givenLen != 1 || (given(l).flags & kFlagAmbiguous) != 0) continue;
      const std::string_view name = given(l).text;
      const size_t codePoints = static_cast<size_t>(std::count_if(
          name.begin(), name.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
      if (codePoints < 4) continue;
      // "Greta Xylophon": a capitalised word no lexicon knows makes the
      // given name part of something else.
      if (l.smallGapAfter) {
        const Lookup& next = nextLookup(k);
        if (next.givenLen == 0 && next.surnameLen == 0 && l.capitalAfter) continue;
      }
      add(i, i, "PERSON", SurrogateKind::GivenName, given(l).languages, false);
    }
  }

  bool nearPostalCode(size_t start, size_t end) const {
    // Postal codes are in text order: the first one that does not end more
    // than 24 bytes before the phrase is the only one that can be near it.
    const auto it = std::lower_bound(postalCodes_.begin(), postalCodes_.end(), start, [&](uint32_t p, size_t s) {
      return tokens_[p].end + 24 < s;
    });
    return it != postalCodes_.end() && tokens_[*it].start <= end + 24;
  }

  bool afterPreposition(size_t i) const {
    if (i == 0 || !smallGap(i - 1, i)) return false;
    const std::string_view word = tokenText(i - 1);
    if (prepositions().find(word) != TextNumbers::kAbsent) return true;
    // No preposition is longer than this.
    char lowered[16];
    if (word.size() > sizeof lowered) return false;
    for (size_t k = 0; k < word.size(); ++k) {
      const char c = word[k];
      lowered[k] = c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c;
    }
    return prepositions().find(std::string_view(lowered, word.size())) != TextNumbers::kAbsent;
  }

  void latinCities() {
    for (const Lookup& l : lookups_) {
      const size_t i = l.token;
      if (l.covered || l.placeLen == 0 || (place(l).flags & kFlagJapaneseScript) != 0) continue;
      const size_t last = i + l.placeLen - 1;
      const bool ambiguous = (place(l).flags & kFlagAmbiguous) != 0;
      if (!nearPostalCode(tokens_[i].start, tokens_[last].end) && (ambiguous || !afterPreposition(i))) continue;
      add(i, last, "CITY", SurrogateKind::City, place(l).languages, ambiguous);
    }
  }

  // Each Japanese-script city once, at its first occurrence that a particle
  // or place suffix follows and no other ideograph precedes.
  void japaneseScriptCities() {
    const JapaneseScriptPlaces& places = japaneseScriptPlaces();
    const std::vector<const LexiconEntry*>& entries = places.entries;
    std::vector<size_t> found(entries.size(), std::string_view::npos);
    size_t open = entries.size();
    // Only where the tokenizer saw the first character of one of them, and
    // only those that begin with it.
    for (size_t k = 0; k < japaneseStarts_.size() && open > 0; ++k) {
      const size_t p = japaneseStarts_[k];
      const uint32_t cp = decodeAt(text_, p).first;
      const auto same = std::equal_range(places.byFirstCharacter.begin(), places.byFirstCharacter.end(),
                                         std::pair<uint32_t, uint32_t>(cp, 0),
                                         [](const auto& a, const auto& b) { return a.first < b.first; });
      for (auto it = same.first; it != same.second; ++it) {
        const size_t e = it->second;
        const std::string_view name = entries[e]->text;
        if (found[e] != std::string_view::npos || p + name.size() > text_.size()) continue;
        // Most positions differ within the first character's bytes.
        if (name.size() >= 3 && (text_[p + 1] != name[1] || text_[p + 2] != name[2])) continue;
        if (text_.compare(p, name.size(), name) != 0) continue;
        const std::string_view after = text_.substr(p + name.size());
        const auto suffixes = japaneseSuffixList();
        if (std::none_of(suffixes.begin(), suffixes.end(), [&](std::string_view s) { return after.starts_with(s); })) {
          continue;
        }
        if (p > 0 && isJapaneseIdeograph(codePointBefore(text_, p))) continue;
        found[e] = p;
        --open;
      }
    }
    for (size_t e = 0; e < entries.size(); ++e) {
      if (found[e] == std::string_view::npos) continue;
      matches_.push_back({found[e], found[e] + entries[e]->text.size(), "CITY", SurrogateKind::JapaneseScriptCity,
                          entries[e]->languages, false});
    }
  }

  std::string_view text_;
  std::vector<Token>& tokens_;
  std::vector<Lookup>& lookups_;
  std::vector<uint32_t>& postalCodes_;
  std::vector<std::pair<uint32_t, uint32_t>>& honorifics_;  // token and honorific length
  std::vector<GazetteerMatch>& matches_;
  std::vector<uint32_t>& japaneseStarts_;
  const LexiconEntry* const lexicons_[3] = {givenNameLexicon().data(), surnameLexicon().data(),
                                            placeLexicon().data()};
};

}  // namespace

std::pair<uint32_t, size_t> decodeUtf8At(std::string_view text, size_t pos) { return decodeAt(text, pos); }

size_t honorificLengthAt(std::string_view text, size_t pos) { return honorificAt(text, pos); }

std::string gazetteerDescription() {
  char buf[128];
  std::snprintf(buf, sizeof buf, "on-device gazetteer (%zu given names, %zu surnames, %zu places)",
                givenNameLexicon().size(), surnameLexicon().size(), placeLexicon().size());
  return buf;
}

GazetteerDetector::GazetteerDetector(const SurrogateSecret& secret, bool persons, bool places)
    : Detector(secret), detectPersons(persons), detectPlaces(places) {}

GazetteerDetector::~GazetteerDetector() = default;

std::vector<DetectedEntity> GazetteerDetector::detect(std::string_view text, const Vault* vault) {
  std::vector<DetectedEntity> candidates = findUserValues(text);
  if (text.empty() || text.size() > UINT32_MAX) return anchorAndResolve(surrogateSecret(), text, candidates);

  thread_local ScanLists lists;
  Scan scan(text, lists);
  if (detectPersons) scan.findPersons();
  if (detectPlaces) scan.findPlaces();
  const std::vector<GazetteerMatch>& matches = scan.matches();

  // A long text names the same few people and places many times over: the
  // rules below are decided once per distinct text.
  TextNumbers names(64);
  std::vector<uint32_t>& nameOf = lists.nameOf;
  nameOf.resize(matches.size());
  for (size_t k = 0; k < matches.size(); ++k) {
    nameOf[k] = names.add(text.substr(matches[k].start, matches[k].end - matches[k].start));
  }
  // "Schmidt" after "Herr" adds nothing once "Hans Schmidt" was found.
  TextNumbers wordsOfLonger;
  for (uint32_t d = 0; d < names.size(); ++d) {
    const std::string_view t = names.text(d);
    if (t.find(' ') == std::string_view::npos) continue;
    for (size_t from = 0; from <= t.size();) {
      const size_t space = std::min(t.find(' ', from), t.size());
      wordsOfLonger.add(t.substr(from, space - from));
      from = space + 1;
    }
  }

  struct Name {
    bool emitted = false;
    bool wordOfLonger = false;
    size_t lastFind = 0;  // the match that takes the replacement over
    uint32_t replacement = TextNumbers::kAbsent;
  };
  std::vector<Name> state(names.size());
  for (uint32_t d = 0; d < names.size(); ++d) {
    state[d].wordOfLonger = wordsOfLonger.find(names.text(d)) != TextNumbers::kAbsent;
  }
  // Which matches become finds: a name meant everywhere once, one meant
  // where it stands at each place; a word of a longer name never. The rest
  // lose their name.
  size_t findCount = 0;
  for (size_t k = 0; k < matches.size(); ++k) {
    Name& name = state[nameOf[k]];
    if ((name.emitted && !matches[k].positional) || name.wordOfLonger) {
      nameOf[k] = TextNumbers::kAbsent;
      continue;
    }
    name.emitted = true;
    name.lastFind = k;
    ++findCount;
  }
  candidates.reserve(candidates.size() + findCount);
  faultInReserved(candidates);
  std::vector<std::string> replacements;
  replacements.reserve(names.size());
  faultInReserved(replacements);
  UsedSurrogates used;
  // A long text is indexed once for the many names the choices try and
  // the finds placed at every occurrence; the worker keeps the index's
  // memory for the next detection.
  thread_local TextOccurrences occurrences;
  const bool indexed = text.size() >= TextOccurrences::kWorthFrom && !matches.empty();
  if (indexed) occurrences.index(text);
  for (size_t k = 0; k < matches.size(); ++k) {
    if (k % kCancelCheckInterval == 0) throwIfCancelled();
    if (nameOf[k] == TextNumbers::kAbsent) continue;
    const GazetteerMatch& m = matches[k];
    Name& name = state[nameOf[k]];
    const std::string_view t = names.text(nameOf[k]);
    if (name.replacement == TextNumbers::kAbsent) {
      std::string replacement =
          pickFromPool(surrogateSecret(), m.kind, t, m.languages, vault, text, used, indexed ? &occurrences : nullptr);
      // A found name always leaves replaced: when no lexicon entry is
      // acceptable, the obviously fake form stands in.
      if (replacement.empty()) replacement = makeSurrogate(surrogateSecret(), m.type, t);
      name.replacement = static_cast<uint32_t>(replacements.size());
      used.add(replacement);
      replacements.push_back(std::move(replacement));
    }
    std::string& replacement = replacements[name.replacement];
    // Built where it lies, each member once: a long text's finds are
    // megabytes written afresh.
    DetectedEntity& find = candidates.emplace_back();
    find.text = t;
    find.type = m.type;
    find.start = m.start;
    find.end = m.end;
    find.surrogate = k == name.lastFind ? std::move(replacement) : std::string(replacement);
    find.source = "gazetteer";
    find.positional = m.positional;
  }
  std::vector<DetectedEntity> found =
      anchorAndResolve(surrogateSecret(), text, std::move(candidates), nullptr, indexed ? &occurrences : nullptr);
  // Past a few megabytes the lists are given back.
  if (lists.tokens.capacity() > kKeptTokens) {
    lists = ScanLists();
    occurrences = TextOccurrences();
  }
  return found;
}

}  // namespace velmora
