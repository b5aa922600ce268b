#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "detect/sentence_segments.h"
#include "detect/tokenizer.h"

namespace velmora {

// One classification head of the on-device model.
struct ModelHead {
  std::string name;        // as in the labels file, e.g. PERSON
  std::string outputName;  // "logits_" + name
  std::vector<std::string> labels;  // class k's label: "O" or prefix-HEAD-tier
  float scale = 1.0f;      // calibration divisor, always > 0
};

// A scored span of one head, in code points of the text it was decoded from.
struct ModelSpan {
  std::string type;  // the head's name, not yet canonical
  std::string tier;  // lower-cased text after the opening label's last '-'
  size_t start = 0;
  size_t end = 0;
  float score = 0.0f;  // mean probability of the span's tokens
};

// The tokens [start, end) that one model run covers.
struct ModelWindow {
  size_t start = 0;
  size_t end = 0;
};

// Tokens shared by consecutive windows of this size: 32 below 264, else an
// eighth of the window.
size_t windowOverlap(size_t window);

// The windows over `tokens` tokens: `window` slots per run, two of them for
// the begin and end tokens, consecutive windows sharing `overlap` tokens
// (none when the overlap leaves no step). `window` must be at least 3.
std::vector<ModelWindow> modelWindows(size_t tokens, size_t window, size_t overlap);

// Appends the spans of one head's logits for one window: `rows` holds at
// least positions.size() rows of `classes` floats, row j for input position
// j; positions without text (start == end) are skipped. `classes` >= 1.
void decodeHeadRows(const float* rows, size_t classes, const ModelHead& head, std::span<const TokenSpan> positions,
                    std::vector<ModelSpan>& out);

// Joins spans of one type that overlap into one span over both, scored as
// the surer of them. Overlapping windows give such spans: a window that cuts
// an entity sees only part of it, and its neighbour the rest or the whole, so
// keeping just one of them would leave part of the entity in clear. Spans
// scoring below the threshold are left as they are.
void joinWindowSpans(std::vector<ModelSpan>& spans, float threshold);

// Adds the spans of one sentence segment to `held`. In sentence mode all of
// them; otherwise a span scoring below 0.95, or overlapping a held span of
// the same type that scores at least as much, is dropped.
void mergeSegmentSpans(std::vector<ModelSpan>& held, std::vector<ModelSpan> found, SegmentMode mode);

// U+0009..U+000D, U+0020, U+00A0, U+2009 and U+3000, given the bytes of one
// code point.
bool isUnicodeSpace(std::string_view codePoint);

// Trims spaces off every span, keeps the best-scored span of each type where
// spans of one type overlap (scores below the threshold never), and returns
// the kept spans by start, then end. `offsets` is the text's code-point table.
std::vector<ModelSpan> selectModelSpans(std::vector<ModelSpan> spans, std::string_view text,
                                        const std::vector<size_t>& offsets, float threshold);

}  // namespace velmora
