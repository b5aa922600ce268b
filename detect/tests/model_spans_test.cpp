#include "detect/model_spans.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace velmora {
namespace model_spans_test {

std::vector<std::pair<size_t, size_t>> windows(size_t tokens, size_t window, size_t overlap) {
  std::vector<std::pair<size_t, size_t>> out;
  for (const ModelWindow& w : modelWindows(tokens, window, overlap)) out.emplace_back(w.start, w.end);
  return out;
}

TEST(ModelWindows, OverlapAndStep) {
  using W = std::vector<std::pair<size_t, size_t>>;
  EXPECT_EQ(windows(1000, 512, 64), (W{{0, 510}, {446, 956}, {892, 1000}}));
  EXPECT_EQ(windows(510, 512, 64), (W{{0, 510}}));
  EXPECT_EQ(windows(511, 512, 64), (W{{0, 510}, {446, 511}}));
  EXPECT_EQ(windows(1, 512, 64), (W{{0, 1}}));
  // An overlap that leaves no step: windows follow each other without one.
  EXPECT_EQ(windows(3, 3, 32), (W{{0, 1}, {1, 2}, {2, 3}}));
  EXPECT_EQ(windows(30, 16, 32), (W{{0, 14}, {14, 28}, {28, 30}}));
  EXPECT_TRUE(windows(0, 512, 64).empty());
}

TEST(ModelWindows, OverlapFollowsTheWindow) {
  EXPECT_EQ(windowOverlap(128), 32u);
  EXPECT_EQ(windowOverlap(263), 32u);
  EXPECT_EQ(windowOverlap(264), 33u);
  EXPECT_EQ(windowOverlap(512), 64u);
  EXPECT_EQ(windowOverlap(1024), 128u);
}

const ModelHead kPerson{"PERSON", "logits_PERSON", {"O", "B-PERSON-Name", "I-PERSON-Name", "B-PERSON"}, 1.0f};

// One window of five text tokens (code points 0..5) between the begin and
// end tokens; rows hold the logits of each input position.
std::vector<ModelSpan> decode(const std::vector<std::vector<float>>& textRows, const ModelHead& head = kPerson) {
  const size_t classes = textRows.front().size();
  std::vector<float> rows(classes, 9.0f);  // the begin token: never read
  std::vector<TokenSpan> positions = {TokenSpan{}};
  for (size_t i = 0; i < textRows.size(); ++i) {
    rows.insert(rows.end(), textRows[i].begin(), textRows[i].end());
    positions.push_back({static_cast<int32_t>(i), i, i + 1});
  }
  rows.insert(rows.end(), classes, 9.0f);
  positions.push_back(TokenSpan{});
  std::vector<ModelSpan> out;
  decodeHeadRows(rows.data(), classes, head, positions, out);
  return out;
}

float softmaxTop(std::vector<float> x) {
  float top = x[0];
  for (float v : x) top = std::max(top, v);
  float sum = 0;
  for (float v : x) sum += std::exp(v - top);
  return 1.0f / sum;
}

TEST(DecodeHeadRows, BeginInsideOutsideMakeScoredSpans) {
  const std::vector<float> o = {5, 0, 0, 0};
  const std::vector<float> b = {0, 3, 0, 0};
  const std::vector<float> i1 = {0, 0, 2, 0};
  const std::vector<float> i2 = {0, 1, 4, 0};
  const auto spans = decode({o, b, i1, i2, o});
  ASSERT_EQ(spans.size(), 1u);
  EXPECT_EQ(spans[0].type, "PERSON");
  EXPECT_EQ(spans[0].tier, "name");
  EXPECT_EQ(spans[0].start, 1u);
  EXPECT_EQ(spans[0].end, 4u);
  EXPECT_FLOAT_EQ(spans[0].score, (softmaxTop(b) + softmaxTop(i1) + softmaxTop(i2)) / 3.0f);
}

TEST(DecodeHeadRows, LabelEdgeCases) {
  const std::vector<float> o = {5, 0, 0, 0};
  const std::vector<float> b = {0, 3, 0, 0};
  const std::vector<float> i = {0, 0, 3, 0};
  const std::vector<float> oneDash = {0, 0, 0, 3};
  using S = std::vector<std::pair<size_t, size_t>>;
  const auto ranges = [](const std::vector<ModelSpan>& spans) {
    S out;
    for (const ModelSpan& s : spans) out.emplace_back(s.start, s.end);
    return out;
  };
  // B-PERSON (one dash) is outside; I without an open span opens one; B
  // right after an open span starts a new one.
  EXPECT_EQ(ranges(decode({b, oneDash, b, i, o})), (S{{0, 1}, {2, 4}}));
  EXPECT_EQ(ranges(decode({i, i, o, o, o})), (S{{0, 2}}));
  EXPECT_EQ(ranges(decode({b, b, i, o, b})), (S{{0, 1}, {1, 3}, {4, 5}}));
  // Equal largest logits: the lower class wins (O here).
  EXPECT_TRUE(decode({{3, 3, 0, 0}, o, o, o, o}).empty());
  // A class beyond the label list reads as the first label.
  EXPECT_TRUE(decode({{0, 0, 0, 0, 7}, {5, 0, 0, 0, 0}}).empty());
  const ModelHead beginFirst{"CITY", "logits_CITY", {"B-CITY-x"}, 1.0f};
  EXPECT_EQ(ranges(decode({{0, 7}, {0, 7}}, beginFirst)), (S{{0, 1}, {1, 2}}));
}

TEST(DecodeHeadRows, CalibrationDividesTheLogits) {
  ModelHead scaled = kPerson;
  scaled.scale = 4.0f;
  const auto spans = decode({{0, 1.6f, 0, 0}, {5, 0, 0, 0}}, scaled);
  ASSERT_EQ(spans.size(), 1u);
  EXPECT_FLOAT_EQ(spans[0].score, softmaxTop({0, 0.4f, 0, 0}));
}

// Three uncalibrated classes take a loop of their own; it must decode like
// the general one, which sees the same rows with a fourth class that never
// wins and adds nothing to the softmax.
TEST(DecodeHeadRows, ThreeClassHeadsDecodeLikeAnyOther) {
  const ModelHead bio{"PERSON", "logits_PERSON", {"O", "B-PERSON-Name", "I-PERSON-Name"}, 1.0f};
  const float never = -std::numeric_limits<float>::infinity();
  const std::vector<std::vector<std::vector<float>>> windows = {
      {{5, 0, 0}, {0, 3, 0}, {0, 0, 2}, {0, 1, 4}, {5, 0, 0}},
      {{3, 3, 0}, {0, 2, 2}, {0, 0, 2}, {1, 2, 1.5f}, {0, 0, 1}},
      {{0, 0, 2}, {0, 0, 2}, {0, 3, 0}, {0, 3, 0}, {0, 0, 0.5f}},
  };
  for (const auto& rows : windows) {
    std::vector<std::vector<float>> widened = rows;
    for (std::vector<float>& row : widened) row.push_back(never);
    const auto fast = decode(rows, bio);
    const auto general = decode(widened, kPerson);
    ASSERT_EQ(fast.size(), general.size());
    for (size_t i = 0; i < fast.size(); ++i) {
      EXPECT_EQ(fast[i].start, general[i].start);
      EXPECT_EQ(fast[i].end, general[i].end);
      EXPECT_EQ(fast[i].tier, general[i].tier);
      EXPECT_EQ(fast[i].score, general[i].score);
    }
  }
  // Ties go to the lower class: O over B, then B over I.
  const auto tied = decode({{3, 3, 0}, {0, 2, 2}, {0, 0, 2}, {5, 0, 0}, {5, 0, 0}}, bio);
  ASSERT_EQ(tied.size(), 1u);
  EXPECT_EQ(tied[0].start, 1u);
  EXPECT_EQ(tied[0].end, 3u);
  EXPECT_FLOAT_EQ(tied[0].score, (softmaxTop({0, 2, 2}) + softmaxTop({0, 0, 2})) / 2.0f);
}

ModelSpan span(const char* type, size_t start, size_t end, float score) { return {type, "t", start, end, score}; }

TEST(MergeSegmentSpans, UnionKeepsOnlyConfidentNewFinds) {
  std::vector<ModelSpan> held = {span("PERSON", 0, 5, 0.97f), span("CITY", 10, 15, 0.95f)};
  mergeSegmentSpans(held,
                    {span("PERSON", 20, 25, 0.94f), span("PERSON", 2, 6, 0.96f), span("CITY", 12, 14, 0.96f),
                     span("ORG", 0, 5, 0.96f), span("PERSON", 30, 35, 0.99f), span("PERSON", 31, 33, 0.98f)},
                    kSegmentUnion);
  std::vector<std::string> kept;
  for (const ModelSpan& s : held) kept.push_back(s.type + "@" + std::to_string(s.start));
  EXPECT_EQ(kept, (std::vector<std::string>{"PERSON@0", "CITY@10", "CITY@12", "ORG@0", "PERSON@30"}));

  std::vector<ModelSpan> sentences;
  mergeSegmentSpans(sentences, {span("PERSON", 0, 5, 0.2f), span("PERSON", 0, 5, 0.1f)}, kSegmentSentence);
  EXPECT_EQ(sentences.size(), 2u);
}

TEST(JoinWindowSpans, OverlapsOfOneTypeBecomeOneSpan) {
  std::vector<ModelSpan> spans = {
      span("STREET", 10, 14, 0.96f),  // a window ending inside the street
      span("PERSON", 0, 5, 0.9f),     span("PERSON", 0, 5, 0.9f),  // the same find twice
      span("STREET", 10, 21, 0.84f),  span("STREET", 15, 21, 0.7f),
      span("CITY", 12, 16, 0.9f),     // another type over the street
      span("PERSON", 5, 9, 0.9f),     // touches the first name, no overlap
      span("PERSON", 30, 40, 0.9f),   span("PERSON", 35, 45, 0.3f),  // below the threshold
      span("PERSON", 50, 55, 0.6f),   span("PERSON", 54, 60, 0.7f), span("PERSON", 59, 62, 0.8f),
  };
  joinWindowSpans(spans, 0.5f);
  std::vector<std::string> got;
  for (const ModelSpan& s : spans) {
    got.push_back(s.type + ":" + std::to_string(s.start) + "-" + std::to_string(s.end) + "@" +
                  std::to_string(s.score).substr(0, 4));
  }
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::string>{"CITY:12-16@0.90", "PERSON:0-5@0.90", "PERSON:30-40@0.90",
                                           "PERSON:35-45@0.30", "PERSON:5-9@0.90", "PERSON:50-62@0.80",
                                           "STREET:10-21@0.96"}));
}

