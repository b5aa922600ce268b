#include "detect/model_spans.h"

#include <algorithm>
#include <cmath>

namespace velmora {

namespace {

constexpr float kSegmentScoreFloor = 0.95f;

bool overlaps(const ModelSpan& a, const ModelSpan& b) { return a.start < b.end && b.start < a.end; }

// "O", empty, or fewer than two dashes: outside.
bool isOutside(std::string_view label) {
  if (label.empty() || label == "O") return true;
  const size_t first = label.find('-');
  return first == std::string_view::npos || label.find('-', first + 1) == std::string_view::npos;
}

std::string lowerAscii(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lower;
}

}  // namespace

size_t windowOverlap(size_t window) { return window < 264 ? 32 : window / 8; }

std::vector<ModelWindow> modelWindows(size_t tokens, size_t window, size_t overlap) {
  std::vector<ModelWindow> windows;
  const size_t content = window - 2;
  const size_t step = overlap < content ? content - overlap : content;
  for (size_t start = 0; start < tokens; start += step) {
    const size_t end = std::min(start + content, tokens);
    windows.push_back({start, end});
    if (end == tokens) break;
  }
  return windows;
}

void decodeHeadRows(const float* rows, size_t classes, const ModelHead& head,
                    const std::vector<TokenSpan>& positions, std::vector<ModelSpan>& out) {
  if (head.labels.empty()) return;  // the loader refuses such heads
  // What each label means, worked out once instead of at every token.
  struct LabelMeaning {
    bool outside = true;
    bool begins = false;
    std::string tier;
  };
  std::vector<LabelMeaning> meanings(head.labels.size());
  for (size_t k = 0; k < head.labels.size(); ++k) {
    const std::string& label = head.labels[k];
    if (isOutside(label)) continue;
    meanings[k] = {false, label.front() == 'B', lowerAscii(std::string_view(label).substr(label.rfind('-') + 1))};
  }

  bool open = false;
  ModelSpan span;
  std::vector<float> probabilities;
  const auto close = [&] {
    if (!open) return;
    float sum = 0.0f;
    for (const float p : probabilities) sum += p;
    span.score = sum / static_cast<float>(probabilities.size());
    probabilities.clear();
    if (span.start < span.end) out.push_back(span);
    open = false;
  };
  std::vector<float> x(classes);
  for (size_t j = 0; j < positions.size(); ++j) {
    const TokenSpan& token = positions[j];
    if (token.start == token.end) continue;
    const float* row = rows + j * classes;
    size_t best = 0;
    for (size_t k = 0; k < classes; ++k) {
      x[k] = row[k] / head.scale;
      if (x[k] > x[best]) best = k;
    }
    const LabelMeaning& meaning = meanings[best < meanings.size() ? best : 0];
    if (meaning.outside) {
      close();
      continue;
    }
    // Only tokens inside a span need their probability.
    const float top = x[best];
    float sum = 0.0f;
    for (size_t k = 0; k < classes; ++k) sum += std::exp(x[k] - top);
    const float probability = 1.0f / sum;  // exp(top - top) / sum

    if (meaning.begins || !open) {
      close();
      span = ModelSpan{head.name, meaning.tier, token.start, token.end, 0.0f};
      open = true;
    } else {
      span.end = token.end;
    }
    probabilities.push_back(probability);
  }
  close();
}

void mergeSegmentSpans(std::vector<ModelSpan>& held, std::vector<ModelSpan> found, SegmentMode mode) {
  for (ModelSpan& span : found) {
    if (mode != kSegmentSentence) {
      if (span.score < kSegmentScoreFloor) continue;
      const bool beaten = std::any_of(held.begin(), held.end(), [&](const ModelSpan& other) {
        return other.type == span.type && overlaps(other, span) && other.score >= span.score;
      });
      if (beaten) continue;
    }
    held.push_back(std::move(span));
  }
}

bool isUnicodeSpace(std::string_view cp) {
  if (cp.size() == 1) return (cp[0] >= 0x09 && cp[0] <= 0x0D) || cp[0] == ' ';
  return cp == "\xC2\xA0" || cp == "\xE2\x80\x89" || cp == "\xE3\x80\x80";
}

std::vector<ModelSpan> selectModelSpans(std::vector<ModelSpan> spans, std::string_view text,
                                        const std::vector<size_t>& offsets, float threshold) {
  const size_t count = offsets.empty() ? 0 : offsets.size() - 1;
  const auto isSpaceAt = [&](size_t i) {
    return i < count && isUnicodeSpace(text.substr(offsets[i], offsets[i + 1] - offsets[i]));
  };
  for (ModelSpan& span : spans) {
    while (span.start < span.end && isSpaceAt(span.start)) ++span.start;
    while (span.start < span.end && isSpaceAt(span.end - 1)) --span.end;
  }
  // Spans that cannot pass go first, so that no NaN score reaches the sort.
  std::erase_if(spans, [&](const ModelSpan& span) { return span.start >= span.end || !(span.score >= threshold); });
  std::stable_sort(spans.begin(), spans.end(),
                   [](const ModelSpan& a, const ModelSpan& b) { return a.score > b.score; });
  std::vector<ModelSpan> kept;
  for (ModelSpan& span : spans) {
    const bool taken = std::any_of(kept.begin(), kept.end(), [&](const ModelSpan& other) {
      return other.type == span.type && overlaps(other, span);
    });
    if (!taken) kept.push_back(std::move(span));
  }
  std::stable_sort(kept.begin(), kept.end(), [](const ModelSpan& a, const ModelSpan& b) {
    return a.start != b.start ? a.start < b.start : a.end < b.end;
  });
  return kept;
}

}  // namespace velmora
