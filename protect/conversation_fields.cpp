#include "protect/conversation_fields.h"

#include <cstddef>
#include <vector>

#include "detect/utf8_validity.h"
#include "observe/json_string.h"
#include "observe/plain_json_sax.h"

namespace velmora {
namespace {

using Json = nlohmann::json;
// The library's own document builder, fed with the parser's events.
using DocumentBuilder = nlohmann::detail::json_sax_dom_parser<Json>;

// Where a value stands in the raw body.
struct RawSpan {
  size_t begin = 0;
  size_t end = 0;
};

// The members the fields come from, as a quick scan found them.
struct RawMembers {
  struct Candidate {
    bool array = false;
    uint64_t size = 0;
    RawSpan first;
  };
  std::optional<RawSpan> model;
  std::optional<RawSpan> system;
  Candidate messages;
  Candidate input;
};

// One pass over the raw text that accepts only what the library's strict
// parser accepts, for the usual request: an object nested at most
// kMaxDepth deep, numbers without an exponent, member names of the top
// level without escapes. Anything else it leaves to the parser (nullopt),
// invalid text included, so it never has to match the parser's refusals,
// only never accept what the parser refuses.
class QuickScan {
 public:
  static constexpr size_t kMaxDepth = 256;
  // Past it a number without an exponent could stop being finite.
  static constexpr size_t kMaxNumberBytes = 300;

  explicit QuickScan(std::string_view text) : t(text) {}

  std::optional<RawMembers> run() {
    skipSpace();
    if (i >= t.size() || t[i] != '{') return std::nullopt;
    for (;;) {
      // A value is due at t[i].
      if (i >= t.size()) return std::nullopt;
      valueBegins();
      const char c = t[i];
      if (c == '{' || c == '[') {
        if (depth == kMaxDepth) return std::nullopt;
        if (depth == 1) memberOpens(c == '[');
        open[depth++] = c;
        ++i;
        if (!afterOpen()) return std::nullopt;
      } else {
        if (!scalar()) return std::nullopt;
        if (!afterValue()) return std::nullopt;
      }
      if (depth == 0) {
        skipSpace();
        if (i != t.size()) return std::nullopt;
        return members;
      }
    }
  }

 private:
  enum class Slot { Other, Model, System, Messages, Input };

  void skipSpace() {
    while (i < t.size() && (t[i] == ' ' || t[i] == '\t' || t[i] == '\n' || t[i] == '\r')) ++i;
  }

  void valueBegins() {
    if (depth == 1) {
      valueBegin = i;
      if (slot == Slot::Messages || slot == Slot::Input) {
        candidate() = RawMembers::Candidate();
      }
    } else if (depth == 2 && counted != nullptr && counted->size++ == 0) {
      firstBegin = i;
    }
  }

  // A value that began at the current depth ends at i.
  void valueEnds() {
    const RawSpan span{valueBegin, i};
    if (depth == 1) {
      if (slot == Slot::Model) members.model = span;
      if (slot == Slot::System) members.system = span;
    } else if (depth == 2 && counted != nullptr && counted->size == 1) {
      counted->first = {firstBegin, i};
    }
  }

  void memberOpens(bool array) {
    if ((slot == Slot::Messages || slot == Slot::Input) && array) {
      candidate().array = true;
      counted = &candidate();
    }
  }

  RawMembers::Candidate& candidate() { return slot == Slot::Messages ? members.messages : members.input; }

  // Just past an opening bracket: a member name or a value, or the close.
  bool afterOpen() {
    skipSpace();
    if (i < t.size() && (t[i] == '}' || t[i] == ']')) return afterValue();
    return open[depth - 1] == '[' || memberName();
  }

  // Punctuation after a value, through any closing brackets, up to the next
  // value due.
  bool afterValue() {
    for (;;) {
      skipSpace();
      if (depth == 0) return true;
      if (i >= t.size()) return false;
      const char c = t[i];
      const char top = open[depth - 1];
      if (c == ',') {
        ++i;
        skipSpace();
        return top == '[' || memberName();
      }
      if ((c == '}' && top == '{') || (c == ']' && top == '[')) {
        ++i;
        --depth;
        if (depth == 1) counted = nullptr;
        valueEnds();
        continue;
      }
      return false;
    }
  }

  // At a member name: through it and its colon.
  bool memberName() {
    if (i >= t.size() || t[i] != '"') return false;
    const size_t from = i + 1;
    bool escaped = false;
    if (!string(escaped)) return false;
    if (depth == 1) {
      if (escaped) return false;
      const std::string_view name = t.substr(from, i - 1 - from);
      slot = name == "model"      ? Slot::Model
             : name == "system"   ? Slot::System
             : name == "messages" ? Slot::Messages
             : name == "input"    ? Slot::Input
                                  : Slot::Other;
    }
    skipSpace();
    if (i >= t.size() || t[i] != ':') return false;
    ++i;
    skipSpace();
    return true;
  }

