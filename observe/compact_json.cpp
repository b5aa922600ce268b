#include "observe/compact_json.h"

#include <algorithm>
#include <cstddef>
#include <utility>
#include <vector>

#include "observe/json_string.h"
#include "observe/json_token_scan.h"

namespace velmora {
namespace {

constexpr size_t kMaxDepth = 64;
constexpr size_t kMaxPlainDigits = 18;
constexpr size_t kNone = std::string_view::npos;

bool isSpace(char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }

// Reads the text once into its values, then writes them: an object's members
// are written in name order, so where each ends must be known before any is
// written, and finding that on the way down would read a nested value again
// at every level above it.
class CompactWriter {
 public:
  CompactWriter(std::string_view text, std::string_view leftOut) : text_(text), leftOut_(leftOut) {}

  std::optional<std::string> run() {
    if (!read()) return std::nullopt;
    out_.reserve(text_.size());
    if (!write()) return std::nullopt;
    return std::move(out_);
  }

 private:
  // A member's name, without quotes: raw in the text, or decoded in names_.
  struct Name {
    size_t begin = 0;
    size_t size = 0;
    bool decoded = false;
  };
  // A value as met in the text; a container's contents follow it.
  struct Node {
    size_t begin;  // its first byte
    size_t end;    // past its last byte
    size_t after;  // the node past its contents
    Name name;     // in an object
    bool escaped;  // a string holding a backslash
  };
  struct Member {
    std::string_view name;  // decoded
    size_t node;
  };
  struct Frame {
    bool object;
    size_t first;  // array: its first node; object: its first in members_
    size_t next;
    size_t end;  // array: the node past its contents; object: past its members
  };

  size_t skipSpace(size_t at) const {
    while (at < text_.size() && isSpace(text_[at])) ++at;
    return at;
  }

  // Past the name at `at` and its colon, noting the name for the next node.
  size_t readName(size_t at) {
    if (at >= text_.size() || text_[at] != '"') return kNone;
    bool escaped = false;
    const size_t end = skipJsonString(text_, at, escaped);
    if (end == kNone) return kNone;
    name_ = {at + 1, end - at - 2, escaped};
    if (escaped) {
      name_.begin = names_.size();
      names_ += decodeJsonString(text_.substr(at + 1, end - at - 2), false).text;
      name_.size = names_.size() - name_.begin;
    }
    at = skipSpace(end);
    if (at >= text_.size() || text_[at] != ':') return kNone;
    return skipSpace(at + 1);
  }

  // Past the scalar at `at` (checked text: the ends are found, not judged).
  size_t scalarEnd(size_t at, bool& escaped) const {
    const char c = text_[at];
    if (c == '"') return skipJsonString(text_, at, escaped);
    for (const std::string_view word : {"true", "false", "null"}) {
      if (c == word[0]) return text_.substr(at, word.size()) == word ? at + word.size() : kNone;
    }
    return skipJsonNumber(text_, at);
  }

  // Every value of the text into nodes_, in the order met.
  bool read() {
    std::vector<size_t> open;  // the containers met and not yet closed
    size_t at = skipSpace(0);
    for (;;) {
      // A value begins at `at`.
      if (at >= text_.size()) return false;
      nodes_.push_back({at, kNone, kNone, std::exchange(name_, {}), false});
      const char c = text_[at];
      bool closed = true;
      if (c == '{' || c == '[') {
        open.push_back(nodes_.size() - 1);
        at = skipSpace(at + 1);
        closed = at < text_.size() && text_[at] == (c == '{' ? '}' : ']');
        if (!closed && c == '{') {
          at = readName(at);
          if (at == kNone) return false;
        }
      } else {
        Node& node = nodes_.back();
        at = scalarEnd(at, node.escaped);
        if (at == kNone) return false;
        node.end = at;
        node.after = nodes_.size();
      }
      // After a whole value: close containers, or on to the next value.
      while (closed && !open.empty()) {
        at = skipSpace(at);
        if (at >= text_.size()) return false;
        Node& inner = nodes_[open.back()];
        const bool object = text_[inner.begin] == '{';
        if (text_[at] == (object ? '}' : ']')) {
          inner.end = ++at;
          inner.after = nodes_.size();
          open.pop_back();
          continue;
        }
        if (text_[at] != ',') return false;
        at = skipSpace(at + 1);
        if (object) {
          at = readName(at);
          if (at == kNone) return false;
        }
        closed = false;
      }
      if (closed) return true;
    }
  }

  // Writes the value of node `index`, or opens its frame.
  bool start(size_t index) {
    const Node& node = nodes_[index];
    const char c = text_[node.begin];
    if (c == '{' || c == '[') {
      if (frames_.size() >= kMaxDepth) return false;
      out_ += c;
      if (c == '[') {
        frames_.push_back({false, index + 1, index + 1, node.after});
        return true;
      }
      const size_t first = members_.size();
      for (size_t child = index + 1; child < node.after; child = nodes_[child].after) {
        const Name& name = nodes_[child].name;
        const std::string_view decoded =
            (name.decoded ? std::string_view(names_) : text_).substr(name.begin, name.size);
        if (!leftOut_.empty() && decoded == leftOut_) continue;
        members_.push_back({decoded, child});
      }
      // The last of a repeated name wins, in name order.
      std::stable_sort(members_.begin() + static_cast<std::ptrdiff_t>(first), members_.end(),
                       [](const Member& a, const Member& b) { return a.name < b.name; });
      size_t kept = first;
      for (size_t i = first; i < members_.size(); ++i) {
        if (kept > first && members_[kept - 1].name == members_[i].name) {
          members_[kept - 1] = members_[i];
        } else {
          members_[kept++] = members_[i];
        }
      }
      members_.resize(kept);
      frames_.push_back({true, first, first, kept});
      return true;
    }
    const std::string_view token = text_.substr(node.begin, node.end - node.begin);
    if (c == '"') {
      if (!node.escaped) {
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

  bool write() {
    if (!start(0)) return false;
    while (!frames_.empty()) {
      Frame& frame = frames_.back();
      if (frame.next == frame.end) {
        out_ += frame.object ? '}' : ']';
        if (frame.object) members_.resize(frame.first);
        frames_.pop_back();
        continue;
      }
      if (frame.next > frame.first) out_ += ',';
      size_t child = frame.next;
      if (frame.object) {
        const Member& member = members_[frame.next++];
        child = member.node;
        out_ += '"';
        // A name without escapes is written as it stands.
        if (nodes_[child].name.decoded) {
          out_ += encodeJsonString(member.name, /*asciiOnly=*/false);
        } else {
          out_ += member.name;
        }
        out_ += "\":";
      } else {
        frame.next = nodes_[child].after;
      }
      // May add a frame: `frame` is not used after this.
      if (!start(child)) return false;
    }
    return true;
  }

  std::string_view text_;
  std::string_view leftOut_;
  std::vector<Node> nodes_;
  std::string names_;  // the decoded names with escapes, one after another
  Name name_;  // read, for the next node
  std::string out_;
  std::vector<Member> members_;  // the members of the open objects, in order
  std::vector<Frame> frames_;
};

}  // namespace

std::optional<std::string> compactJsonText(std::string_view value, std::string_view leftOut) {
  return CompactWriter(value, leftOut).run();
}

}  // namespace velmora
