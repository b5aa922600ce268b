#include "proxy/open_event_hold.h"

#include <cstddef>

namespace velmora {
namespace {

// What the hold keeps of the buffer an event went out from; a larger one
// (left by a large event) goes back, so an idle stream holds little.
constexpr size_t kKeptCapacity = 65536;

bool endsLine(char c) { return c == '\n' || c == '\r'; }

}  // namespace

size_t lastEventEnd(std::string_view before, std::string_view bytes) {
  // The stream's byte at `i`, counted from the start of `bytes`: a negative
  // `i` reads `before`, and what lies before that reads as no line end.
  const auto at = [&](ptrdiff_t i) -> char {
    if (i >= 0) return bytes[static_cast<size_t>(i)];
    const auto back = static_cast<size_t>(-i);
    return back <= before.size() ? before[before.size() - back] : '\0';
  };
  for (size_t end = bytes.size(); end > 0; --end) {
    const char c = bytes[end - 1];
    ptrdiff_t start = 0;  // where the terminator that ends here starts
    if (c == '\n') {
      start = static_cast<ptrdiff_t>(end) - (at(static_cast<ptrdiff_t>(end) - 2) == '\r' ? 2 : 1);
    } else if (c == '\r') {
      if (end < bytes.size() && bytes[end] == '\n') continue;  // the CR of a CRLF
      start = static_cast<ptrdiff_t>(end) - 1;
    } else {
      continue;
    }
    // A terminator right after another one ends an empty line.
    if (endsLine(at(start - 1))) return end;
  }
  return std::string_view::npos;
}

std::string_view OpenEventHold::pass(std::string_view bytes) {
  if (out_.capacity() > kKeptCapacity) {
    std::string().swap(out_);
  } else {
    out_.clear();
  }
  const size_t end = lastEventEnd(recent_, bytes);
  recent_.append(bytes.substr(bytes.size() > 2 ? bytes.size() - 2 : 0));
  if (recent_.size() > 2) recent_.erase(0, recent_.size() - 2);

  if (end == std::string_view::npos) {
    if (passing_) return bytes;
    held_.append(bytes);
    if (held_.size() <= limit_) return {};
    passing_ = true;
    out_.swap(held_);
    return out_;
  }
  passing_ = false;
  if (held_.empty()) {
    held_.assign(bytes.substr(end));
    return bytes.substr(0, end);
  }
  out_.swap(held_);
  out_.append(bytes.substr(0, end));
  held_.assign(bytes.substr(end));
  return out_;
}

}  // namespace velmora