  bool scalar() {
    bool ok = false;
    bool escaped = false;
    switch (t[i]) {
      case '"':
        ok = string(escaped);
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
    if (t.substr(i, word.size()) != word) return false;
    i += word.size();
    return true;
  }

  bool digits() {
    const size_t from = i;
    while (i < t.size() && t[i] >= '0' && t[i] <= '9') ++i;
    return i > from;
  }

  // An exponent is left to the parser: the punctuation check refuses it.
  bool number() {
    const size_t from = i;
    if (t[i] == '-') ++i;
    if (i >= t.size()) return false;
    if (t[i] == '0') {
      ++i;
    } else if (!digits()) {
      return false;
    }
    if (i < t.size() && t[i] == '.') {
      ++i;
      if (!digits()) return false;
    }
    return i - from <= kMaxNumberBytes;
  }

  // At an opening quote: through the closing one.
  bool string(bool& escaped) {
    ++i;
    while (i < t.size()) {
      const auto c = static_cast<unsigned char>(t[i]);
      if (c == '"') {
        ++i;
        return true;
      }
      if (c == '\\') {
        escaped = true;
        if (!escape()) return false;
      } else if (c < 0x20) {
        return false;
      } else if (c < 0x80) {
        ++i;
      } else if (!utf8()) {
        return false;
      }
    }
    return false;
  }

  // Four hex digits at t[at]; -1 when they are not.
  int codeUnit(size_t at) const { return at + 4 > t.size() ? -1 : readHex4(t.data() + at); }

  // At a backslash: through the escape; a high surrogate only with the low
  // one after it, a low one never alone.
  bool escape() {
    if (i + 1 >= t.size()) return false;
    const char letter = t[i + 1];
    if (letter != 'u') {
      if (jsonShortEscapeByte(letter) == 0) return false;
      i += 2;
      return true;
    }
    const int unit = codeUnit(i + 2);
    if (unit < 0 || (unit >= 0xDC00 && unit <= 0xDFFF)) return false;
    i += 6;
    if (unit < 0xD800 || unit > 0xDBFF) return true;
    if (i + 1 >= t.size() || t[i] != '\\' || t[i + 1] != 'u') return false;
    const int low = codeUnit(i + 2);
    if (low < 0xDC00 || low > 0xDFFF) return false;
    i += 6;
    return true;
  }

  // At a lead byte past ASCII: through one well-formed UTF-8 sequence.
  bool utf8() {
    const size_t length = utf8SequenceLength(reinterpret_cast<const unsigned char*>(t.data()) + i, t.size() - i);
    i += length;
    return length != 0;
  }

  std::string_view t;
  size_t i = 0;
  char open[kMaxDepth];
  size_t depth = 0;
  RawMembers members;
  Slot slot = Slot::Other;
  size_t valueBegin = 0;  // of the member value being read
  size_t firstBegin = 0;  // of the counted array's first element
  RawMembers::Candidate* counted = nullptr;  // the candidate array open at depth 1
};

std::optional<ConversationFields> quickFields(std::string_view body) {
  const std::optional<RawMembers> raw = QuickScan(body).run();
  if (!raw) return std::nullopt;
  // The pieces are checked text: parsing each alone gives the value the
  // whole document holds, and a string without escapes is its own text.
  const auto parse = [&](RawSpan span) {
    Json value;
    saxParseStrict(body.substr(span.begin, span.end - span.begin), [&] {
      value = Json();
      return DocumentBuilder(value, /*allow_exceptions=*/false);
    });
    return value;
  };
  ConversationFields fields;
  fields.object = true;
  if (raw->model && body[raw->model->begin] == '"') {
    const std::string_view text = body.substr(raw->model->begin + 1, raw->model->end - raw->model->begin - 2);
    fields.model = decodeJsonString(text, /*withOffsets=*/false).text;
  }
  if (raw->system) fields.system = parse(*raw->system);
  const auto copy = [&](const RawMembers::Candidate& from, ConversationFields::Candidate& to) {
    to.array = from.array;
    to.size = from.size;
    if (from.size > 0) to.first = parse(from.first);
  };
  copy(raw->messages, fields.messages);
  copy(raw->input, fields.input);
  return fields;
}

// Collects ConversationFields while the library's strict parser checks the
// text. Only the system prompt and the first element of each candidate are
// built as documents, by the library's own builder, so a repeated member
// inside them wins exactly as in a full parse; the other messages, the bulk
// of a request, are only counted.
class ConversationFieldsReader {
 public:
  explicit ConversationFieldsReader(ConversationFields& fields) : fields_(fields) {}

