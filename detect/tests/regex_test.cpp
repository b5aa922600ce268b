#include "detect/regex.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

namespace velmora {
namespace regex_test {

using Status = RegexSearch::Status;

TEST(Regex, SearchFromAnOffsetSeesTheByteBefore) {
  const Regex wordStart(R"(\bab)");
  // At offset 1 the "a" follows "x", so it starts no word; the next one does.
  const auto m = wordStart.search("xab ab", 1);
  ASSERT_EQ(m.status, Status::Found);
  EXPECT_EQ(m.start, 4u);
  EXPECT_EQ(m.end, 6u);
  EXPECT_EQ(wordStart.search("xab ab", 5).status, Status::NotFound);
  EXPECT_EQ(wordStart.search("ab", 3).status, Status::NotFound);  // past the end
}

TEST(Regex, MatchesBytesNotCharacters) {
  // \xC3\x9F is the two bytes of "ß"; \w and \b know ASCII only, so "é" is no
  // word byte.
  const Regex sharpS(R"(stra\xC3\x9Fe)");
  EXPECT_EQ(sharpS.search("Lindenstraße", 0).start, 6u);
  const Regex word(R"(\b\w+\b)");
  const auto m = word.search("\xc3\xa9t\xc3\xa9", 0);
  ASSERT_EQ(m.status, Status::Found);
  EXPECT_EQ(m.start, 2u);
  EXPECT_EQ(m.end, 3u);
  // A NUL byte is an ordinary byte of the subject.
  const std::string withNul("a\0b", 3);
  EXPECT_EQ(Regex("b").search(withNul, 0).start, 2u);
  // Invalid UTF-8 is no error.
  EXPECT_EQ(Regex("x").search("\xff\xfe x", 0).start, 3u);
}

TEST(Regex, ReportsAMatchLimitHitAsFailed) {
  const std::string text = "jane@example.com";
  const std::string pattern = R"([a-z]+@[a-z]+\.[a-z]{2,})";
  EXPECT_EQ(Regex(pattern, 1).search(text, 0).status, Status::Failed);
  EXPECT_EQ(Regex(pattern).search(text, 0).status, Status::Found);
}

TEST(Regex, CalloutVetoesAPathLikeAFailedLookAhead) {
  // The word at offset 2 is vetoed.
  const Regex words(R"(\b(?C)[a-z]+)", Regex::kDefaultMatchLimit,
                    [](size_t position, void*) { return position != 2; });
  const auto m = words.search("x abc de", 0);
  ASSERT_EQ(m.status, Status::Found);
  EXPECT_EQ(m.start, 0u);
  const auto next = words.search("x abc de", 1);
  ASSERT_EQ(next.status, Status::Found);
  EXPECT_EQ(next.start, 6u);
}

TEST(Regex, BadPatternThrowsWithPrefix) {
  try {
    Regex bad("(unclosed");
    FAIL() << "compiled";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()).rfind("regex: ", 0), 0u) << e.what();
  }
  // Byte semantics cannot be switched off from inside the pattern.
  EXPECT_THROW(Regex("(*UTF)a"), std::runtime_error);
}

}  // namespace
}  // namespace velmora
