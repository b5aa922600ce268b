#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velmora {

enum class SseLineEnding : int32_t {
  Lf = 0,    // "\n"
  CrLf = 1,  // "\r\n"
  Cr = 2,    // "\r"
};

// One event block as cut from a stream, with the exact bytes it came in.
struct SseBlock {
  std::vector<std::string> lines;  // non-empty lines, without terminators
  std::string raw;                 // lines with terminators plus the closing blank line
  SseLineEnding line_ending = SseLineEnding::Lf;  // terminator of the closing blank line
};

struct SseEvent {
  std::vector<std::string> data;
  std::optional<std::string> event;
  std::optional<std::string> id;
  std::optional<std::string> retry;
  std::vector<std::string> comments;
  std::vector<std::pair<std::string, std::string>> fields;

  bool isEmpty() const;
};

// An open block (its raw bytes plus the unfinished line) never grows beyond
// this; a larger one is dropped so a stream that never ends a line cannot
// exhaust memory.
inline constexpr int64_t kMaxSseBlockBytes = int64_t{16} * 1024 * 1024;

// The largest event the daemon reads whole when it meters or restores a
// stream: as large as the largest body it takes in, since an answer may
// quote a request back in one event.
inline constexpr int64_t kMaxStreamEventBytes = int64_t{64} * 1024 * 1024;

// Cuts a byte stream into event blocks as the bytes arrive. One per stream.
class SseParser {
 public:
  explicit SseParser(int64_t max_block_bytes = kMaxSseBlockBytes);

  // Every block these bytes complete, in stream order.
  std::vector<SseBlock> feed(std::string_view bytes);
  // The block still open at the end of the stream, if any; empties the parser.
  std::optional<SseBlock> finish();
  // Blocks dropped so far for growing past the bound.
  int64_t dropped() const { return dropped_; }

 private:
  void dropBlock();

  std::string pending_;
  std::vector<std::string> lines_;
  std::string raw_;
  int64_t max_block_bytes_;
  bool skipping_line_ = false;  // discarding the rest of an oversized line
  int64_t dropped_ = 0;
};

SseEvent parseSseBlock(const SseBlock& block);
// The event's data as a client reads it: its data lines joined by LF. A
// single line is viewed where it stands; `joined` holds the join of more.
std::string_view sseData(const SseEvent& event, std::string& joined);
// The event's lines, each ended by `ending`, without the closing blank line.
std::string encodeSseFields(const SseEvent& event, SseLineEnding ending);
// encodeSseFields plus the blank line that ends the event.
std::string encodeSseEvent(const SseEvent& event, SseLineEnding ending);
std::string_view sseLineEndingText(SseLineEnding ending);
SseEvent sseDataEvent(std::string data);

}  // namespace velmora
