#include "detect/sentence_segments.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "detect/tokenizer.h"

namespace velmora {
namespace sentence_segments_test {

using Segments = std::vector<std::pair<size_t, size_t>>;

Segments split(std::string_view text) { return splitSegments(text, utf8CodePointOffsets(text)); }

TEST(ParseSegmentMode, ExactNamesOnly) {
  EXPECT_EQ(parseSegmentMode("none", 3), kSegmentNone);
  EXPECT_EQ(parseSegmentMode("auto", 0), kSegmentAuto);
  EXPECT_EQ(parseSegmentMode("union", 0), kSegmentUnion);
  EXPECT_EQ(parseSegmentMode("sentence", 0), kSegmentSentence);
  EXPECT_EQ(parseSegmentMode("Sentence", 0), 0);
  EXPECT_EQ(parseSegmentMode("", 7), 7);
}

TEST(DecodeCodePointAt, ByLengthAlone) {
  struct Case {
    std::string bytes;
    std::vector<size_t> offsets;
    uint32_t expected;
  };
  const Case cases[] = {
      {"a", {0, 1}, 'a'},
      {"\xC3\xA9", {0, 2}, 0xE9},
      {"\xE2\x80\xA6", {0, 3}, 0x2026},
      {"\xF0\x9F\x98\x80", {0, 4}, 0x1F600},
      {"\x80", {0, 1}, 0x80},             // stray continuation byte
      {"ab", {1, 1}, 0xFFFD},             // empty entry
      {"abcde", {0, 5}, 0xFFFD},          // longer than four bytes
      {"ab", {0, 9}, 0xFFFD},             // table past the text
  };
  for (const auto& c : cases) {
    EXPECT_EQ(decodeCodePointAt(c.bytes, c.offsets, 0), c.expected);
  }
}

TEST(SplitSegments, Examples) {
  struct Case {
    std::string text;
    Segments expected;
  };
  const std::string longRun(1500, 'x');
  const Case cases[] = {
      {"", {}},
      {" \n\t \xC2\xA0", {}},
      {"Hello there. How are you today, my friend?", {{0, 12}, {13, 42}}},
      // A short last sentence joins the one before; a short first one stays.
      {"Hello there. How are you today, my friend? Yes.", {{0, 12}, {13, 47}}},
      {"Version 3.14 is out", {{0, 19}}},
      {"First line\nsecond line", {{0, 22}}},
      {"First line\n\nsecond line", {{0, 23}}},
      {"First line\r\n\r\nsecond line", {{0, 25}}},
      {longRun, {{0, 600}, {600, 1200}, {1200, 1500}}},
      // A terminator at the end, or followed only by closers, is no boundary.
      {"It ends here.\")", {{0, 15}}},
      {"Trailing space after the end.   ", {{0, 29}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 60));
    EXPECT_EQ(split(c.text), c.expected);
  }
}

TEST(SplitSegments, ClosersBelongToNeitherSentence) {
  const std::string text =
      "She said \"we are leaving right now.\" Then the door closed behind them all.";
  const auto segments = split(text);
  ASSERT_EQ(segments.size(), 2u);
  EXPECT_EQ(text.substr(segments[0].first, segments[0].second - segments[0].first),
            "She said \"we are leaving right now.");
  EXPECT_EQ(segments[1].first, text.find("Then"));
}

TEST(SplitSegments, CountsCodePointsAndSplitsLongAtSpaces) {
  // Indices are code points, not bytes. The ideographic full stop ends a
  // sentence too; the short piece it ends joins the sentence before.
  const std::string text =
      "\xC3\x9C" "ber das Wetter reden wir sp\xC3\xA4ter heute. "
      "Das ist \xE3\x80\x82 gut so, meine Damen und Herren!";
  const auto offsets = utf8CodePointOffsets(text);
  const auto segments = splitSegments(text, offsets);
  ASSERT_EQ(segments.size(), 2u);
  EXPECT_EQ(segments[0], (std::pair<size_t, size_t>{0, 49}));
  EXPECT_EQ(segments[1], (std::pair<size_t, size_t>{50, 81}));
  EXPECT_EQ(offsets.size() - 1, 81u);

  // 700 code points of words: the cut falls on the last space before 600.
  std::string words;
  while (words.size() < 700) words += "word ";
  words.resize(700);
  const auto pieces = split(words);
  ASSERT_EQ(pieces.size(), 2u);
  EXPECT_EQ(pieces[0], (std::pair<size_t, size_t>{0, 599}));
  EXPECT_EQ(pieces[1], (std::pair<size_t, size_t>{600, 699}));  // trailing space trimmed
}

TEST(SplitSegments, ArbitraryBytesStayInRange) {
  std::string text;
  for (int i = 0; i < 5000; ++i) text.push_back(static_cast<char>((i * 131) % 256));
  const auto offsets = utf8CodePointOffsets(text);
  const size_t n = offsets.size() - 1;
  size_t previousEnd = 0;
  for (const auto& [start, end] : splitSegments(text, offsets)) {
    EXPECT_LE(previousEnd, start);
    EXPECT_LT(start, end);
    EXPECT_LE(end, n);
    previousEnd = end;
  }
}

}  // namespace
}  // namespace velmora
