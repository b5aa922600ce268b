/*
 * Finds UUIDs written as 8-4-4-4-12 hex digits in a text, and tells whether a span overlaps one of
 * them without holding it whole and more.
 */
#include "detect/uuid_spans.h"

#include <algorithm>

namespace velmora {

namespace {

constexpr size_t kUuidLength = 36;

bool isHexDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

bool uuidAt(std::string_view text, size_t start) {
  if (text.size() - start < kUuidLength) return false;
  for (size_t i = 0; i < kUuidLength; ++i) {
    const bool hyphenPlace = i == 8 || i == 13 || i == 18 || i == 23;
    const char c = text[start + i];
    if (hyphenPlace ? c != '-' : !isHexDigit(c)) return false;
  }
  // A hex digit just before or after means the match sits inside a longer hex run, which is
  // rejected.
  if (start > 0 && isHexDigit(text[start - 1])) return false;
  const size_t end = start + kUuidLength;
  return end == text.size() || !isHexDigit(text[end]);
}

}  // namespace

std::vector<UuidSpan> findUuids(std::string_view text) {
  std::vector<UuidSpan> uuids;
  size_t from = 0;
  // Each hyphen is tried once as the first of a UUID, eight bytes in.
  for (size_t hyphen = text.find('-'); hyphen != std::string_view::npos; hyphen = text.find('-', from)) {
    if (hyphen >= 8 && uuidAt(text, hyphen - 8)) {
      uuids.push_back({hyphen - 8, hyphen - 8 + kUuidLength});
      // Searching resumes after the match, so the spans come out sorted and never overlap, as
      // isPartOfUuid's binary search needs.
      from = hyphen - 8 + kUuidLength;
    } else {
      from = hyphen + 1;
    }
  }
  return uuids;
}

bool isPartOfUuid(const std::vector<UuidSpan>& uuids, size_t start, size_t end) {
  // Finds the first UUID ending after start; the loop then visits each UUID that overlaps [start,
  // end).
  auto it = std::upper_bound(uuids.begin(), uuids.end(), start,
                             [](size_t at, const UuidSpan& uuid) { return at < uuid.end; });
  for (; it != uuids.end() && it->start < end; ++it) {
    // A span counts as part of a UUID unless it holds it whole and is longer: 0..36 over a UUID at
    // 0..36 is a part, 0..40 is not.
    const bool holdsItAndMore = start <= it->start && end >= it->end && end - start > kUuidLength;
    if (!holdsItAndMore) return true;
  }
  return false;
}

}  // namespace velmora
