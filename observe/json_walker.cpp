#include "observe/json_walker.h"

#include <array>
#include <cstring>

#include "observe/json_string.h"

namespace velmora {
namespace {

// Bytes that end an unquoted scalar: the four white-space bytes and the
// separators that may follow a value.
constexpr std::array<bool, 256> kEndsScalar = [] {
  std::array<bool, 256> table{};
  for (const unsigned char c : {' ', '\t', '\n', '\r', ',', ']', '}'}) table[c] = true;
  return table;
}();

class JsonStringWalker {
 public:
  JsonStringWalker(std::string_view body, const JsonStringCallback& onString, const JsonKeyCallback* onKey,
                   const JsonNumberCallback* onNumber, size_t maxDepth)
      : data_(body.data()),
        size_(body.size()),
        onString_(onString),
        onKey_(onKey),
        onNumber_(onNumber),
        maxDepth_(maxDepth) {}

  bool walk() {
    if (!parseValue(0)) return false;
    skipWhiteSpace();
    return pos_ == size_;
  }

  // Parses one value at the position (after white space) and leaves the
  // position just behind it. A failure ends the whole walk, so the path is
  // not repaired on the way out.
  bool parseValue(size_t depth) {
    if (depth > maxDepth_) return false;
    skipWhiteSpace();
    if (pos_ >= size_) return false;
    switch (data_[pos_]) {
      case '[':
        return parseArray(depth);
      case '{':
        return parseObject(depth);
      case '"': {
        const size_t begin = pos_ + 1;
        size_t close = 0;
        if (!findClosingQuote(begin, close)) return false;
        pos_ = close + 1;
        onString_(path_, StringSpan{begin, close});
        return true;
      }
      default: {
        // Numbers and literals pass unchecked: only strings matter here.
        const size_t start = pos_;
        while (pos_ < size_ && !kEndsScalar[static_cast<unsigned char>(data_[pos_])]) ++pos_;
        if (pos_ == start) return false;
        const char first = data_[start];
        if (onNumber_ != nullptr && (first == '-' || (first >= '0' && first <= '9'))) {
          (*onNumber_)(path_, StringSpan{start, pos_});
        }
        return true;
      }
    }
  }

 private:
  void skipWhiteSpace() {
    while (pos_ < size_) {
      const char c = data_[pos_];
      if (c != ' ' && c != '\n' && c != '\r' && c != '\t') return;
      ++pos_;
    }
  }

  // The closing quote of a literal whose content starts at `begin`. A quote
  // is escaped exactly when an odd run of backslashes precedes it, so the
  // search can jump from quote to quote instead of stepping through escapes.
  bool findClosingQuote(size_t begin, size_t& close) const {
    size_t from = begin;
    while (from < size_) {
      const void* hit = std::memchr(data_ + from, '"', size_ - from);
      if (hit == nullptr) return false;
      const size_t quote = static_cast<size_t>(static_cast<const char*>(hit) - data_);
      size_t run = quote;
      while (run > begin && data_[run - 1] == '\\') --run;
      if (((quote - run) & 1) == 0) {
        close = quote;
        return true;
      }
      from = quote + 1;
    }
    return false;
  }

  // One step serves all elements of an array and all members of an object;
  // only its index or key changes.
  bool parseArray(size_t depth) {
    ++pos_;
    skipWhiteSpace();
    if (pos_ < size_ && data_[pos_] == ']') {
      ++pos_;
      return true;
    }
    const size_t slot = path_.size();
    path_.push_back(PathStep{std::string(), 0, true});
    for (uint64_t index = 0;; ++index) {
      path_[slot].index = index;
      if (!parseValue(depth + 1)) return false;
      skipWhiteSpace();
      if (pos_ >= size_) return false;
      const char c = data_[pos_++];
      if (c == ']') break;
      if (c != ',') return false;
    }
    path_.pop_back();
    return true;
  }

  bool parseObject(size_t depth) {
    ++pos_;
    skipWhiteSpace();
    if (pos_ < size_ && data_[pos_] == '}') {
      ++pos_;
      return true;
    }
    const size_t slot = path_.size();
    path_.push_back(PathStep{});
    while (true) {
      skipWhiteSpace();
      if (pos_ >= size_ || data_[pos_] != '"') return false;
      const size_t begin = pos_ + 1;
      size_t close = 0;
      if (!findClosingQuote(begin, close)) return false;
      const std::string_view rawKey(data_ + begin, close - begin);
      // An escaped key is reported as it decodes, valid or not.
      if (rawKey.find('\\') == std::string_view::npos) {
        path_[slot].key.assign(rawKey);
      } else {
        path_[slot].key = decodeJsonString(rawKey).text;
      }
      if (onKey_ != nullptr) (*onKey_)(path_, StringSpan{begin, close});
      pos_ = close + 1;
      skipWhiteSpace();
      if (pos_ >= size_ || data_[pos_] != ':') return false;
      ++pos_;
      if (!parseValue(depth + 1)) return false;
      skipWhiteSpace();
      if (pos_ >= size_) return false;
      const char c = data_[pos_++];
      if (c == '}') break;
      if (c != ',') return false;
    }
    path_.pop_back();
    return true;
  }

  const char* data_;
  size_t size_;
  const JsonStringCallback& onString_;
  const JsonKeyCallback* onKey_;
  const JsonNumberCallback* onNumber_;
  size_t maxDepth_;
  size_t pos_ = 0;
  std::vector<PathStep> path_;
};

}  // namespace

bool walkJsonStrings(std::string_view body, const JsonStringCallback& onString, size_t maxDepth) {
  JsonStringWalker walker(body, onString, nullptr, nullptr, maxDepth);
  return walker.walk();
}

bool walkJsonStrings(std::string_view body, const JsonStringCallback& onString, const JsonKeyCallback& onKey,
                     size_t maxDepth) {
  JsonStringWalker walker(body, onString, &onKey, nullptr, maxDepth);
  return walker.walk();
}

bool walkJsonStrings(std::string_view body, const JsonStringCallback& onString, const JsonKeyCallback& onKey,
                     const JsonNumberCallback& onNumber, size_t maxDepth) {
  JsonStringWalker walker(body, onString, &onKey, &onNumber, maxDepth);
  return walker.walk();
}

}  // namespace velmora
