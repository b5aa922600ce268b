/*
 * Tests TextOccurrences against plain std::string searches. findAll must list the same
 * non-overlapping offsets that searched produces, contains must agree with find when asked the
 * same needle repeatedly, and index() must switch the object over to a new text. The second test
 * anchors candidates over a text of about 80000 bytes, once with the index and once without, and
 * requires identical spans.
 */
#include "detect/text_occurrences.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "detect/anchor.h"
#include "detect/tests/test_surrogate_secret.h"

namespace velmora {
namespace text_occurrences_test {

using detect_test::testSurrogateSecret;

// Every occurrence as repeated searches from the end of the previous one
// find them.
std::vector<size_t> searched(std::string_view text, std::string_view needle) {
  std::vector<size_t> out;
  // An empty needle yields no offsets, because find("") matches at p and a step of p + 0 would
  // never advance.
  if (needle.empty()) return out;
  // Resuming at p + needle.size() skips overlapping matches, so in "AnAnAnAn" the needle "AnAn" is
  // found at 0 and 4 but not at 2.
  for (size_t p = text.find(needle); p != std::string_view::npos; p = text.find(needle, p + needle.size())) {
    out.push_back(p);
  }
  return out;
}

TEST(TextOccurrences, AnswersAsSearchesOfTheText) {
  std::string text = "AnAnAnAn Weber,Webers xWeber K\xC3\xB6ln K\xC3\xB6lnK\xC3\xB6ln \xE6\x9D\xB1\xE4\xBA\xAC\xE6\x9D\xB1 ";
  text += std::string(300, 'x') + "Weber" + " tail Ende";
  TextOccurrences index(text);
  for (const char* needle : {"AnAn", "AnAnAn", "An", "Weber", "Webers", "eber", "K\xC3\xB6ln", "\xC3\xB6ln",
                             "\xE6\x9D\xB1\xE4\xBA\xAC", "Ende", "Ende ", "nde", "", "Zzzz", "x", "xWeber"}) {
    std::vector<size_t> found;
    index.findAll(needle, found);
    EXPECT_EQ(found, searched(text, needle)) << needle;
    // Asked again, the remembered answer is the same.
    for (int again = 0; again < 2; ++again) {
      EXPECT_EQ(index.contains(needle), text.find(needle) != std::string::npos) << needle;
    }
  }
  // Filled again for another text, it answers for that one only.
  const std::string other = "Nothing here but Anna.";
  index.index(other);
  EXPECT_FALSE(index.contains("Weber"));
  EXPECT_TRUE(index.contains("Anna"));
  EXPECT_FALSE(index.contains("Anna!"));
}

TEST(TextOccurrences, AnchoringThroughTheIndexPlacesAsWithout) {
  std::string text;
  // The numbered suffix makes each repeated sentence differ, and the loop stops once the text
  // reaches 80000 bytes.
  for (int k = 0; text.size() < 80000; ++k) {
    text += "Hans Schmidt met Anna in K\xC3\xB6ln; AnnaAnna, xAnna, Hans-Peter. " + std::to_string(k) + " ";
  }
  std::vector<DetectedEntity> candidates;
  for (const char* value : {"Anna", "Hans Schmidt", "Hans", "K\xC3\xB6ln", "met", "Peter"}) {
    DetectedEntity e;
    e.text = value;
    e.type = "PERSON";
    candidates.push_back(e);
  }
  DetectedEntity positional;
  positional.text = "Schmidt";
  // Bytes 5 to 12 of the first sentence are exactly "Schmidt", following "Hans ".
  positional.start = 5;
  positional.end = 12;
  positional.positional = true;
  candidates.push_back(positional);
  const TextOccurrences index(text);
  const auto withIndex = anchorAndResolve(testSurrogateSecret(), text, candidates, nullptr, &index);
  // This call leaves both trailing arguments out, so it anchors without the index.
  const auto without = anchorAndResolve(testSurrogateSecret(), text, candidates);
  ASSERT_EQ(withIndex.size(), without.size());
  // Requiring more than 1000 spans keeps the comparison from passing on a nearly empty result.
  ASSERT_GT(without.size(), 1000u);
  for (size_t i = 0; i < without.size(); ++i) {
    EXPECT_EQ(withIndex[i].start, without[i].start);
    EXPECT_EQ(withIndex[i].end, without[i].end);
    EXPECT_EQ(withIndex[i].text, without[i].text);
  }
}

}  // namespace
}  // namespace velmora
