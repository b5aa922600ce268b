#include "observe/top_level_members.h"

#include <bit>
#include <clocale>
#include <cmath>
#include <cstdlib>
#include <cstring>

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

// Whether the number text the grammar took stays finite when read as a
// double, as the library reads it: its own locale's decimal point and strtod.
bool finiteAsDouble(std::string_view number) {
  std::string copy(number);
  const char point = *std::localeconv()->decimal_point;
  for (char& c : copy) {
    if (c == '.') c = point;
  }
  return std::isfinite(std::strtod(copy.c_str(), nullptr));
}

class Reader {
 public:
  Reader(std::string_view text, std::span<const std::string_view> names)
      : t_(text), p_(reinterpret_cast<const unsigned char*>(text.data())), n_(text.size()), names_(names) {
    found_.resize(names.size());
  }

  bool run() {
    if (n_ >= 3 && p_[0] == 0xEF && p_[1] == 0xBB && p_[2] == 0xBF) i_ = 3;
    skipSpace();
    for (;;) {
      // A value is due at i_.
      if (i_ >= n_) return false;
      valueBegins();
      const unsigned char c = p_[i_];
      if (c == '{' || c == '[') {
        open_.push_back(static_cast<char>(c));
        ++i_;
        if (!afterOpen()) return false;
      } else {
        if (!scalar()) return false;
        if (!afterValue()) return false;
      }
      // The library takes a NUL byte for the end of the text, wherever it
      // may end, and ignores what follows.
      if (open_.empty()) return i_ == n_ || p_[i_] == 0;
    }
  }

  bool rootIsObject() const { return rootIsObject_; }
  std::vector<std::optional<RawJsonMember>>& found() { return found_; }

 private:
  static JsonKind kindAt(unsigned char c) {
    switch (c) {
      case '{': return JsonKind::Object;
      case '[': return JsonKind::Array;
      case '"': return JsonKind::String;
      case 't':
      case 'f': return JsonKind::Boolean;
      case 'n': return JsonKind::Null;
      default: return JsonKind::Number;
    }
  }

  void skipSpace() {
    while (i_ < n_ && (p_[i_] == ' ' || p_[i_] == '\n' || p_[i_] == '\r' || p_[i_] == '\t')) ++i_;
  }

  // Only the root, the members of a root object and the elements of a wanted
  // array among them are looked at; deeper values are only checked.
  void valueBegins() {
    const size_t depth = open_.size();
    if (depth == 0) {
      rootIsObject_ = p_[i_] == '{';
    } else if (depth == 1 && wanted_ >= 0) {
      member_ = RawJsonMember();
      member_.value = {kindAt(p_[i_]), i_, i_};
    } else if (depth == 2 && wanted_ >= 0 && member_.value.kind == JsonKind::Array) {
      if (member_.elements++ == 0) member_.first = RawJsonValue{kindAt(p_[i_]), i_, i_};
    }
  }

  // The value that began at the current depth ends at i_.
  void valueEnds() {
    const size_t depth = open_.size();
    if (depth == 1 && wanted_ >= 0) {
      member_.value.end = i_;
      found_[static_cast<size_t>(wanted_)] = member_;
    } else if (depth == 2 && wanted_ >= 0 && member_.elements == 1) {
      member_.first->end = i_;
    }
  }

  // Just past an opening bracket: a member name or a value, or the close.
  bool afterOpen() {
    skipSpace();
    if (i_ < n_ && (p_[i_] == '}' || p_[i_] == ']')) return afterValue();
    return open_.back() == '[' || memberName();
  }

  // Punctuation after a value, through any closing brackets, up to the next
  // value due.
  bool afterValue() {
    for (;;) {
      skipSpace();
      if (open_.empty()) return true;
      if (i_ >= n_) return false;
      const unsigned char c = p_[i_];
      const char top = open_.back();
      if (c == ',') {
        ++i_;
        skipSpace();
        return top == '[' || memberName();
      }
      if ((c == '}' && top == '{') || (c == ']' && top == '[')) {
        ++i_;
        open_.pop_back();
        valueEnds();
        continue;
      }
      return false;
    }
  }

  // At a member name: through it and its colon.
  bool memberName() {
    if (i_ >= n_ || p_[i_] != '"') return false;
    const size_t from = i_ + 1;
    escaped_ = false;
    if (!string()) return false;
    if (open_.size() == 1) wanted_ = wantedIndex(t_.substr(from, i_ - 1 - from));
    skipSpace();
    if (i_ >= n_ || p_[i_] != ':') return false;
    ++i_;
    skipSpace();
    return true;
  }

  int wantedIndex(std::string_view raw) const {
    std::string decoded;
    if (escaped_) {
      decoded = decodeJsonString(raw, /*withOffsets=*/false).text;
      raw = decoded;
    }
    for (size_t k = 0; k < names_.size(); ++k) {
      if (names_[k] == raw) return static_cast<int>(k);
    }
    return -1;
  }

  bool scalar() {
    bool ok = false;
    switch (p_[i_]) {
      case '"':
        ok = string();
        break;
      case 't':
        ok = literal("true");
        break;
      case 'f':
        ok = literal("false");
        break;
      case 'n':
        ok = literal("null");
        break;
      default:
        ok = number();
    }
    if (ok) valueEnds();
    return ok;
  }

  bool literal(std::string_view word) {
    if (t_.substr(i_, word.size()) != word) return false;
    i_ += word.size();
    return true;
  }

