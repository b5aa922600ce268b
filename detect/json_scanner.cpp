/*
 * A pull-style JSON reader: the cursor at_ moves through the text, open_ holds the kind of each
 * entered container, and first_ tells whether a comma is due. Callers enter an object or array,
 * loop on nextMember or nextElement, and read or skip each value, while those loops check the
 * commas and closing brackets. skipValue walks whole nested values with its own loop over the same
 * stack, and a grammar error throws JsonScanError.
 */
#include "detect/json_scanner.h"

#include "observe/json_string.h"
#include "observe/json_token_scan.h"

namespace velmora {

namespace {

// The string whose opening quote stands at `at`, raw between its quotes;
// fails unless it is well formed.
std::string_view stringAt(std::string_view text, size_t at, bool& escaped) {
  // end is one past the closing quote, so the content spans end - at - 2 bytes. For "ab" at 0, end
  // is 4 and the view is ab.
  const size_t end = skipJsonString(text, at, escaped);
  if (end == std::string_view::npos) throw JsonScanError("not valid JSON");
  return text.substr(at + 1, end - at - 2);
}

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
  // The depth is checked before the push, so with maxDepth 2 a third nested bracket throws. open
  // also consumes the bracket and marks the new container as having no element yet.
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
  // Closing sets first_ to false because the finished container is itself an element already read
  // in its parent.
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
  // When the name held escapes, it was decoded into key itself, which then needs no copy.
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
  // Decoded, the text is already in `out`.
  const std::string_view text = readStringView(out);
  if (text.data() != out.data()) out.assign(text);
}

std::string_view JsonScanner::readStringView(std::string& scratch) {
  if (peek() != '"') fail();
  bool escaped = false;
  const std::string_view raw = stringAt(text_, at_, escaped);
  at_ += raw.size() + 2;
  if (!escaped) return raw;
  scratch = decodeJsonString(raw, /*withOffsets=*/false).text;
  return scratch;
}

void JsonScanner::skipString() {
  bool escaped = false;
  at_ += stringAt(text_, at_, escaped).size() + 2;
}

void JsonScanner::skipNumber() {
  const size_t end = skipJsonNumber(text_, at_);
  if (end == std::string_view::npos) fail();
  at_ = end;
}

void JsonScanner::skipLiteral(std::string_view word) {
  // substr is clipped at the end of the text, so a literal cut short, such as "tru" as the last
  // bytes, fails the comparison.
  if (text_.substr(at_, word.size()) != word) fail();
  at_ += word.size();
}

std::string_view JsonScanner::skipValue() {
  const char first = peek();
  const size_t start = at_;
  // Only containers opened by this call are closed below; base is the depth at which it began.
  const size_t base = open_.size();
  char c = first;
  while (true) {
    // A value starts at `c`.
    bool closed = false;
    switch (c) {
      case '{':
      case '[':
        open(c);
        // An empty container closes at once. Otherwise an object has its first key and colon read
        // here, so that the loop goes on with that key's value.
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
  // Nested opens set first_. Resetting it makes the skipped value count as an element of the
  // caller's container, so a comma is then needed before the next one.
  first_ = false;
  return text_.substr(start, at_ - start);
}

void JsonScanner::expectEnd() {
  // Both tests are needed: peek also returns 0 for a NUL byte inside the text, and such a byte
  // leaves at_ short of the end.
  if (peek() != '\0' || at_ != text_.size()) fail();
}

}  // namespace velmora
