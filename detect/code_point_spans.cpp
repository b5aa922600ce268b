#include "detect/code_point_spans.h"

#include <algorithm>
#include <cstdint>
#include <utility>

#include "detect/cancel_state.h"

namespace velmora {
namespace {

constexpr size_t kCancelCheckInterval = 65536;

size_t leadByteLength(unsigned char lead) {
  if (lead < 0x80) return 1;
  if ((lead & 0xE0) == 0xC0) return 2;
  if ((lead & 0xF0) == 0xE0) return 3;
  if ((lead & 0xF8) == 0xF0) return 4;
  return 1;
}

}  // namespace

void codePointSpansToBytes(std::string_view text, std::vector<CodePointSpan>& spans) {
  // Every end of every range, by code-point index: the walk meets them in
  // that order.
  struct End {
    size_t index;
    size_t span;
    bool last;
  };
  std::vector<End> ends;
  ends.reserve(spans.size() * 2);
  for (size_t k = 0; k < spans.size(); ++k) {
    CodePointSpan& span = spans[k];
    span.fits = false;
    if (span.last < span.first) continue;
    ends.push_back({span.first, k, false});
    ends.push_back({span.last, k, true});
  }
  std::sort(ends.begin(), ends.end(), [](const End& a, const End& b) { return a.index < b.index; });

  size_t pos = 0;
  size_t index = 0;
  size_t next = 0;
  while (next < ends.size()) {
    // Ranges past the text's last code point stay unconverted. A cut-short
    // last sequence leaves pos past the end; such a span never holds its
    // text, so anchoring treats it by its text instead.
    while (index < ends[next].index && pos < text.size()) {
      pos += leadByteLength(static_cast<unsigned char>(text[pos]));
      if (++index % kCancelCheckInterval == 0) throwIfCancelled();
    }
    if (index < ends[next].index) break;
    for (; next < ends.size() && ends[next].index == index; ++next) {
      CodePointSpan& span = spans[ends[next].span];
      if (ends[next].last) {
        span.byteEnd = pos;
        span.fits = true;
      } else {
        span.byteStart = pos;
      }
    }
  }
}

void FindSpans::add(std::optional<size_t> first, std::optional<size_t> last) {
  spanOf_.push_back(first && last ? spans_.size() : SIZE_MAX);
  if (first && last) spans_.push_back({*first, *last});
}

void FindSpans::place(std::string_view text, std::vector<DetectedEntity>& finds, bool positional) {
  codePointSpansToBytes(text, spans_);
  for (size_t k = 0; k < finds.size() && k < spanOf_.size(); ++k) {
    if (spanOf_[k] == SIZE_MAX || !spans_[spanOf_[k]].fits) continue;
    const CodePointSpan& span = spans_[spanOf_[k]];
    // Services count in UTF-16 units or bytes too, or give an empty span: a
    // span that does not hold the find's text says nothing of where it is,
    // and the find is looked up by its text, as one past the end is.
    if (positional && text.substr(span.byteStart, span.byteEnd - span.byteStart) != finds[k].text) continue;
    finds[k].start = span.byteStart;
    finds[k].end = span.byteEnd;
    if (positional) finds[k].positional = true;
  }
}

}  // namespace velmora
