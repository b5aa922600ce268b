#include "detect/visible_text.h"

#include <gtest/gtest.h>

#include <string>

namespace velmora {
namespace visible_text_test {

const std::string kNbsp = "\xC2\xA0";
const std::string kSoftHyphen = "\xC2\xAD";
const std::string kZeroWidthSpace = "\xE2\x80\x8B";
const std::string kNarrowNbsp = "\xE2\x80\xAF";
const std::string kNoBreakHyphen = "\xE2\x80\x91";

// Layout characters read as the separator they stand for or as nothing;
// other characters of the same lead bytes stay as they are.
TEST(VisibleText, ReadsLayoutCharactersAsWhatTheyStandFor) {
  struct Case {
    std::string text;
    std::string plain;
  };
  const Case cases[] = {
      {"Anna" + kNbsp + "Schmidt", "Anna Schmidt"},
      {"+49" + kNarrowNbsp + "170\xE2\x80\x87" "1234567", "+49 170 1234567"},
      {"an" + kSoftHyphen + "na" + kZeroWidthSpace + "@x.de\xEF\xBB\xBF", "anna@x.de"},
      {"0170" + kNoBreakHyphen + "123", "0170-123"},
      {"\xE2\x80\x9Cquoted\xE2\x80\x9D \xC2\xA9 \xE2\x80\x93 caf\xC3\xA9", ""},  // none of them
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const VisibleText visible(c.text);
    EXPECT_EQ(static_cast<bool>(visible), !c.plain.empty());
    EXPECT_EQ(holdsLayoutCharacter(c.text), !c.plain.empty());
    EXPECT_EQ(plainReading(c.text), c.plain.empty() ? c.text : c.plain);
  }
}

// A value found in the plain reading is placed over its own bytes only: a
// character left out just before or after it stays outside.
TEST(VisibleText, PlacesValuesBackWithoutTheCharactersAroundThem) {
  const std::string text = "x " + kZeroWidthSpace + "Anna" + kNbsp + "Schmidt" + kSoftHyphen + " y";
  const VisibleText visible(text);
  ASSERT_TRUE(visible);
  ASSERT_EQ(visible.text(), "x Anna Schmidt y");
  const size_t start = visible.text().find("Anna");
  const size_t end = start + std::string_view("Anna Schmidt").size();
  const size_t from = visible.originalStart(start);
  const size_t to = visible.originalEnd(end);
  EXPECT_EQ(text.substr(from, to - from), "Anna" + kNbsp + "Schmidt");
  EXPECT_EQ(visible.originalStart(visible.text().size()), text.size());
  EXPECT_EQ(visible.originalEnd(visible.text().size()), text.size());
}

// A replacement takes the value's writing: its separators in order, a
// left-out character at the same place among the characters, inside it.
TEST(VisibleText, ReplacementsTakeTheWritingOfTheValue) {
  struct Case {
    std::string plain;
    std::string written;
    std::string expected;
  };
  const Case cases[] = {
      {"Lena Berger", "Anna" + kNbsp + "Schmidt", "Lena" + kNbsp + "Berger"},
      {"+1 555 0100", "+49" + kNarrowNbsp + "170 1234567", "+1" + kNarrowNbsp + "555 0100"},
      {"0171-555", "0170" + kNoBreakHyphen + "123", "0171" + kNoBreakHyphen + "555"},
      {"lena@y.org", "an" + kSoftHyphen + "na@x.de", "le" + kSoftHyphen + "na@y.org"},
      {"Li", "Schmi" + kZeroWidthSpace + "dt", "L" + kZeroWidthSpace + "i"},
      {"XX00VELM0001", "DE89" + kNarrowNbsp + "3704", "XX00VELM0001"},
      {"Lena Berger", "Anna Schmidt", "Lena Berger"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.written);
    EXPECT_EQ(inWritingOf(c.plain, c.written), c.expected);
    EXPECT_EQ(plainReading(inWritingOf(c.plain, c.written)), c.plain);
  }
}

}  // namespace visible_text_test
}  // namespace velmora
