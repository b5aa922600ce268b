#include "detect/model_spans.h"

#include <algorithm>
#include <cmath>
#include <iterator>
#include <numeric>

#include "detect/vault.h"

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

void decodeHeadRows(const float* rows, size_t classes, const ModelHead& head, std::span<const TokenSpan> positions,
                    std::vector<ModelSpan>& out) {
  if (head.labels.empty()) return;  // the loader refuses such heads
  // What each label means, worked out once instead of at every token.
  struct LabelMeaning {
    bool outside = true;
    bool begins = false;
    std::string_view tier;  // not yet lower-cased
  };
  std::vector<LabelMeaning> meanings(head.labels.size());
  for (size_t k = 0; k < head.labels.size(); ++k) {
    const std::string& label = head.labels[k];
    if (isOutside(label)) continue;
    meanings[k] = {false, label.front() == 'B', std::string_view(label).substr(label.rfind('-') + 1)};
  }

  // The open span, if any: its strings are only made when it closes.
  bool open = false;
  std::string_view tier;
  size_t start = 0;
  size_t end = 0;
  float sum = 0.0f;  // of the probabilities, added in order
  size_t count = 0;
  const auto close = [&] {
    if (!open) return;
    if (start < end) out.push_back({head.name, lowercaseCopy(tier), start, end, sum / static_cast<float>(count)});
    open = false;
  };
  // One loop per kind of head, so that the common one (three classes, no
  // calibration; dividing by 1 changes no value) runs without loops or
  // divisions inside a row. kClasses 0: any number of classes.
  const auto decode = [&]<size_t kClasses, bool kScaled>() {
    const size_t width = kClasses != 0 ? kClasses : classes;
    const float scale = head.scale;
    const auto value = [scale](float logit) { return kScaled ? logit / scale : logit; };
    for (size_t j = 0; j < positions.size(); ++j) {
      const TokenSpan& token = positions[j];
      if (token.start == token.end) continue;
      const float* row = rows + j * width;
      // The first of the largest values.
      size_t best = 0;
      float top = value(row[0]);
      for (size_t k = 1; k < width; ++k) {
        const float x = value(row[k]);
        if (x > top) {
          top = x;
          best = k;
        }
      }
      const LabelMeaning& meaning = meanings[best < meanings.size() ? best : 0];
      if (meaning.outside) {
        close();
        continue;
      }
      // Only tokens inside a span need their probability.
      float total = 0.0f;
      for (size_t k = 0; k < width; ++k) total += std::exp(value(row[k]) - top);
      const float probability = 1.0f / total;  // exp(top - top) / total

      if (meaning.begins || !open) {
        close();
        open = true;
        tier = meaning.tier;
        start = token.start;
        sum = 0.0f;
        count = 0;
      }
      end = token.end;
      sum += probability;
      ++count;
    }
  };
  const bool scaled = head.scale != 1.0f;
  if (classes == 3 && !scaled) {
    decode.template operator()<3, false>();
  } else if (scaled) {
    decode.template operator()<0, true>();
  } else {
    decode.template operator()<0, false>();
  }
  close();
}

void joinWindowSpans(std::vector<ModelSpan>& spans, float threshold) {
  std::vector<size_t> order;
  for (size_t i = 0; i < spans.size(); ++i) {
    if (spans[i].score >= threshold) order.push_back(i);
  }
  std::sort(order.begin(), order.end(), [&](size_t a, size_t b) {
    const int byType = spans[a].type.compare(spans[b].type);
    return byType != 0 ? byType < 0 : spans[a].start < spans[b].start;
  });
  std::vector<bool> joined(spans.size(), false);
  size_t open = order.empty() ? 0 : order.front();
  for (size_t k = 1; k < order.size(); ++k) {
    ModelSpan& held = spans[open];
    const ModelSpan& next = spans[order[k]];
    if (next.type != held.type || next.start >= held.end) {
      open = order[k];
      continue;
    }
    held.end = std::max(held.end, next.end);
    held.score = std::max(held.score, next.score);
    joined[order[k]] = true;
  }
  size_t kept = 0;
  for (size_t i = 0; i < spans.size(); ++i) {
    if (joined[i]) continue;
    if (kept != i) spans[kept] = std::move(spans[i]);
    ++kept;
  }
  spans.resize(kept);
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
  // Best first, by index so that no span moves; equal scores keep their order.
  std::vector<size_t> order(spans.size());
  std::iota(order.begin(), order.end(), size_t{0});
  std::stable_sort(order.begin(), order.end(),
                   [&](size_t a, size_t b) { return spans[a].score > spans[b].score; });

  // The kept ranges of each type, by start. They never overlap each other,
  // so the only one that can overlap a new span is the last to start before
  // that span ends.
  struct KeptOfType {
    std::string_view type;
    std::vector<std::pair<size_t, size_t>> ranges;
  };
  std::vector<KeptOfType> keptByType;
  std::vector<size_t> kept;
  for (const size_t index : order) {
    const ModelSpan& span = spans[index];
    auto group = std::find_if(keptByType.begin(), keptByType.end(),
                              [&](const KeptOfType& g) { return g.type == span.type; });
    if (group == keptByType.end()) group = keptByType.insert(keptByType.end(), KeptOfType{span.type, {}});
    auto& ranges = group->ranges;
    const auto after = std::lower_bound(ranges.begin(), ranges.end(), span.end,
                                        [](const std::pair<size_t, size_t>& r, size_t end) { return r.first < end; });
    if (after != ranges.begin() && std::prev(after)->second > span.start) continue;
    ranges.insert(after, {span.start, span.end});
    kept.push_back(index);
  }
  std::stable_sort(kept.begin(), kept.end(), [&](size_t a, size_t b) {
    return spans[a].start != spans[b].start ? spans[a].start < spans[b].start : spans[a].end < spans[b].end;
  });
  std::vector<ModelSpan> result;
  result.reserve(kept.size());
  for (const size_t index : kept) result.push_back(std::move(spans[index]));
  return result;
}

}  // namespace velmora
