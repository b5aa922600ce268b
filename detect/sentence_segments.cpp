#include "detect/sentence_segments.h"

namespace velmora {
namespace {

constexpr uint32_t kLineFeed = 0x0A;
constexpr size_t kMergeBelow = 24;    // shorter segments join the one before
constexpr size_t kMaxSegment = 600;   // longer ones are cut, at a space if any

bool isTerminator(uint32_t cp) {
  return cp == 0x2E || cp == 0x21 || cp == 0x3F || cp == 0x2026 || cp == 0x3002 ||
         cp == 0xFF01 || cp == 0xFF1F;
}

bool isCloser(uint32_t cp) {
  return cp == 0x22 || cp == 0x27 || cp == 0x29 || cp == 0x5D || cp == 0x2019 || cp == 0x201D ||
         cp == 0xBB;
}

bool isWhiteSpace(uint32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0xA0 || cp == 0x2009 || cp == 0x3000;
}

bool isBlank(uint32_t cp) { return cp == 0x09 || cp == 0x20; }

}  // namespace

int parseSegmentMode(std::string_view text, int fallback) {
  if (text == "none") return kSegmentNone;
  if (text == "auto") return kSegmentAuto;
  if (text == "union") return kSegmentUnion;
  if (text == "sentence") return kSegmentSentence;
  return fallback;
}

uint32_t decodeCodePointAt(std::string_view text, const std::vector<size_t>& offsets,
                           size_t index) {
  const size_t begin = offsets[index];
  const size_t end = offsets[index + 1];
  // A table that does not fit the text must not make us read past it.
  if (begin > end || end > text.size()) return 0xFFFD;
  const auto b = [&](size_t k) {
    return static_cast<uint32_t>(static_cast<unsigned char>(text[begin + k]));
  };
  switch (end - begin) {
    case 1:
      return b(0);
    case 2:
      return ((b(0) & 0x1F) << 6) | (b(1) & 0x3F);
    case 3:
      return ((b(0) & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F);
    case 4:
      return ((b(0) & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F);
    default:
      return 0xFFFD;
  }
}

std::vector<std::pair<size_t, size_t>> splitSegments(std::string_view text,
                                                     const std::vector<size_t>& offsets) {
  std::vector<std::pair<size_t, size_t>> result;
  if (offsets.size() < 2) return result;
  const size_t n = offsets.size() - 1;
  const auto cp = [&](size_t i) { return decodeCodePointAt(text, offsets, i); };

  // Raw sentences: cut at paragraph breaks and after a terminator (plus any
  // closers) that white space follows.
  std::vector<std::pair<size_t, size_t>> raw;
  size_t d = 0;
  size_t c = 0;
  bool textEnded = false;
  while (c < n) {
    if (cp(c) == kLineFeed) {
      size_t a = c + 1;
      while (a < n && isBlank(cp(a))) ++a;
      if (a < n && cp(a) == kLineFeed) {
        if (d < c) raw.emplace_back(d, c);
        d = c = a + 1;
        continue;
      }
    }
    if (c > 0 && isTerminator(cp(c - 1))) {
      size_t a = c;
      while (a < n && isCloser(cp(a))) ++a;
      if (a < n && isWhiteSpace(cp(a))) {
        while (a < n && isWhiteSpace(cp(a))) ++a;
        if (d < c) raw.emplace_back(d, c);
        if (a == n) {
          textEnded = true;
          break;
        }
        d = c = a;
        continue;
      }
    }
    ++c;
  }
  if (!textEnded && d < n) raw.emplace_back(d, n);

  for (auto [i, e] : raw) {
    while (i < e && isWhiteSpace(cp(i))) ++i;
    if (i == e) continue;
    while (e > i && isWhiteSpace(cp(e - 1))) --e;

    // The first segment stays on its own however short it is.
    if (!result.empty() && e - i < kMergeBelow) {
      result.back().second = e;
      continue;
    }
    while (e - i > kMaxSegment) {
      // Never cut off a piece short enough to have been merged.
      size_t j = i + kMaxSegment;
      for (size_t k = i + kMaxSegment - 1; k >= i + kMergeBelow; --k) {
        if (cp(k) == 0x20) {
          j = k;
          break;
        }
      }
      result.emplace_back(i, j);
      i = j;
      while (i < e && isWhiteSpace(cp(i))) ++i;
    }
    if (i < e) result.emplace_back(i, e);
  }
  return result;
}

}  // namespace velmora
