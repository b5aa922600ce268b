#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <utility>
#include <vector>

namespace velmora {

// How a model bundle wants its text segmented.
using SegmentMode = int32_t;
inline constexpr SegmentMode kSegmentNone = 0;      // whole text only
inline constexpr SegmentMode kSegmentAuto = 1;      // whole text; sentences too for long texts
inline constexpr SegmentMode kSegmentUnion = 2;     // whole text and sentences
inline constexpr SegmentMode kSegmentSentence = 3;  // sentences only

// "none", "auto", "union", "sentence" (exact bytes); anything else: fallback.
int parseSegmentMode(std::string_view text, int fallback);

// The code point between offsets[index] and offsets[index + 1], decoded by
// its byte length alone; U+FFFD for a length of 0 or above 4. Both entries
// must exist.
uint32_t decodeCodePointAt(std::string_view text, const std::vector<size_t>& offsets,
                           size_t index);

// Sentence segments of the text as [start, end) code-point indices, in text
// order, non-overlapping, non-empty and trimmed of white space. `offsets`
// holds the byte offset of each code point plus a final entry for the end.
std::vector<std::pair<size_t, size_t>> splitSegments(std::string_view text,
                                                     const std::vector<size_t>& offsets);

}  // namespace velmora
