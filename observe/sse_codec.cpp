/*
 * Incremental Server-Sent Events handling: SseParser::feed cuts arriving bytes into blocks at
 * blank lines and accepts LF, CRLF or a lone CR as terminators. parseSseBlock turns a block's
 * lines into an SseEvent, and the encode functions write an event back out. The parser keeps three
 * pieces of state across calls: pending_ holds the unfinished line, lines_ and raw_ hold the open
 * block, and skipping_line_ marks an oversized line being discarded. A stream calls feed for each
 * read and finish once at the end.
 */
#include "observe/sse_codec.h"

#include <algorithm>
#include <cstring>

namespace velmora {
namespace {

void appendLine(std::string& out, std::string_view a, std::string_view b, std::string_view ending) {
  out.append(a);
  out.append(b);
  out.append(ending);
}

}  // namespace

bool SseEvent::isEmpty() const {
  return data.empty() && !event && !id && !retry && comments.empty() && fields.empty();
}

SseParser::SseParser(int64_t max_block_bytes) : max_block_bytes_(max_block_bytes) {}

// Swapping with empties releases the buffers' capacity, which clear would keep, so a dropped
// oversized block frees its memory.
void SseParser::dropBlock() {
  ++dropped_;
  std::vector<std::string>().swap(lines_);
  std::string().swap(raw_);
}

std::vector<SseBlock> SseParser::feed(std::string_view bytes) {
  std::vector<SseBlock> blocks;
  // Discards bytes up to and including the first CR or LF; until one arrives, whole reads are
  // ignored.
  if (skipping_line_) {
    const auto end = bytes.find_first_of("\r\n");
    if (end == std::string_view::npos) return blocks;
    bytes.remove_prefix(end + 1);
    skipping_line_ = false;
  }

  // Pending bytes hold at most one unfinished line, possibly ending in a CR
  // that waits for its LF; only that CR and the new bytes need scanning.
  size_t pos = pending_.size();
  // A trailing CR is scanned again because only the next byte tells CR from CRLF.
  if (pos > 0 && pending_.back() == '\r') --pos;
  pending_.append(bytes);
  if (pending_.empty()) return blocks;

  const char* const p = pending_.data();
  const size_t n = pending_.size();
  // A negative bound becomes zero, so every non-blank line then drops its block.
  const size_t limit = max_block_bytes_ < 0 ? 0 : static_cast<size_t>(max_block_bytes_);
  // Returns n when the byte is absent, so min(lf, cr) == n means no terminator is left.
  const auto find = [p, n](char c, size_t from) -> size_t {
    const void* hit = std::memchr(p + from, c, n - from);
    return hit ? static_cast<size_t>(static_cast<const char*>(hit) - p) : n;
  };
  // Next LF and next CR, each searched again only once passed, so a stream
  // using one terminator kind is not rescanned for the other.
  size_t lf = find('\n', pos);
  size_t cr = find('\r', pos);
  size_t line_start = 0;
  for (;;) {
    if (lf < pos) lf = find('\n', pos);
    if (cr < pos) cr = find('\r', pos);
    const size_t end = std::min(lf, cr);
    if (end == n) break;
    SseLineEnding kind = SseLineEnding::Lf;
    size_t next = end + 1;
    if (p[end] == '\r') {
      // Leaves the CR in pending_; the next feed sets pos back onto it.
      if (end + 1 == n) break;  // the next read may start with the LF
      if (p[end + 1] == '\n') {
        kind = SseLineEnding::CrLf;
        next = end + 2;
      } else {
        kind = SseLineEnding::Cr;
      }
    }
    const std::string_view line(p + line_start, end - line_start);
    const std::string_view with_ending(p + line_start, next - line_start);
    // A blank line closes the block only if the block holds lines; raw_ is cleared either way, so
    // blank lines between events never pile up.
    if (line.empty()) {
      if (!lines_.empty()) {
        raw_.append(with_ending);
        // The block's ending is the closing blank line's terminator, which is how a re-encoded
        // event can match the stream's style.
        blocks.push_back(SseBlock{std::move(lines_), std::move(raw_), kind});
        lines_.clear();
      }
      raw_.clear();
    } else if (raw_.size() + with_ending.size() > limit) {
      dropBlock();
    } else {
      raw_.append(with_ending);
      lines_.emplace_back(line);
    }
    // Moving pos past this line is what makes the next iteration re-search lf or cr once they lie
    // behind it.
    line_start = pos = next;
  }

  const size_t rest = n - line_start;
  // A lone CR left is a blank line closing the block; like any blank line it
  // does not count against the bound.
  const bool closing_cr = rest == 1 && p[line_start] == '\r';
  // Checks the unfinished tail too, so a line that never ends cannot grow pending_ without bound.
  if (rest > 0 && !closing_cr && raw_.size() + rest > limit) {
    // A lone trailing CR already ended the line; otherwise the rest of it is
    // still to come and is skipped.
    skipping_line_ = p[n - 1] != '\r';
    dropBlock();
    std::string().swap(pending_);
  } else {
    pending_.erase(0, line_start);
  }
  return blocks;
}

// A final line without a terminator still counts, minus a dangling CR. The returned raw has no
// closing blank line, and its ending is reported as Lf.
std::optional<SseBlock> SseParser::finish() {
  if (!pending_.empty()) {
    raw_.append(pending_);
    std::string_view line = pending_;
    if (line.back() == '\r') line.remove_suffix(1);
    if (!line.empty()) lines_.emplace_back(line);
    pending_.clear();
  }
  skipping_line_ = false;
  if (lines_.empty()) {
    raw_.clear();
    return std::nullopt;
  }
  SseBlock block{std::move(lines_), std::move(raw_), SseLineEnding::Lf};
  lines_.clear();
  raw_.clear();
  return block;
}

SseEvent parseSseBlock(const SseBlock& block) {
  SseEvent event;
  for (const std::string& line : block.lines) {
    if (line.empty()) continue;
    if (line.front() == ':') {
      // Keeps everything after the colon, including a leading space, which is why encodeSseFields
      // writes comments as ":" plus the text unchanged.
      event.comments.push_back(line.substr(1));
      continue;
    }
    const auto colon = line.find(':');
    // A line without a colon is a field whose name is the whole line and whose value is empty.
    if (colon == std::string::npos) {
      event.fields.emplace_back(line, std::string());
      continue;
    }
    const std::string_view name(line.data(), colon);
    std::string_view value(line.data() + colon + 1, line.size() - colon - 1);
    // Only one space is removed, so "data:  x" gives " x"; encoding writes "data: " plus " x",
    // which round-trips.
    if (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    if (name == "data") {
      event.data.emplace_back(value);
    } else if (name == "event") {
      // A repeated event, id or retry line overwrites the earlier one, so the last one wins.
      event.event = std::string(value);
    } else if (name == "id") {
      event.id = std::string(value);
    } else if (name == "retry") {
      event.retry = std::string(value);
    } else {
      event.fields.emplace_back(std::string(name), std::string(value));
    }
  }
  return event;
}

// With no data lines, `joined` is cleared and the empty view is returned.
std::string_view sseData(const SseEvent& event, std::string& joined) {
  if (event.data.size() == 1) return event.data.front();
  joined.clear();
  for (size_t i = 0; i < event.data.size(); ++i) {
    if (i > 0) joined.push_back('\n');
    joined.append(event.data[i]);
  }
  return joined;
}

// Lf and any value outside the enum both give "\n".
std::string_view sseLineEndingText(SseLineEnding ending) {
  switch (ending) {
    case SseLineEnding::CrLf:
      return "\r\n";
    case SseLineEnding::Cr:
      return "\r";
    case SseLineEnding::Lf:
      break;
  }
  return "\n";
}

// Writes fields in a fixed order (comments, event, data, id, retry, then the rest), not in the
// order they arrived, so only the raw block keeps the original byte order.
std::string encodeSseFields(const SseEvent& event, SseLineEnding ending) {
  const std::string_view eol = sseLineEndingText(ending);
  std::string out;
  for (const auto& comment : event.comments) appendLine(out, ":", comment, eol);
  if (event.event) appendLine(out, "event: ", *event.event, eol);
  for (const auto& data : event.data) appendLine(out, "data: ", data, eol);
  if (event.id) appendLine(out, "id: ", *event.id, eol);
  if (event.retry) appendLine(out, "retry: ", *event.retry, eol);
  for (const auto& [name, value] : event.fields) {
    out.append(name);
    appendLine(out, ": ", value, eol);
  }
  return out;
}

std::string encodeSseEvent(const SseEvent& event, SseLineEnding ending) {
  std::string out = encodeSseFields(event, ending);
  out.append(sseLineEndingText(ending));
  return out;
}

SseEvent sseDataEvent(std::string data) {
  SseEvent event;
  event.data.push_back(std::move(data));
  return event;
}

}  // namespace velmora
