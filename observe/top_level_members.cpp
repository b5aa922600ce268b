#include "observe/top_level_members.h"

#include "observe/json_string.h"
#include "observe/json_token_scan.h"

namespace velmora {
namespace {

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

  // The grammar's number, and one the library would read as infinite is
  // refused as it refuses it.
  bool number() {
    const size_t end = skipJsonNumber(t_, i_);
    if (end == std::string_view::npos) return false;
    const std::string_view text = t_.substr(i_, end - i_);
    i_ = end;
    return jsonNumberStaysFinite(text);
  }

  // At an opening quote: through the closing one.
  bool string() {
    i_ = skipJsonString(t_, i_, escaped_);
    return i_ != std::string_view::npos;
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

bool isStrictJsonText(std::string_view text) { return Reader(text, {}).run(); }

std::string rawJsonStringText(std::string_view text, const RawJsonValue& value) {
  return decodeJsonString(text.substr(value.begin + 1, value.end - value.begin - 2), /*withOffsets=*/false).text;
}

}  // namespace velmora
