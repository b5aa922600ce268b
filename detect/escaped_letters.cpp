/*
 * Reads HTML entities and git-style octal escapes as the letters they write, for names to be
 * looked for in what they spell. EscapedLetters builds the read text together with a byte-by-byte
 * map back into the original, so finds in the read text can be placed where they stand. Only
 * escapes that write a letter past ASCII that isWordChar accepts, or the apostrophe, are read; any
 * other escape stays as written. writtenWithEscapesOf goes the other way and writes a replacement
 * in the escape style its original uses.
 */
#include "detect/escaped_letters.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>

#include "detect/name_tokens.h"

namespace velmora {
namespace {

struct Entity {
  std::string_view name;
  uint32_t cp;
};

// The named entities of the letters names are written with, and the
// apostrophe, sorted by name.
constexpr Entity kEntities[] = {
    {"AElig", 0xC6},  {"Aacute", 0xC1}, {"Acirc", 0xC2},  {"Agrave", 0xC0}, {"Aring", 0xC5},  {"Atilde", 0xC3},
    {"Auml", 0xC4},   {"Ccedil", 0xC7}, {"ETH", 0xD0},    {"Eacute", 0xC9}, {"Ecirc", 0xCA},  {"Egrave", 0xC8},
    {"Euml", 0xCB},   {"Iacute", 0xCD}, {"Icirc", 0xCE},  {"Igrave", 0xCC}, {"Iuml", 0xCF},   {"Ntilde", 0xD1},
    {"OElig", 0x152}, {"Oacute", 0xD3}, {"Ocirc", 0xD4},  {"Ograve", 0xD2}, {"Oslash", 0xD8}, {"Otilde", 0xD5},
    {"Ouml", 0xD6},   {"Scaron", 0x160}, {"THORN", 0xDE}, {"Uacute", 0xDA}, {"Ucirc", 0xDB},  {"Ugrave", 0xD9},
    {"Uuml", 0xDC},   {"Yacute", 0xDD}, {"Yuml", 0x178},  {"Zcaron", 0x17D}, {"aacute", 0xE1}, {"acirc", 0xE2},
    {"aelig", 0xE6},  {"agrave", 0xE0}, {"apos", 0x27},   {"aring", 0xE5},  {"atilde", 0xE3}, {"auml", 0xE4},
    {"ccedil", 0xE7}, {"eacute", 0xE9}, {"ecirc", 0xEA},  {"egrave", 0xE8}, {"eth", 0xF0},    {"euml", 0xEB},
    {"iacute", 0xED}, {"icirc", 0xEE},  {"igrave", 0xEC}, {"iuml", 0xEF},   {"ntilde", 0xF1}, {"oacute", 0xF3},
    {"ocirc", 0xF4},  {"oelig", 0x153}, {"ograve", 0xF2}, {"oslash", 0xF8}, {"otilde", 0xF5}, {"ouml", 0xF6},
    {"scaron", 0x161}, {"szlig", 0xDF}, {"thorn", 0xFE},  {"uacute", 0xFA}, {"ucirc", 0xFB},  {"ugrave", 0xF9},
    {"uuml", 0xFC},   {"yacute", 0xFD}, {"yuml", 0xFF},   {"zcaron", 0x17E},
};

bool isOctal(char c) { return c >= '0' && c <= '7'; }

// Whether a letter of a name, or the apostrophe of one, is written so.
bool isNameCharacter(uint32_t cp) { return cp == '\'' || (cp >= 0x80 && gazetteer::isWordChar(cp)); }

// Encodes in one, two or three UTF-8 bytes: 0xFC gives 0xC0|3 = C3, then 0x80|0x3C = BC.
void appendCodePoint(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | cp >> 6));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xE0 | cp >> 12));
    out.push_back(static_cast<char>(0x80 | (cp >> 6 & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// The letter an entity at `at` writes ("&uuml;", "&#252;", "&#xFC;") and
// its length; (0, 0) for none.
std::pair<uint32_t, size_t> entityAt(std::string_view text, size_t at) {
  // The longest entity read here is "&#x17E;" or "&Oslash;".
  const size_t semicolon = text.substr(0, at + 9).find(';', at + 1);
  // The search window ends at byte at+8, just past the ';' of the longest entity, so a '&' with no
  // nearby ';' costs only a short scan.
  if (semicolon == std::string_view::npos) return {0, 0};
  const std::string_view body = text.substr(at + 1, semicolon - at - 1);
  uint32_t cp = 0;
  if (body.size() >= 2 && body[0] == '#') {
    const bool hex = body[1] == 'x' || body[1] == 'X';
    const std::string_view digits = body.substr(hex ? 2 : 1);
    // At most five digits keep cp far inside uint32_t, at most 99999 or 0xFFFFF.
    if (digits.empty() || digits.size() > 5) return {0, 0};
    for (const char c : digits) {
      const int d = c >= '0' && c <= '9'                 ? c - '0'
                    : hex && (c | 0x20) >= 'a' && (c | 0x20) <= 'f' ? (c | 0x20) - 'a' + 10
                                                                    : -1;
      if (d < 0) return {0, 0};
      cp = cp * (hex ? 16 : 10) + static_cast<uint32_t>(d);
    }
  } else {
    // lower_bound needs kEntities sorted by the byte order of the names, capitals before small
    // letters; a new entry must keep that order.
    const auto it = std::lower_bound(std::begin(kEntities), std::end(kEntities), body,
                                     [](const Entity& e, std::string_view name) { return e.name < name; });
    if (it == std::end(kEntities) || it->name != body) return {0, 0};
    cp = it->cp;
  }
  // "&#60;" spells '<', which is neither a name letter nor the apostrophe, so it stays an escape.
  if (!isNameCharacter(cp)) return {0, 0};
  // The length counts from '&' through ';': "&uuml;" gives 6.
  return {cp, semicolon + 1 - at};
}

// The byte an octal escape at `at` writes ("\303"), or -1.
int octalByteAt(std::string_view text, size_t at) {
  if (at + 4 > text.size() || text[at] != '\\' || !isOctal(text[at + 1]) || !isOctal(text[at + 2]) ||
      !isOctal(text[at + 3])) {
    return -1;
  }
  const int value = (text[at + 1] - '0') * 64 + (text[at + 2] - '0') * 8 + (text[at + 3] - '0');
  // "\377" is the largest byte; "\400" is 256 and is refused.
  return value <= 0xFF ? value : -1;
}

// The letter a run of octal escapes at `at` writes as one UTF-8 sequence
// ("\303\274") and the run's length; (0, 0) for none.
std::pair<uint32_t, size_t> octalLetterAt(std::string_view text, size_t at) {
  const int lead = octalByteAt(text, at);
  // Only leads of two- and three-byte sequences (C2 to EF) start a letter; continuation bytes and
  // four-byte leads are refused.
  if (lead < 0xC2 || lead > 0xEF) return {0, 0};
  const size_t bytes = lead >= 0xE0 ? 3 : 2;
  std::string sequence(1, static_cast<char>(lead));
  for (size_t k = 1; k < bytes; ++k) {
    // Each escape is four characters, so byte k of the sequence starts at at + 4k.
    const int next = octalByteAt(text, at + 4 * k);
    if (next < 0x80 || next > 0xBF) return {0, 0};
    sequence.push_back(static_cast<char>(next));
  }
  const auto [cp, length] = gazetteer::decodeAt(sequence, 0);
  // "\303\274" gives C3 BC, which decodes to 0xFC over two bytes, so the run is 8 characters long.
  if (length != bytes || !isNameCharacter(cp)) return {0, 0};
  return {cp, 4 * bytes};
}

}  // namespace

EscapedLetters::EscapedLetters(std::string_view text) {
  // Most texts have neither: passed over before anything is copied.
  size_t at = text.find_first_of("&\\");
  if (at == std::string_view::npos) return;
  for (; at != std::string_view::npos; at = text.find_first_of("&\\", at + 1)) {
    if ((text[at] == '&' ? entityAt(text, at) : octalLetterAt(text, at)).second != 0) break;
  }
  if (at == std::string_view::npos) return;
  read_.reserve(text.size());
  offsets_.reserve(text.size() + 1);
  size_t from = 0;
  // The search resumes at at, not at+1, because at has already been moved past the escape just
  // read.
  for (; at != std::string_view::npos; at = text.find_first_of("&\\", at)) {
    const auto [cp, length] = text[at] == '&' ? entityAt(text, at) : octalLetterAt(text, at);
    if (length == 0) {
      // An escape that reads as nothing is copied as plain text by the next flush from from.
      ++at;
      continue;
    }
    // Copied bytes map to themselves; every byte of a read letter maps to its escape's start. For
    // "J&uuml;r" the offsets are 0, 1, 1, 7, then 8.
    for (size_t k = from; k < at; ++k) offsets_.push_back(k);
    read_.append(text.substr(from, at - from));
    const size_t before = read_.size();
    appendCodePoint(read_, cp);
    offsets_.insert(offsets_.end(), read_.size() - before, at);
    at += length;
    from = at;
  }
  for (size_t k = from; k < text.size(); ++k) offsets_.push_back(k);
  read_.append(text.substr(from));
  // The offset one past the end lets a find ending at the end of the read text map to the
  // original's size.
  offsets_.push_back(text.size());
}

std::string writtenWithEscapesOf(std::string_view replacement, std::string_view original) {
  // The style is decided over the whole original; when it has both kinds, octal escapes are
  // written.
  bool entities = false;
  bool octal = false;
  for (size_t at = original.find_first_of("&\\"); at != std::string_view::npos;
       at = original.find_first_of("&\\", at + 1)) {
    if (original[at] == '&') {
      entities = entities || entityAt(original, at).second != 0;
    } else {
      octal = octal || octalLetterAt(original, at).second != 0;
    }
  }
  if (!entities && !octal) return std::string(replacement);
  std::string out;
  for (size_t at = 0; at < replacement.size();) {
    const auto [cp, length] = gazetteer::decodeAt(replacement, at);
    // ASCII and bytes that do not decode are copied as they are.
    if (cp < 0x80 || length == 0) {
      out.push_back(replacement[at++]);
      continue;
    }
    char buf[16];
    if (octal) {
      for (size_t k = 0; k < length; ++k) {
        // Every UTF-8 byte of the letter becomes a three-digit escape: ü becomes \303\274.
        std::snprintf(buf, sizeof buf, "\\%03o", static_cast<unsigned>(static_cast<unsigned char>(replacement[at + k])));
        out += buf;
      }
    } else {
      const auto named = std::find_if(std::begin(kEntities), std::end(kEntities),
                                      [&](const Entity& e) { return e.cp == cp; });
      // A named entity is used when the table has the letter; otherwise decimal, so 0x141 becomes
      // "&#321;".
      if (named != std::end(kEntities)) {
        out.append("&").append(named->name).append(";");
      } else {
        std::snprintf(buf, sizeof buf, "&#%u;", static_cast<unsigned>(cp));
        out += buf;
      }
    }
    at += length;
  }
  return out;
}

}  // namespace velmora
