#pragma once

// Where a person's name stands as a word of its own, for the rewrite that
// replaces it and the guard that looks for it: never inside a longer word
// ("Anna" in "Annahme", "Anna Von" in "Anna Vondrak"), but between the
// words of an identifier ("Lebenslauf_Anna_Schmidt.pdf", "AnnaSchmidt",
// "schmidt1990"), and before a script written without spaces ("Tanakaさん").

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "detect/lexicon.h"
#include "detect/name_tokens.h"
#include "detect/person_marks.h"

namespace velmora {

inline bool isSmallLetter(uint32_t cp) {
  return (cp >= 'a' && cp <= 'z') || (cp >= 0xDF && cp <= 0xFF && cp != 0xF7) ||
         (cp >= 0x100 && cp <= 0x17F && cp % 2 == 1);
}

// A letter of the scripts names are written in here. Digits are none: a
// name glued to a number ("Schmidt1990") is still a name.
inline bool isNameLetter(uint32_t cp) { return gazetteer::isWordChar(cp) && (cp < '0' || cp > '9'); }

// Whether a name whose first code point is `first` may begin after the
// code point `before` (0 at the start of a text): after no letter, or
// where camel case begins a word with a capital.
inline bool nameBeginsAfter(uint32_t before, uint32_t first) {
  return !isNameLetter(before) || (isSmallLetter(before) && gazetteer::isCapital(first));
}

// Whether a name whose last code point is `last` may end before `after`.
inline bool nameEndsBefore(uint32_t last, uint32_t after) {
  return !isNameLetter(after) || (isSmallLetter(last) && gazetteer::isCapital(after));
}

// The character the two bytes before a position show: an ASCII one, one
// of two bytes, or 0x3000 for the end of one of three or four bytes, none
// of them a letter of the scripts names are written in here (Japanese,
// punctuation, symbols); 0xC0, a letter, for bytes that make none. Two
// bytes are all a scan of a text in pieces keeps of what went before.
inline uint32_t characterBefore(uint8_t twoBack, uint8_t oneBack) {
  if (oneBack < 0x80) return oneBack;
  if ((oneBack & 0xC0) != 0x80) return 0xC0;
  if (twoBack >= 0xC2 && twoBack <= 0xDF) return static_cast<uint32_t>(twoBack & 0x1F) << 6 | (oneBack & 0x3F);
  if ((twoBack & 0xC0) == 0x80 || twoBack >= 0xE0) return 0x3000;
  return 0xC0;
}

// The first and the last character of a name as its own bytes show them.
inline uint32_t firstCharacter(std::string_view name) { return gazetteer::decodeAt(name, 0).first; }
inline uint32_t lastCharacter(std::string_view name) {
  if (name.empty()) return 0;
  size_t q = name.size() - 1;
  for (int k = 0; k < 3 && q > 0 && (static_cast<unsigned char>(name[q]) & 0xC0) == 0x80; ++k) --q;
  if ((static_cast<unsigned char>(name[q]) & 0xC0) == 0x80) return 0xC0;
  return gazetteer::decodeAt(name.substr(q), 0).first;
}

// Whether [start, end) of a whole text stands as a name: at word edges on
// both sides, or before a genitive "s" that ends the word ("Schmidts";
// "Schmidt's" and "Schmidt’s" end at the apostrophe).
inline bool standsAsName(std::string_view text, size_t start, size_t end) {
  if (start >= end || end > text.size()) return false;
  const std::string_view name = text.substr(start, end - start);
  const auto byteAt = [&](size_t back) {
    return start >= back ? static_cast<uint8_t>(text[start - back]) : uint8_t{0};
  };
  if (!nameBeginsAfter(characterBefore(byteAt(2), byteAt(1)), firstCharacter(name))) return false;
  const auto endsAt = [&](size_t at, uint32_t last) {
    return at >= text.size() || nameEndsBefore(last, gazetteer::decodeAt(text, at).first);
  };
  if (endsAt(end, lastCharacter(name))) return true;
  return (text[end] == 's' || text[end] == 'S') && endsAt(end + 1, 's');
}

// Whether a whole-word match at `start` begins a line or a sentence: only
// spaces back to the text's start, a line break, or a full stop, question
// or exclamation mark. Where the bytes before were dropped it does not.
inline bool beginsSentence(std::string_view held, size_t start, uint8_t previous) {
  size_t p = start;
  while (p > 0 && (held[p - 1] == ' ' || held[p - 1] == '\t')) --p;
  if (p == 0 && previous == 0) return true;
  const char before = p > 0 ? held[p - 1] : static_cast<char>(previous);
  if (before == '\n' || before == '\r') return true;
  return p < start && (before == '.' || before == '!' || before == '?');
}

// A lone given name that is also an ordinary word ("Will", "Mark", "Line"),
// written with a capital first where a sentence begins and followed by a
// word in small letters or a number ("Will you", "Mark the rows", "Line 40"):
// that is the word, which the rewrite leaves and the guard lets pass. A
// surname after it makes the longer match; a comma after it ("Mark,
// please"), a surname alone ("Weber met"), what people do ("Will said") or
// another name of a list ("Carol and Chad") is the person.
inline bool ordinaryWordAtSentenceStart(std::string_view held, size_t start, std::string_view from, uint8_t previous) {
  const size_t end = start + from.size();
  if (end + 1 >= held.size() || held[end] != ' ' || from.find(' ') != std::string_view::npos) return false;
  const uint32_t next = gazetteer::decodeAt(held, end + 1).first;
  if (!isSmallLetter(next) && (next < '0' || next > '9')) return false;
  return beginsSentence(held, start, previous) && isAlsoOrdinaryGivenName(from) &&
         !gazetteer::personShownAfter(held, end);
}

}  // namespace velmora
