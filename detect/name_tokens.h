#pragma once

// The words of a text as the gazetteer reads names in it: code points,
// character classes and the tokenizer.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <utility>
#include <vector>

#include "detect/lexicon.h"

namespace velmora::gazetteer {

inline bool isWordChar(uint32_t cp) {
  if (cp < 0x80) return (cp >= '0' && cp <= '9') || (cp >= 'A' && cp <= 'Z') || (cp >= 'a' && cp <= 'z');
  return (cp >= 0xC0 && cp <= 0x24F && cp != 0xD7 && cp != 0xF7) || (cp >= 0x1E00 && cp <= 0x1EFF);
}

inline bool isCapital(uint32_t cp) {
  return (cp >= 'A' && cp <= 'Z') || (cp >= 0xC0 && cp <= 0xDE && cp != 0xD7) ||
         (cp >= 0x100 && cp <= 0x17F && cp % 2 == 0);
}

inline bool isJapaneseIdeograph(uint32_t cp) {
  return cp == 0x3005 || cp == 0x3007 || (cp >= 0x3400 && cp <= 0x4DBF) || (cp >= 0x4E00 && cp <= 0x9FFF) ||
         (cp >= 0xF900 && cp <= 0xFAFF) || (cp >= 0x20000 && cp <= 0x2FA1F);
}

// Byte classes of the tokenizer's fast paths: ASCII letters and digits,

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
inline uint32_t codePointBefore(std::string_view text, size_t p) {
  size_t q = p - 1;
  for (int k = 0; k < 3 && q > 0 && (static_cast<unsigned char>(text[q]) & 0xC0) == 0x80; ++k) --q;
  return decodeAt(text, q).first;
}

inline bool wordCharAt(std::string_view text, size_t p) {
  const auto [cp, len] = decodeAt(text, p);
  return len > 0 && isWordChar(cp);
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

const JapaneseScriptPlaces& japaneseScriptPlaces();

// Fills `tokens` (emptied first) with the words of the text. `capitalised`
// receives, in order, the tokens whose first code point is a capital and the
// particles "von" and "zu"; `postalCodes` those of five ASCII digits;
// `japaneseStarts` the positions of the characters outside words that a
// place in Japanese script begins with.
void tokenize(std::string_view text, std::vector<Token>& tokens, std::vector<uint32_t>* capitalised,
              std::vector<uint32_t>* postalCodes, std::vector<uint32_t>* japaneseStarts);

}  // namespace velmora::gazetteer
