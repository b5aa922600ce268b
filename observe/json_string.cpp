#include "observe/json_string.h"

#include <algorithm>
#include <cstring>

namespace velmora {
namespace {

// Gives the value of one hex digit of either case, or -1 for any other byte, which readHex4 turns
// into failure.
int hexDigit(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

constexpr char kHex[] = "0123456789abcdef";
constexpr char kUpperHex[] = "0123456789ABCDEF";

// Escape letter for the bytes that have a short form; 0 for the rest.
char shortEscape(unsigned char c) {
  switch (c) {
    case '"': return '"';
    case '\\': return '\\';
    case 0x08: return 'b';
    case 0x09: return 't';
    case 0x0A: return 'n';
    case 0x0C: return 'f';
    case 0x0D: return 'r';
    default: return 0;
  }
}

// Code point of the UTF-8 sequence of `length` bytes at p, when its \u form
// decodes back to exactly these bytes: trailing bytes are continuation bytes,
// the form is the shortest one and the value lies within Unicode. Anything
// else is not a character and must keep its bytes.
bool escapableSequence(const unsigned char* p, size_t length, uint32_t& codePoint) {
  // kLeadMask keeps the payload bits of a lead byte for each sequence length. kSmallest is the
  // least code point that needs that many bytes, so overlong forms are rejected. For example, C0
  // 80 yields 0, below 0x80, and is refused, while E2 82 AC builds 0x2, then 0x82, then 0x20AC,
  // and is accepted.
  static constexpr uint32_t kLeadMask[] = {0, 0, 0x1F, 0x0F, 0x07};
  static constexpr uint32_t kSmallest[] = {0, 0, 0x80, 0x800, 0x10000};
  uint32_t cp = p[0] & kLeadMask[length];
  for (size_t k = 1; k < length; ++k) {
    if ((p[k] & 0xC0) != 0x80) return false;
    cp = cp << 6 | (p[k] & 0x3F);
  }
  if (cp < kSmallest[length] || cp > 0x10FFFF) return false;
  codePoint = cp;
  return true;
}

}  // namespace

// Without escapes, decoded and raw bytes line up one to one, so the index is its own offset. An
// index past the end returns the final entry, which is the raw length.
uint64_t DecodedJsonString::rawOffset(uint64_t index) const {
  if (!has_escapes) return index;
  return index < raw_offsets.size() ? raw_offsets[index] : raw_offsets.back();
}

DecodedJsonString decodeJsonString(std::string_view raw, bool withOffsets) {
  DecodedJsonString result;
  const size_t n = raw.size();
  if (n == 0) return result;
  const char* data = raw.data();
  // With no backslash the text is the raw bytes, so no offsets are built and has_escapes stays
  // false.
  const void* firstBackslash = std::memchr(data, '\\', n);
  if (firstBackslash == nullptr) {
    result.text.assign(raw);
    return result;
  }

  std::string& text = result.text;
  std::vector<uint64_t>& offsets = result.raw_offsets;
  size_t i = static_cast<size_t>(static_cast<const char*>(firstBackslash) - data);
  result.has_escapes = true;
  text.reserve(n);
  if (withOffsets) offsets.reserve(n + 1);
  text.append(data, i);
  if (withOffsets) {
    for (size_t k = 0; k < i; ++k) offsets.push_back(k);
  }

  auto emit = [&](unsigned char byte, size_t at) {
    text.push_back(static_cast<char>(byte));
    if (withOffsets) offsets.push_back(at);
  };

  while (i < n) {
    if (data[i] != '\\') {
      const void* next = std::memchr(data + i, '\\', n - i);
      const size_t stop = next ? static_cast<size_t>(static_cast<const char*>(next) - data) : n;
      text.append(data + i, stop - i);
      if (withOffsets) {
        for (size_t k = i; k < stop; ++k) offsets.push_back(k);
      }
      i = stop;
      continue;
    }
    // A backslash as the last byte has no letter after it, so decoding ends there and the result
    // is marked invalid.
    if (i + 1 >= n) {
      result.valid = false;
      break;
    }
    const char letter = data[i + 1];
    if (letter != 'u') {
      const unsigned char byte = jsonShortEscapeByte(letter);
      if (byte == 0) {
        // Unknown escape: both bytes go, the rest still decodes.
        result.valid = false;
        i += 2;
        continue;
      }
      emit(byte, i);
      i += 2;
      continue;
    }

    if (i + 5 >= n) {
      result.valid = false;
      break;
    }
    const int32_t unit = readHex4(data + i + 2);
    if (unit < 0) {
      result.valid = false;
      break;
    }
    if (unit < 0x80) {
      emit(static_cast<unsigned char>(unit), i);
    } else if (unit < 0x800) {
      emit(static_cast<unsigned char>(0xC0 | unit >> 6), i);
      emit(static_cast<unsigned char>(0x80 | (unit & 0x3F)), i);
    } else {
      if (unit >= 0xD800 && unit <= 0xDBFF && i + 11 < n && data[i + 6] == '\\' &&
          data[i + 7] == 'u') {
        const int32_t low = readHex4(data + i + 8);
        // When the second unit is not a low surrogate, or its digits fail to read, the high unit
        // falls through alone and the next escape decodes on its own.
        if (low >= 0xDC00 && low <= 0xDFFF) {
          const uint32_t cp = 0x10000 + (static_cast<uint32_t>(unit) - 0xD800) * 0x400 +
                              (static_cast<uint32_t>(low) - 0xDC00);
          emit(static_cast<unsigned char>(0xF0 | cp >> 18), i);
          emit(static_cast<unsigned char>(0x80 | (cp >> 12 & 0x3F)), i);
          emit(static_cast<unsigned char>(0x80 | (cp >> 6 & 0x3F)), i);
          emit(static_cast<unsigned char>(0x80 | (cp & 0x3F)), i);
          i += 12;
          continue;
        }
      }
      // Any other unit, a lone surrogate included, takes its own three-byte form.
      emit(static_cast<unsigned char>(0xE0 | unit >> 12), i);
      emit(static_cast<unsigned char>(0x80 | (unit >> 6 & 0x3F)), i);
      emit(static_cast<unsigned char>(0x80 | (unit & 0x3F)), i);
    }
    i += 6;
  }
  // The closing entry is the raw length, which rawOffset returns for the end position.
  if (withOffsets) offsets.push_back(n);
  return result;
}

// Only the low 16 bits are written, so code points above 0xFFFF must be split into surrogates
// first.
void appendUnicodeEscape(std::string& out, uint32_t unit, bool upperHex) {
  const char* hex = upperHex ? kUpperHex : kHex;
  const char escape[6] = {'\\', 'u', hex[unit >> 12 & 0xF], hex[unit >> 8 & 0xF],
                          hex[unit >> 4 & 0xF], hex[unit & 0xF]};
  out.append(escape, sizeof escape);
}

std::string encodeJsonString(std::string_view text, bool asciiOnly) {
  std::string out;
  out.reserve(text.size() + 8);
  // Uses lower-case hex digits and leaves the slash unescaped.
  appendJsonString(out, text, JsonSpelling{asciiOnly, false, false});
  return out;
}

void appendJsonString(std::string& out, std::string_view text, JsonSpelling spelling) {
  const bool asciiOnly = spelling.asciiOnly;
  // A quote is escaped anyway; a slash only where the spelling asks for it.
  const unsigned char slash = spelling.escapedSlash ? '/' : '"';
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  const size_t n = text.size();
  // Bytes that need no escape are copied in runs.
  size_t runStart = 0;
  size_t i = 0;
  while (i < n) {
    const unsigned char c = bytes[i];
    if (c >= 0x20 && c != '"' && c != '\\' && c != slash && (c < 0x80 || !asciiOnly)) {
      ++i;
      continue;
    }
    out.append(text.data() + runStart, i - runStart);
    if (c < 0x80) {
      if (const char letter = c == '/' ? '/' : shortEscape(c)) {
        out.push_back('\\');
        out.push_back(letter);
      } else {
        appendUnicodeEscape(out, c, spelling.upperHex);
      }
      ++i;
    } else {
      // The length is read from the lead byte's high bits. A continuation byte or a byte of F8 or
      // above gives 0.
      const size_t length = (c & 0xE0) == 0xC0   ? 2
                            : (c & 0xF0) == 0xE0 ? 3
                            : (c & 0xF8) == 0xF0 ? 4
                                                 : 0;
      uint32_t cp = 0;
      // If the sequence is truncated or does not decode back exactly, only its lead byte is copied
      // raw. The bytes after it are judged on their own in later rounds.
      if (length != 0 && i + length <= n && escapableSequence(bytes + i, length, cp)) {
        if (cp > 0xFFFF) {
          // Code points above 0xFFFF are written as a surrogate pair. For example, 0x1F600 minus
          // 0x10000 is 0xF600, which gives 0xD83D and 0xDE00.
          appendUnicodeEscape(out, 0xD800 + ((cp - 0x10000) >> 10), spelling.upperHex);
          appendUnicodeEscape(out, 0xDC00 | ((cp - 0x10000) & 0x3FF), spelling.upperHex);
        } else {
          appendUnicodeEscape(out, cp, spelling.upperHex);
        }
        i += length;
      } else {
        out.push_back(static_cast<char>(c));
        ++i;
      }
    }
    runStart = i;
  }
  out.append(text.data() + runStart, n - runStart);
}

// Reads exactly four bytes with no bounds check, so the caller must know they exist.
int32_t readHex4(const char* p) {
  int32_t unit = 0;
  for (int k = 0; k < 4; ++k) {
    const int digit = hexDigit(static_cast<unsigned char>(p[k]));
    if (digit < 0) return -1;
    unit = unit << 4 | digit;
  }
  return unit;
}

unsigned char jsonShortEscapeByte(char letter) {
  switch (letter) {
    case '"': return '"';
    case '\\': return '\\';
    case '/': return '/';
    case 'b': return 0x08;
    case 'f': return 0x0C;
    case 'n': return 0x0A;
    case 'r': return 0x0D;
    case 't': return 0x09;
    default: return 0;
  }
}

JsonSpelling jsonSpellingOf(std::string_view raw) {
  JsonSpelling spelling;
  bool caseKnown = false;
  // Steps two bytes past each backslash, so the second byte of an escaped backslash is never taken
  // as the start of an escape.
  for (size_t i = raw.find('\\'); i != std::string_view::npos && i + 1 < raw.size(); i = raw.find('\\', i + 2)) {
    if (raw[i + 1] == '/') spelling.escapedSlash = true;
    if (raw[i + 1] != 'u') continue;
    spelling.asciiOnly = true;
    for (size_t k = i + 2; !caseKnown && k < std::min(i + 6, raw.size()); ++k) {
      const char c = raw[k];
      if ((c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F')) {
        spelling.upperHex = c <= 'F';
        caseKnown = true;
      }
    }
  }
  return spelling;
}

bool hasUnicodeEscape(std::string_view raw) {
  size_t i = 0;
  while (i + 1 < raw.size()) {
    if (raw[i] == '\\') {
      if (raw[i + 1] == 'u') return true;
      i += 2;
    } else {
      ++i;
    }
  }
  return false;
}

}  // namespace velmora
