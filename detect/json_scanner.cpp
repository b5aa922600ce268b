#include "detect/json_scanner.h"

#include <array>
#include <cstdint>
#include <cstring>

#include "detect/utf8_validity.h"

namespace velmora {

namespace {

// Bytes a string may hold as they are: printable ASCII but '"' and '\'.
constexpr std::array<bool, 256> kPlainStringBytes = [] {
  std::array<bool, 256> plain{};
  for (int c = 0x20; c < 0x80; ++c) plain[static_cast<size_t>(c)] = c != '"' && c != '\\';
  return plain;
}();

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

void appendUtf8(std::string& out, unsigned codePoint) {
  if (codePoint < 0x80) {
    out += static_cast<char>(codePoint);
  } else if (codePoint < 0x800) {
    out += static_cast<char>(0xC0 | (codePoint >> 6));
    out += static_cast<char>(0x80 | (codePoint & 0x3F));
  } else if (codePoint < 0x10000) {
    out += static_cast<char>(0xE0 | (codePoint >> 12));
    out += static_cast<char>(0x80 | ((codePoint >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (codePoint & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (codePoint >> 18));
    out += static_cast<char>(0x80 | ((codePoint >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((codePoint >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (codePoint & 0x3F));
  }
}

// Reads a string from its opening quote at `at`; appends its text to `out`
// unless that is null. Returns the position after the closing quote, or
// npos when the string is malformed.
size_t scanString(std::string_view text, size_t at, std::string* out) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  const size_t size = text.size();
  ++at;
  while (true) {
    const size_t run = at;
    // Eight bytes at a time while none of them needs a look.
    while (size - at >= 8) {
      uint64_t word;
      std::memcpy(&word, bytes + at, 8);
      constexpr uint64_t kOnes = 0x0101010101010101ull;
      constexpr uint64_t kHighs = 0x8080808080808080ull;
      const auto zeroByte = [](uint64_t x) { return (x - kOnes) & ~x & kHighs; };
      const uint64_t special = zeroByte(word ^ (kOnes * '"')) | zeroByte(word ^ (kOnes * '\\')) |
                               ((word - kOnes * 0x20) & ~word & kHighs) | (word & kHighs);
      if (special != 0) break;
      at += 8;
    }
    while (at < size && kPlainStringBytes[bytes[at]]) ++at;
    if (out != nullptr) out->append(text.data() + run, at - run);
    if (at >= size) return std::string_view::npos;
    const unsigned char c = bytes[at];
    if (c == '"') return at + 1;
    if (c < 0x20) return std::string_view::npos;
    if (c >= 0x80) {
      const size_t length = utf8SequenceLength(bytes + at, size - at);
      if (length == 0) return std::string_view::npos;
      if (out != nullptr) out->append(text.data() + at, length);
      at += length;
      continue;
    }
    // An escape.
    if (at + 1 >= size) return std::string_view::npos;
    const char e = text[at + 1];
    at += 2;
    char plain = 0;
    switch (e) {
      case '"': plain = '"'; break;
      case '\\': plain = '\\'; break;
      case '/': plain = '/'; break;
      case 'b': plain = '\b'; break;
      case 'f': plain = '\f'; break;
      case 'n': plain = '\n'; break;
      case 'r': plain = '\r'; break;
      case 't': plain = '\t'; break;
      case 'u': break;
      default: return std::string_view::npos;
    }
    if (e != 'u') {
      if (out != nullptr) *out += plain;
      continue;
    }
    const auto readHex = [&](unsigned& value) {
      if (size - at < 4) return false;
      value = 0;
      for (size_t i = 0; i < 4; ++i) {
        const int digit = hexValue(text[at + i]);
        if (digit < 0) return false;
        value = value * 16 + static_cast<unsigned>(digit);
      }
      at += 4;
      return true;
    };
    unsigned codePoint = 0;
    if (!readHex(codePoint)) return std::string_view::npos;
    if (codePoint >= 0xDC00 && codePoint <= 0xDFFF) return std::string_view::npos;
    if (codePoint >= 0xD800 && codePoint <= 0xDBFF) {
      unsigned second = 0;
      if (size - at < 2 || text[at] != '\\' || text[at + 1] != 'u') return std::string_view::npos;
      at += 2;
      if (!readHex(second) || second < 0xDC00 || second > 0xDFFF) return std::string_view::npos;
      codePoint = 0x10000 + ((codePoint - 0xD800) << 10) + (second - 0xDC00);
    }
    if (out != nullptr) appendUtf8(*out, codePoint);
  }
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

JsonScanner::JsonScanner(std::string_view text, size_t maxDepth) : text_(text), maxDepth_(maxDepth) {}

void JsonScanner::fail() const { throw JsonScanError("not valid JSON"); }

void JsonScanner::skipSpace() {
  while (at_ < text_.size() &&
         (text_[at_] == ' ' || text_[at_] == '\n' || text_[at_] == '\r' || text_[at_] == '\t')) {
    ++at_;
  }
}

char JsonScanner::peek() {
  skipSpace();
  return at_ < text_.size() ? text_[at_] : '\0';
}

void JsonScanner::open(char kind) {
  if (open_.size() >= maxDepth_) {
    throw JsonScanError("nesting deeper than " + std::to_string(maxDepth_) + " levels");
  }
  open_.push_back(kind);
  ++at_;
  first_ = true;
}

bool JsonScanner::enterObject() {
  if (peek() != '{') return false;
  open('{');
  return true;
}

bool JsonScanner::enterArray() {
  if (peek() != '[') return false;
  open('[');
  return true;
}

bool JsonScanner::continues(char close) {
  const char c = peek();
  if (c == close) {
    ++at_;
    open_.pop_back();
    first_ = false;
    return false;
  }
  if (first_) {
    first_ = false;
    return true;
  }
  if (c != ',') fail();
  ++at_;
  return true;
}

bool JsonScanner::nextMember(std::string& key) {
  std::string_view name;
  if (!nextMember(name, key)) return false;
  if (name.data() != key.data()) key.assign(name);
  return true;
}

bool JsonScanner::nextMember(std::string_view& key, std::string& scratch) {
  if (open_.empty() || open_.back() != '{') fail();
  const bool wasFirst = first_;
  if (!continues('}')) return false;
  // "{}" closes at once, but "{,}" and "{"a":1,}" never do.
  if (!wasFirst && peek() == '}') fail();
  key = readStringView(scratch);
  if (peek() != ':') fail();
  ++at_;
  return true;
}

bool JsonScanner::nextElement() {
  if (open_.empty() || open_.back() != '[') fail();
  const bool wasFirst = first_;
  if (!continues(']')) return false;
  if (!wasFirst && peek() == ']') fail();
  return true;
}

void JsonScanner::readString(std::string& out) {
  if (peek() != '"') fail();
  const size_t end = scanString(text_, at_, &out);
  if (end == std::string_view::npos) fail();
  at_ = end;
}

std::string_view JsonScanner::readStringView(std::string& scratch) {
  if (peek() != '"') fail();
  const size_t start = at_;
  const size_t end = scanString(text_, at_, nullptr);
  if (end == std::string_view::npos) fail();
  at_ = end;
  const std::string_view raw = text_.substr(start + 1, end - start - 2);
  if (raw.find('\\') == std::string_view::npos) return raw;
  scratch.clear();
  scanString(text_, start, &scratch);
  return scratch;
}

void JsonScanner::skipString() {
  const size_t end = scanString(text_, at_, nullptr);
  if (end == std::string_view::npos) fail();
  at_ = end;
}

void JsonScanner::skipNumber() {
  const auto digits = [&] {
    const size_t from = at_;
    while (at_ < text_.size() && isDigit(text_[at_])) ++at_;
    return at_ > from;
  };
  if (text_[at_] == '-') ++at_;
  if (at_ < text_.size() && text_[at_] == '0') {
    ++at_;
  } else if (!digits()) {
    fail();
  }
  if (at_ < text_.size() && text_[at_] == '.') {
    ++at_;
    if (!digits()) fail();
  }
  if (at_ < text_.size() && (text_[at_] == 'e' || text_[at_] == 'E')) {
    ++at_;
    if (at_ < text_.size() && (text_[at_] == '+' || text_[at_] == '-')) ++at_;
    if (!digits()) fail();
  }
}

void JsonScanner::skipLiteral(std::string_view word) {
  if (text_.substr(at_, word.size()) != word) fail();
  at_ += word.size();
}

std::string_view JsonScanner::skipValue() {
  const char first = peek();
  const size_t start = at_;
  const size_t base = open_.size();
  char c = first;
  while (true) {
    // A value starts at `c`.
    bool closed = false;
    switch (c) {
      case '{':
      case '[':
        open(c);
        if (peek() == (c == '{' ? '}' : ']')) {
          ++at_;
          open_.pop_back();
          closed = true;
        } else if (c == '{') {
          if (peek() != '"') fail();
          skipString();
          if (peek() != ':') fail();
          ++at_;
        }
        break;
      case '"': skipString(); closed = true; break;
      case 't': skipLiteral("true"); closed = true; break;
      case 'f': skipLiteral("false"); closed = true; break;
      case 'n': skipLiteral("null"); closed = true; break;
      default:
        if (c != '-' && !isDigit(c)) fail();
        skipNumber();
        closed = true;
        break;
    }
    // After a whole value: close containers, or move on to the next value.
    while (closed && open_.size() > base) {
      const char inner = open_.back();
      const char d = peek();
      if (d == (inner == '{' ? '}' : ']')) {
        ++at_;
        open_.pop_back();
        continue;
      }
      if (d != ',') fail();
      ++at_;
      if (inner == '{') {
        if (peek() != '"') fail();
        skipString();
        if (peek() != ':') fail();
        ++at_;
      }
      closed = false;
    }
    if (closed) break;
    c = peek();
  }
  first_ = false;
  return text_.substr(start, at_ - start);
}

void JsonScanner::expectEnd() {
  if (peek() != '\0' || at_ != text_.size()) fail();
}

}  // namespace velmora