std::vector<std::string> selected(const std::vector<ModelSpan>& spans, std::string_view text,
                                  float threshold = 0.5f) {
  std::vector<std::string> out;
  for (const ModelSpan& s : selectModelSpans(spans, text, utf8CodePointOffsets(text), threshold)) {
    out.push_back(s.type + ":" + std::to_string(s.start) + "-" + std::to_string(s.end));
  }
  return out;
}

TEST(SelectModelSpans, TrimsThenKeepsTheBestOfEachTypeByStart) {
  const std::string text = "Ann Lee\xC2\xA0 in Rome   ";  // the no-break space is code point 7
  EXPECT_EQ(selected({span("PERSON", 0, 9, 0.9f), span("PERSON", 0, 3, 0.8f), span("CITY", 4, 7, 0.7f),
                      span("CITY", 13, 16, 0.9f), span("CITY", 17, 19, 0.99f)},
                     text),
            (std::vector<std::string>{"PERSON:0-7", "CITY:4-7", "CITY:13-16"}));
  // The threshold itself passes; below it and NaN do not.
  EXPECT_EQ(selected({span("PERSON", 0, 3, 0.5f), span("CITY", 4, 7, 0.49f),
                      span("ORG", 0, 3, std::numeric_limits<float>::quiet_NaN())},
                     text),
            (std::vector<std::string>{"PERSON:0-3"}));
  // Same start: the shorter first.
  EXPECT_EQ(selected({span("PERSON", 0, 7, 0.6f), span("CITY", 0, 3, 0.7f)}, text),
            (std::vector<std::string>{"CITY:0-3", "PERSON:0-7"}));
}