  bool null() {
    return value(Kind::Other, [](Builder& b) { return b.null(); });
  }
  bool boolean(bool v) {
    return value(Kind::Other, [v](Builder& b) { return b.boolean(v); });
  }
  bool number_integer(Json::number_integer_t v) {
    return value(Kind::Other, [v](Builder& b) { return b.number_integer(v); });
  }
  bool number_unsigned(Json::number_unsigned_t v) {
    return value(Kind::Other, [v](Builder& b) { return b.number_unsigned(v); });
  }
  bool number_float(Json::number_float_t v, const Json::string_t& text) {
    return value(Kind::Other, [&](Builder& b) { return b.number_float(v, text); });
  }
  bool binary(Json::binary_t& v) {
    return value(Kind::Other, [&](Builder& b) { return b.binary(v); });
  }
  bool string(Json::string_t& v) {
    if (!builder_ && depth_ == 1 && member_ == Member::Model) fields_.model = v;
    return value(Kind::String, [&](Builder& b) { return b.string(v); });
  }
  bool start_object(std::size_t size) {
    return value(Kind::Object, [size](Builder& b) { return b.start_object(size); });
  }
  bool start_array(std::size_t size) {
    return value(Kind::Array, [size](Builder& b) { return b.start_array(size); });
  }
  bool end_object() {
    return close([](Builder& b) { return b.end_object(); });
  }
  bool end_array() {
    return close([](Builder& b) { return b.end_array(); });
  }

  bool key(Json::string_t& name) {
    if (builder_) return builder_->key(name);
    if (depth_ == 1) {
      member_ = name == "model"      ? Member::Model
                : name == "system"   ? Member::System
                : name == "messages" ? Member::Messages
                : name == "input"    ? Member::Input
                                     : Member::Other;
    }
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

 private:
  using Builder = DocumentBuilder;
  enum class Kind { Other, String, Object, Array };
  enum class Member { Other, Model, System, Messages, Input };

  template <typename Forward>
  bool value(Kind kind, Forward forward) {
    if (!builder_) noteValue(kind);
    const bool container = kind == Kind::Object || kind == Kind::Array;
    if (builder_ && !forward(*builder_)) return false;
    if (container) {
      ++depth_;
    } else if (builder_ && depth_ == builtDepth_) {
      builder_.reset();
    }
    return true;
  }

  template <typename Forward>
  bool close(Forward forward) {
    if (builder_ && !forward(*builder_)) return false;
    --depth_;
    if (builder_) {
      if (depth_ == builtDepth_) builder_.reset();
    } else if (depth_ == 1) {
      counted_ = nullptr;
    }
    return true;
  }

  // A value outside anything being built: the root, a member of the root or
  // an element of a candidate. May start building it.
  void noteValue(Kind kind) {
    if (depth_ == 0) {
      fields_.object = kind == Kind::Object;
    } else if (depth_ == 1) {
      // A member replaces what an earlier one of the same name said.
      switch (member_) {
        case Member::Model:
          if (kind != Kind::String) fields_.model.reset();
          break;
        case Member::System:
          build(fields_.system.emplace());
          break;
        case Member::Messages:
        case Member::Input: {
          auto& candidate = member_ == Member::Messages ? fields_.messages : fields_.input;
          candidate = ConversationFields::Candidate();
          candidate.array = kind == Kind::Array;
          if (candidate.array) counted_ = &candidate;
          break;
        }
        case Member::Other:
          break;
      }
    } else if (depth_ == 2 && counted_ != nullptr) {
      if (counted_->size++ == 0) build(counted_->first);
    }
  }

  void build(Json& target) {
    builder_.emplace(target, /*allow_exceptions=*/false);
    builtDepth_ = depth_;
  }

  ConversationFields& fields_;
  int64_t depth_ = 0;  // containers open around the next event
  Member member_ = Member::Other;
  ConversationFields::Candidate* counted_ = nullptr;  // the candidate whose elements are being counted
  std::optional<Builder> builder_;  // the value being built, when there is one
  int64_t builtDepth_ = 0;          // depth_ at which it started
};

}  // namespace

ConversationFields readConversationFields(std::string_view body) {
  if (std::optional<ConversationFields> quick = quickFields(body)) return std::move(*quick);
  ConversationFields fields;
  const bool parsed = saxParseStrict(body, [&] {
    fields = ConversationFields();
    return ConversationFieldsReader(fields);
  });
  if (!parsed) fields = ConversationFields();
  return fields;
}

}  // namespace velmora
