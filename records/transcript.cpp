#include "records/transcript.h"

#include <algorithm>

namespace velmora {

namespace {

// Length of the UTF-8 sequence a lead byte opens; 0 for a byte that opens none.
size_t sequenceLength(unsigned char lead) {
  if (lead >= 0xC0 && lead <= 0xDF) return 2;
  if (lead >= 0xE0 && lead <= 0xEF) return 3;
  if (lead >= 0xF0 && lead <= 0xF7) return 4;
  return 0;
}

// Where to cut `body` to at most `limit` bytes without splitting a character:
// the transcript document is serialised strictly later, and half a character
// would make it unwritable.
size_t utf8CutPoint(std::string_view body, size_t limit) {
  auto isContinuation = [&](size_t i) {
    return (static_cast<unsigned char>(body[i]) & 0xC0) == 0x80;
  };
  if (limit == 0 || !isContinuation(limit)) return limit;
  size_t lead = limit;
  while (lead > 0 && limit - lead < 3 && isContinuation(lead)) --lead;
  const size_t length = sequenceLength(static_cast<unsigned char>(body[lead]));
  // Only a real character crossing the limit moves the cut; stray bytes of an
  // already broken body are cut where they fall.
  return length != 0 && lead + length > limit ? lead : limit;
}

bool isIdentifierByte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_';
}

bool looksLikeIdentifier(std::string_view segment) {
  if (segment.size() <= 7) return false;
  bool digit = false;
  bool letter = false;
  for (const char c : segment) {
    if (!isIdentifierByte(c)) return false;
    if (c >= '0' && c <= '9') digit = true;
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) letter = true;
  }
  return digit || !letter;
}

}  // namespace

void Transcript::append(TranscriptEntry entry) {
  if (entry.sent_body.size() > maxBodyBytes) {
    // A copy, not a resize: a cut string keeps the whole body's allocation,
    // and a hundred of those is a hundred of the largest bodies.
    entry.sent_body = entry.sent_body.substr(0, utf8CutPoint(entry.sent_body, maxBodyBytes));
    entry.body_truncated = true;
  }
  entries.push_back(std::move(entry));
  while (entries.size() > maxEntries) entries.pop_front();
}

std::vector<TranscriptEntry> Transcript::snapshot(size_t limit) const {
  std::vector<TranscriptEntry> copies;
  copies.reserve(std::min(limit, entries.size()));
  for (auto it = entries.rbegin(); it != entries.rend() && copies.size() < limit; ++it) {
    copies.push_back(*it);
  }
  return copies;
}

void copyTranscriptBody(std::string_view body, TranscriptEntry& entry, size_t maxBodyBytes) {
  const size_t kept = std::min(body.size(), maxBodyBytes + 1);
  entry.sent_body.assign(body.substr(0, kept));
  if (kept < body.size()) entry.body_truncated = true;
}

std::string shapePath(std::string_view target) {
  const std::string_view path = target.substr(0, target.find('?'));
  std::string shaped;
  shaped.reserve(path.size());
  size_t start = 0;
  while (true) {
    const size_t slash = path.find('/', start);
    const std::string_view segment = path.substr(
        start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (looksLikeIdentifier(segment)) {
      shaped += '*';
    } else {
      shaped += segment;
    }
    if (slash == std::string_view::npos) break;
    shaped += '/';
    start = slash + 1;
  }
  return shaped;
}

}  // namespace velmora