  bool isDigit() const { return i_ < n_ && p_[i_] >= '0' && p_[i_] <= '9'; }

  bool digits() {
    const size_t from = i_;
    while (isDigit()) ++i_;
    return i_ > from;
  }

  // The grammar's number, and one the library would read as infinite is
  // refused as it refuses it. Only a number of 1e308 or more needs reading.
  bool number() {
    const size_t from = i_;
    if (p_[i_] == '-') ++i_;
    const size_t integer = i_;
    if (i_ < n_ && p_[i_] == '0') {
      ++i_;
    } else if (!digits()) {
      return false;
    }
    const size_t integerDigits = i_ - integer;
    size_t fraction = i_;
    if (i_ < n_ && p_[i_] == '.') {
      ++i_;
      fraction = i_;
      if (!digits()) return false;
    }
    const size_t fractionEnd = i_;
    if (i_ >= n_ || (p_[i_] != 'e' && p_[i_] != 'E')) {
      return integerDigits <= 308 || finiteAsDouble(t_.substr(from, i_ - from));
    }
    ++i_;
    bool negative = false;
    if (i_ < n_ && (p_[i_] == '+' || p_[i_] == '-')) negative = p_[i_++] == '-';
    if (!isDigit()) return false;
    // Past a billion the exponent alone decides: no body holds that many digits.
    int64_t exponent = 0;
    for (; isDigit(); ++i_) {
      if (exponent < 1'000'000'000) exponent = exponent * 10 + (p_[i_] - '0');
    }
    if (negative) exponent = -exponent;
    // The power of ten of the leading digit.
    int64_t magnitude = 0;
    if (p_[integer] != '0') {
      magnitude = static_cast<int64_t>(integerDigits) - 1 + exponent;
    } else {
      size_t k = fraction;
      while (k < fractionEnd && p_[k] == '0') ++k;
      if (k == fractionEnd) return true;  // zero
      magnitude = -static_cast<int64_t>(k - fraction + 1) + exponent;
    }
    if (magnitude != 308) return magnitude < 308;
    return finiteAsDouble(t_.substr(from, i_ - from));
  }

  // At an opening quote: through the closing one.
  bool string() {
    ++i_;
    for (;;) {
      // Eight bytes at a time up to the next one that is not plain: most of
      // a request is long strings.
      while (i_ + 8 <= n_) {
        uint64_t w;
        std::memcpy(&w, p_ + i_, 8);
        if constexpr (std::endian::native == std::endian::big) w = __builtin_bswap64(w);
        const uint64_t specials = stringSpecials(w);
        if (specials != 0) {
          i_ += static_cast<size_t>(std::countr_zero(specials)) / 8;
          break;
        }
        i_ += 8;
      }
      if (i_ >= n_) return false;
      const unsigned char c = p_[i_];
      if (c == '"') {
        ++i_;
        return true;
      }
      if (c == '\\') {
        escaped_ = true;
        if (!escape()) return false;
      } else if (c < 0x20) {
        return false;
      } else if (c < 0x80) {
        ++i_;
      } else {
        // Text past ASCII comes in runs of such characters.
        do {
          const size_t length = utf8SequenceLength(p_ + i_, n_ - i_);
          if (length == 0) return false;
          i_ += length;
        } while (i_ < n_ && p_[i_] >= 0x80);
      }
    }
  }

  // Four hex digits at at; -1 when they are not.
  int codeUnit(size_t at) const { return at + 4 > n_ ? -1 : readHex4(t_.data() + at); }

  // At a backslash: through the escape; a high surrogate only with the low
  // one after it, a low one never alone.
  bool escape() {
    if (i_ + 1 >= n_) return false;
    const char letter = t_[i_ + 1];
    if (letter != 'u') {
      if (jsonShortEscapeByte(letter) == 0) return false;
      i_ += 2;
      return true;
    }
    const int unit = codeUnit(i_ + 2);
    if (unit < 0 || (unit >= 0xDC00 && unit <= 0xDFFF)) return false;
    i_ += 6;
    if (unit < 0xD800 || unit > 0xDBFF) return true;
    if (i_ + 1 >= n_ || p_[i_] != '\\' || p_[i_ + 1] != 'u') return false;
    const int low = codeUnit(i_ + 2);
    if (low < 0xDC00 || low > 0xDFFF) return false;
    i_ += 6;
    return true;
  }

  std::string_view t_;
  const unsigned char* p_;
  size_t n_;
  std::span<const std::string_view> names_;
  size_t i_ = 0;
  std::string open_;  // the brackets open around i_, outermost first
  bool rootIsObject_ = false;
  bool escaped_ = false;  // the string just read held an escape
  int wanted_ = -1;       // index of the name of the root member being read
  RawJsonMember member_;  // that member, while it is wanted
  std::vector<std::optional<RawJsonMember>> found_;
};

}  // namespace

TopLevelMembers readTopLevelMembers(std::string_view text, std::span<const std::string_view> names) {
  TopLevelMembers result;
  Reader reader(text, names);
  if (reader.run()) {
    result.object = reader.rootIsObject();
    result.members = std::move(reader.found());
  } else {
    result.members.resize(names.size());
  }
  return result;
}

std::string rawJsonStringText(std::string_view text, const RawJsonValue& value) {
  return decodeJsonString(text.substr(value.begin + 1, value.end - value.begin - 2), /*withOffsets=*/false).text;
}

}  // namespace velmora
