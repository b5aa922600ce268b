#pragma once

#include <cstddef>
#include <deque>
#include <string>
#include <string_view>
#include <vector>

#include "records/transcript_entry.h"

namespace velmora {

// The most of a sent body the daemon's transcript keeps.
inline constexpr size_t kTranscriptBodyBytes = 2048;

// The RAM-only record of recent exchanges; never written to disk. Used from
// the event-loop thread only.
class Transcript {
 public:
  explicit Transcript(size_t maxEntries = 100, size_t maxBodyBytes = kTranscriptBodyBytes)
      : maxEntries(maxEntries), maxBodyBytes(maxBodyBytes) {}

  // Keeps the entry as the newest, its body capped at maxBodyBytes (cut
  // before a UTF-8 character that would straddle the cap) in an allocation
  // of its own size, and drops the oldest beyond maxEntries.
  void append(TranscriptEntry entry);
  // Copies of at most `limit` entries, newest first.
  std::vector<TranscriptEntry> snapshot(size_t limit) const;

 private:
  std::deque<TranscriptEntry> entries;
  size_t maxEntries;
  size_t maxBodyBytes;
};

// What of a sent body to hand to a transcript capped at maxBodyBytes: a copy
// of its start one byte past the cap (enough to see whether a character
// straddles it), flagged when that is not all of it.
void copyTranscriptBody(std::string_view body, TranscriptEntry& entry, size_t maxBodyBytes = kTranscriptBodyBytes);

// The request target as the transcript shows it: no query, and long
// identifier-like path segments replaced by "*".
std::string shapePath(std::string_view target);

}  // namespace velmora
