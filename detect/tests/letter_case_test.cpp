#include "detect/letter_case.h"

#include <gtest/gtest.h>

namespace velmora {
namespace letter_case_test {

TEST(LetterCase, LatinLettersChangeAndNothingElseDoes) {
  struct Case {
    const char* text;
    const char* upper;
    const char* lower;
    const char* title;
  };
  const Case cases[] = {
      {"hans SCHMIDT-weber", "HANS SCHMIDT-WEBER", "hans schmidt-weber", "Hans Schmidt-Weber"},
      {"J\xC3\xBCrgen \xC3\x96zt\xC3\xBCrk", "J\xC3\x9CRGEN \xC3\x96ZT\xC3\x9CRK", "j\xC3\xBCrgen \xC3\xB6zt\xC3\xBCrk",
       "J\xC3\xBCrgen \xC3\x96zt\xC3\xBCrk"},
      // Polish and Czech letters of Latin Extended-A, whose pairs change
      // order halfway.
      {"\xC5\x81ukasz \xC5\xBC\xC3\xB3\xC5\x82w \xC4\x8C" "apek", "\xC5\x81UKASZ \xC5\xBB\xC3\x93\xC5\x81W \xC4\x8C" "APEK",
       "\xC5\x82ukasz \xC5\xBC\xC3\xB3\xC5\x82w \xC4\x8D" "apek", "\xC5\x81ukasz \xC5\xBB\xC3\xB3\xC5\x82w \xC4\x8C" "apek"},
      // No capital of one letter of the same length, no case of its own, or
      // no letter at all: as it stands.
      {"stra\xC3\x9F" "e \xC3\x97\xC3\xB7", "STRA\xC3\x9F" "E \xC3\x97\xC3\xB7", "stra\xC3\x9F" "e \xC3\x97\xC3\xB7",
       "Stra\xC3\x9F" "e \xC3\x97\xC3\xB7"},
      {"\xC4\xB0zmir \xC4\xB1", "\xC4\xB0ZMIR \xC4\xB1", "\xC4\xB0zmir \xC4\xB1", "\xC4\xB0zmir \xC4\xB1"},
      {"\xC3\xBF \xC5\xB8", "\xC5\xB8 \xC5\xB8", "\xC3\xBF \xC3\xBF", "\xC5\xB8 \xC5\xB8"},
      {"\xE5\xB1\xB1\xE7\x94\xB0 \xD0\x98\xD0\xB2\xD0\xB0\xD0\xBD", "\xE5\xB1\xB1\xE7\x94\xB0 \xD0\x98\xD0\xB2\xD0\xB0\xD0\xBD",
       "\xE5\xB1\xB1\xE7\x94\xB0 \xD0\x98\xD0\xB2\xD0\xB0\xD0\xBD", "\xE5\xB1\xB1\xE7\x94\xB0 \xD0\x98\xD0\xB2\xD0\xB0\xD0\xBD"},
      // Broken text is copied, never read past its end.
      {"ab\xC3", "AB\xC3", "ab\xC3", "Ab\xC3"},
      {"\x80" "a\xC5", "\x80" "A\xC5", "\x80" "a\xC5", "\x80" "a\xC5"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(upperCase(c.text), c.upper);
    EXPECT_EQ(lowerCase(c.text), c.lower);
    EXPECT_EQ(titleCase(c.text), c.title);
  }
}

}  // namespace letter_case_test
}  // namespace velmora
