#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace velmora {

// The text one string literal stands for, with a map back to its raw bytes.
struct DecodedJsonString {
  std::string text;  // decoded bytes; may hold NUL
  // Only when has_escapes: per byte of text the raw offset of the byte or
  // escape that produced it, then one last entry holding the raw length.
  std::vector<uint64_t> raw_offsets;
  bool has_escapes = false;  // the raw content held a backslash
  bool valid = true;         // every escape was well formed

  // Raw offset of decoded byte `index`; the raw length past the end.
  uint64_t rawOffset(uint64_t index) const;
};

// Decodes the content of a literal (the bytes between its quotes). Never
// throws on bad input: a malformed escape clears `valid`. Without
// `withOffsets`, raw_offsets stays empty: callers that only need the text
// spare eight bytes per byte of a long literal.
DecodedJsonString decodeJsonString(std::string_view raw, bool withOffsets = true);

// The choices a serialiser made in writing a literal, where JSON leaves
// them open.
struct JsonSpelling {
  bool asciiOnly = false;     // non-ASCII characters as \u escapes
  bool upperHex = false;      // those escapes with upper-case hex digits
  bool escapedSlash = false;  // "/" as \/
};

// The spelling of a literal's raw content: any \u escape makes it ASCII-only
// (as hasUnicodeEscape), the first hex letter of its \u escapes tells the
// case, and one \/ makes every slash escaped.
JsonSpelling jsonSpellingOf(std::string_view raw);

// Literal content (without quotes) that decodes back to `text`. With
// asciiOnly, non-ASCII characters are written as \u escapes.
std::string encodeJsonString(std::string_view text, bool asciiOnly);
// The same in a given spelling, appended to `out`.
void appendJsonString(std::string& out, std::string_view text, JsonSpelling spelling);

// Whether the raw content uses a \u escape (an escaped backslash followed by
// the letter u does not count).
bool hasUnicodeEscape(std::string_view raw);

// The byte a two-character escape such as \n stands for, given the letter
// after the backslash; 0 for a letter that starts no such escape.
unsigned char jsonShortEscapeByte(char letter);

// The 16-bit unit spelled by the four hex digits at p (which must hold
// four bytes), or -1.
int32_t readHex4(const char* p);

// Appends \u and the four lower-case (or upper-case) hex digits of the
// unit's low 16 bits.
void appendUnicodeEscape(std::string& out, uint32_t unit, bool upperHex = false);

}  // namespace velmora
