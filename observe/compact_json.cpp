#include "observe/compact_json.h"

#include <algorithm>
#include <vector>

#include "observe/json_string.h"
#include "observe/json_token_scan.h"

namespace velmora {
namespace {

constexpr size_t kMaxDepth = 64;
constexpr size_t kMaxPlainDigits = 18;
constexpr size_t kNone = std::string_view::npos;

bool isSpace(char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }

class CompactWriter {
 public:
  explicit CompactWriter(std::string_view text) : text_(text) {}

  std::optional<std::string> run() {
    const size_t begin = skipSpace(0);
    if (!value(begin, kNone)) return std::nullopt;
    while (!frames_.empty()) {
      Frame& frame = frames_.back();
      if (frame.next == frame.members.size()) {
        out_ += frame.object ? '}' : ']';
        frames_.pop_back();
        continue;
      }
      const Member& member = frame.members[frame.next];
      if (frame.next++ > 0) out_ += ',';
      if (frame.object) {
        out_ += '"';
        out_ += encodeJsonString(member.key, /*asciiOnly=*/false);
        out_ += "\":";
      }
      // May add a frame: `frame` and `member` are not used after this.
      if (!value(member.begin, member.end)) return std::nullopt;
    }
    return std::move(out_);
  }

 private:
  struct Member {
    std::string key;  // decoded; empty in an array
    size_t begin;
    size_t end;
  };
  struct Frame {
    bool object;
    std::vector<Member> members;  // in the order they are written
    size_t next = 0;
  };

  size_t skipSpace(size_t at) const {
    while (at < text_.size() && isSpace(text_[at])) ++at;
    return at;
  }

  // Past the value that begins at `at` (checked text: the ends are found,
  // not judged).
  size_t end(size_t at) const {
    size_t depth = 0;
    for (;;) {
      at = skipSpace(at);
      if (at >= text_.size()) return kNone;
      const char c = text_[at];
      if (c == '"') {
        bool escaped = false;
        at = skipJsonString(text_, at, escaped);
        if (at == kNone) return kNone;
      } else if (c == '{' || c == '[') {
        ++depth;
        ++at;
        continue;
      } else if (c == '}' || c == ']') {
        if (depth == 0) return kNone;
        --depth;
        ++at;
      } else if (c == ',' || c == ':') {
        ++at;
        continue;
      } else if (c == 't' || c == 'n') {
        at += 4;
      } else if (c == 'f') {
        at += 5;
      } else {
        at = skipJsonNumber(text_, at);
        if (at == kNone) return kNone;
      }
      if (depth == 0) return at;
    }
  }

  // Writes the value that begins at `begin` and ends at `end` (found here
  // when kNone), or opens its frame.
  bool value(size_t begin, size_t end) {
    if (begin >= text_.size()) return false;
    const char c = text_[begin];
    if (c == '{' || c == '[') return open(begin);
    if (end == kNone) end = this->end(begin);
    if (end == kNone) return false;
    const std::string_view token = text_.substr(begin, end - begin);
    if (c == '"') {
      if (token.find('\\') == std::string_view::npos) {
        out_ += token;
      } else {
        out_ += '"';
        out_ += encodeJsonString(decodeJsonString(token.substr(1, token.size() - 2), false).text, false);
        out_ += '"';
      }
      return true;
    }
    if (c == 't' || c == 'f' || c == 'n') {
      out_ += token;
      return true;
    }
    // An integer of up to 18 digits reads back as itself; "-0" as 0.
    const size_t digits = token.size() - (c == '-' ? 1 : 0);
    if (digits > kMaxPlainDigits || token.find_first_of(".eE") != std::string_view::npos) return false;
    out_ += token == "-0" ? std::string_view("0") : token;
    return true;
  }

  bool open(size_t begin) {
    if (frames_.size() >= kMaxDepth) return false;
    const bool object = text_[begin] == '{';
    const char close = object ? '}' : ']';
    Frame frame{object, {}};
    out_ += text_[begin];
    // Up to the closing bracket: elements, or names and values.
    size_t at = skipSpace(begin + 1);
    while (at < text_.size() && text_[at] != close) {
      Member member{{}, at, at};
      if (object) {
        bool escaped = false;
        const size_t nameEnd = skipJsonString(text_, at, escaped);
        if (nameEnd == kNone) return false;
        const std::string_view raw = text_.substr(at + 1, nameEnd - at - 2);
        member.key = escaped ? decodeJsonString(raw, false).text : std::string(raw);
        at = skipSpace(nameEnd);
        if (at >= text_.size() || text_[at] != ':') return false;
        member.begin = skipSpace(at + 1);
      }
      member.end = this->end(member.begin);
      if (member.end == kNone) return false;
      at = skipSpace(member.end);
      if (at < text_.size() && text_[at] == ',') at = skipSpace(at + 1);
      frame.members.push_back(std::move(member));
    }
    if (at >= text_.size()) return false;
    if (object) {
      // The last of a repeated name wins, in name order.
      std::stable_sort(frame.members.begin(), frame.members.end(),
                       [](const Member& a, const Member& b) { return a.key < b.key; });
      std::vector<Member> kept;
      kept.reserve(frame.members.size());
      for (Member& member : frame.members) {
        if (!kept.empty() && kept.back().key == member.key) {
          kept.back() = std::move(member);
        } else {
          kept.push_back(std::move(member));
        }
      }
      frame.members = std::move(kept);
    }
    frames_.push_back(std::move(frame));
    return true;
  }

  std::string_view text_;
  std::string out_;
  std::vector<Frame> frames_;
};

}  // namespace

std::optional<std::string> compactJsonText(std::string_view value) { return CompactWriter(value).run(); }

}  // namespace velmora