TEST(SelectModelSpans, AnOverlapWithAnyKeptSpanOfTheTypeLoses) {
  const std::string text(40, 'x');
  // Kept first: 0-10, 12-14 and 20-30. Of the rest, 5-13 overlaps two kept
  // spans, 5-11 and 29-35 one each, 25-26 lies inside one; 10-12 and 14-20
  // touch kept spans only at their ends.
  EXPECT_EQ(selected({span("PERSON", 5, 13, 0.8f), span("PERSON", 0, 10, 0.9f), span("PERSON", 12, 14, 0.9f),
                      span("PERSON", 20, 30, 0.9f), span("PERSON", 5, 11, 0.7f), span("PERSON", 10, 12, 0.6f),
                      span("PERSON", 29, 35, 0.6f), span("PERSON", 25, 26, 0.6f), span("PERSON", 14, 20, 0.6f),
                      span("CITY", 5, 13, 0.6f)},
                     text),
            (std::vector<std::string>{"PERSON:0-10", "CITY:5-13", "PERSON:10-12", "PERSON:12-14", "PERSON:14-20",
                                      "PERSON:20-30"}));
}

TEST(IsUnicodeSpace, TheListedCodePointsOnly) {
  for (const char* yes : {"\t", "\n", "\v", "\f", "\r", " ", "\xC2\xA0", "\xE2\x80\x89", "\xE3\x80\x80"}) {
    EXPECT_TRUE(isUnicodeSpace(yes)) << yes;
  }
  for (const char* no : {"a", "", "\xE2\x80\x8B", "\xC2\xA1", "\xF0\x9F\x98\x80", "\x1F"}) {
    EXPECT_FALSE(isUnicodeSpace(no)) << no;
  }
}

}  // namespace
}  // namespace velmora
