#include "observe/json_token_scan.h"

#include <bit>
#include <clocale>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "observe/json_string.h"
#include "observe/utf8_sequence.h"

namespace velmora {
namespace {

constexpr uint64_t kOnes = 0x0101010101010101ull;
constexpr uint64_t kHighBits = 0x8080808080808080ull;

// Flags, in the high bit of each of the eight bytes, those that end a plain
// run inside a string: a quote, a backslash, a control byte or a byte past
// ASCII. The lowest flag is exact; flags above it may be false.
uint64_t stringSpecials(uint64_t w) {
  const auto zeroByte = [](uint64_t x) { return (x - kOnes) & ~x & kHighBits; };
  return zeroByte(w ^ (kOnes * '"')) | zeroByte(w ^ (kOnes * '\\')) | ((w - kOnes * 0x20) & ~w & kHighBits) |
         (w & kHighBits);
}

// At a backslash: past the escape, or npos; a high surrogate only with the
// low one after it, a low one never alone.
size_t skipEscape(std::string_view text, size_t i) {
  const size_t n = text.size();
  if (i + 1 >= n) return std::string_view::npos;
  const char letter = text[i + 1];
  if (letter != 'u') return jsonShortEscapeByte(letter) == 0 ? std::string_view::npos : i + 2;
  const auto unitAt = [&](size_t at) { return at + 4 > n ? -1 : readHex4(text.data() + at); };
  const int unit = unitAt(i + 2);
  if (unit < 0 || (unit >= 0xDC00 && unit <= 0xDFFF)) return std::string_view::npos;
  i += 6;
  if (unit < 0xD800 || unit > 0xDBFF) return i;
  if (i + 1 >= n || text[i] != '\\' || text[i + 1] != 'u') return std::string_view::npos;
  const int low = unitAt(i + 2);
  if (low < 0xDC00 || low > 0xDFFF) return std::string_view::npos;
  return i + 6;
}

bool isDigit(std::string_view text, size_t at) { return at < text.size() && text[at] >= '0' && text[at] <= '9'; }

// Past the digits at `at`.
size_t skipDigits(std::string_view text, size_t at) {
  while (isDigit(text, at)) ++at;
  return at;
}

// The number read as the library reads it: its own locale's decimal point
// and strtod.
bool finiteAsDouble(std::string_view number) {
  std::string copy(number);
  const char point = *std::localeconv()->decimal_point;
  for (char& c : copy) {
    if (c == '.') c = point;
  }
  return std::isfinite(std::strtod(copy.c_str(), nullptr));
}

}  // namespace

size_t skipJsonString(std::string_view text, size_t at, bool& escaped) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const size_t n = text.size();
  size_t i = at + 1;
  for (;;) {
    // Eight bytes at a time up to the next one that is not plain: most of
    // a request is long strings.
    while (i + 8 <= n) {
      uint64_t w;
      std::memcpy(&w, p + i, 8);
      if constexpr (std::endian::native == std::endian::big) w = __builtin_bswap64(w);
      const uint64_t specials = stringSpecials(w);
      if (specials != 0) {
        i += static_cast<size_t>(std::countr_zero(specials)) / 8;
        break;
      }
      i += 8;
    }
    if (i >= n) return std::string_view::npos;
    const unsigned char c = p[i];
    if (c == '"') return i + 1;
    if (c == '\\') {
      escaped = true;
      i = skipEscape(text, i);
      if (i == std::string_view::npos) return i;
    } else if (c < 0x20) {
      return std::string_view::npos;
    } else if (c < 0x80) {
      ++i;
    } else {
      // Text past ASCII comes in runs of such characters.
      do {
        const size_t length = utf8SequenceLength(p + i, n - i);
        if (length == 0) return std::string_view::npos;
        i += length;
      } while (i < n && p[i] >= 0x80);
    }
  }
}

size_t skipJsonNumber(std::string_view text, size_t at) {
  constexpr size_t kNone = std::string_view::npos;
  if (at < text.size() && text[at] == '-') ++at;
  if (at < text.size() && text[at] == '0') {
    ++at;
  } else if (isDigit(text, at)) {
    at = skipDigits(text, at);
  } else {
    return kNone;
  }
  if (at < text.size() && text[at] == '.') {
    if (!isDigit(text, at + 1)) return kNone;
    at = skipDigits(text, at + 1);
  }
  if (at < text.size() && (text[at] == 'e' || text[at] == 'E')) {
    ++at;
    if (at < text.size() && (text[at] == '+' || text[at] == '-')) ++at;
    if (!isDigit(text, at)) return kNone;
    at = skipDigits(text, at);
  }
  return at;
}

// Only a number of 1e308 or more needs reading.
bool jsonNumberStaysFinite(std::string_view number) {
  const size_t integer = !number.empty() && number[0] == '-' ? 1 : 0;
  const size_t integerEnd = skipDigits(number, integer);
  const size_t integerDigits = integerEnd - integer;
  size_t fraction = integerEnd;
  size_t fractionEnd = integerEnd;
  if (fraction < number.size() && number[fraction] == '.') {
    ++fraction;
    fractionEnd = skipDigits(number, fraction);
  }
  if (fractionEnd >= number.size()) return integerDigits <= 308 || finiteAsDouble(number);
  // An exponent follows.
  size_t at = fractionEnd + 1;
  bool negative = false;
  if (number[at] == '+' || number[at] == '-') negative = number[at++] == '-';
  // Past a billion the exponent alone decides: no body holds that many digits.
  int64_t exponent = 0;
  for (; isDigit(number, at); ++at) {
    if (exponent < 1'000'000'000) exponent = exponent * 10 + (number[at] - '0');
  }
  if (negative) exponent = -exponent;
  // The power of ten of the leading digit.
  int64_t magnitude = 0;
  if (number[integer] != '0') {
    magnitude = static_cast<int64_t>(integerDigits) - 1 + exponent;
  } else {
    size_t k = fraction;
    while (k < fractionEnd && number[k] == '0') ++k;
    if (k == fractionEnd) return true;  // zero
    magnitude = -static_cast<int64_t>(k - fraction + 1) + exponent;
  }
  if (magnitude != 308) return magnitude < 308;
  return finiteAsDouble(number);
}

}  // namespace velmora
