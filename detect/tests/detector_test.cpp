/*
 * Tests the matching of user values that is built into the base Detector. findUserValues returns
 * candidates with no position, one for each value present in each letter case it appears in, and
 * UserValueDetector passes them through anchorAndResolve to get positions. The cases cover the
 * fallback type, fixed replacements, disabled and duplicate values, arbitrary bytes in long texts,
 * and a list that another thread keeps replacing while detection runs.
 */
#include "detect/detector.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "detect/anchor.h"
#include "detect/letter_case.h"
#include "detect/surrogate.h"
#include "detect/tests/test_surrogate_secret.h"

namespace velmora {
namespace detector_test {

using detect_test::testSurrogateSecret;

// Matches the user values and nothing else.
class UserValueDetector : public Detector {
 public:
  UserValueDetector() : Detector(testSurrogateSecret()) {}
  // Candidates from the base class only get positions from anchorAndResolve, so this override runs
  // both steps.
  std::vector<DetectedEntity> detect(std::string_view text, const Vault*) override {
    return anchorAndResolve(testSurrogateSecret(), text, findUserValues(text));
  }
};

UserValue value(std::string v, std::string type = "", std::string replacement = "",
                bool enabled = true) {
  UserValue uv;
  uv.value = std::move(v);
  uv.type = std::move(type);
  uv.replacement = std::move(replacement);
  uv.enabled = enabled;
  return uv;
}

TEST(FindUserValues, OneCandidatePerValuePresent) {
  UserValueDetector d;
  EXPECT_TRUE(d.userValues()->empty());
  d.setUserValues({
      value("Tomas", "PERSON"),
      value("Acme Corp"),                       // type falls back to CUSTOM
      value("Jane", "PERSON", "Alice"),         // fixed replacement
      value("secret", "", "", false),           // disabled
      value("absent"),
      value("a very long value that does not fit"),
  });
  // The text holds "Tomas", "tomas", "Acme Corp" and "Jane", giving four candidates. The disabled,
  // absent and long values are not in it.
  const auto found = d.findUserValues("Tomas, Tomasz and tomas work at Acme Corp with Jane");
  ASSERT_EQ(found.size(), 4u);
  EXPECT_EQ(found[0].text, "Tomas");
  EXPECT_EQ(found[0].type, "PERSON");
  EXPECT_EQ(found[0].surrogate, makeSurrogate(testSurrogateSecret(), "PERSON", "Tomas"));
  // The value in small letters, replaced in small letters.
  EXPECT_EQ(found[1].text, "tomas");
  EXPECT_EQ(found[1].surrogate, lowerCase(found[0].surrogate));
  EXPECT_EQ(found[2].type, "CUSTOM");
  // The CUSTOM surrogate here is a code of 9 bytes that starts with the first three letters of its
  // type.
  EXPECT_EQ(found[2].surrogate.substr(0, 3), "CUS");
  EXPECT_EQ(found[2].surrogate.size(), 9u);
  EXPECT_EQ(found[3].surrogate, "Alice");
  for (const auto& e : found) {
    EXPECT_EQ(e.source, "user-value");
    // Candidates are not positional and start and end at 0 until anchoring places them.
    EXPECT_FALSE(e.positional);
    EXPECT_EQ(e.start, 0u);
    EXPECT_EQ(e.end, 0u);
  }
  EXPECT_TRUE(d.findUserValues("").empty());

  // Whole words only: not inside "Tomasz".
  const auto anchored = d.detect("Tomas, Tomasz and tomas", nullptr);
  // Anchoring drops the match inside "Tomasz". The small-letter one stands at 18, after "Tomas,
  // Tomasz and ".
  ASSERT_EQ(anchored.size(), 2u);
  EXPECT_EQ(anchored[0].start, 0u);
  EXPECT_EQ(anchored[0].end, 5u);
  EXPECT_EQ(anchored[1].start, 18u);
}

TEST(FindUserValues, ValueGivenTwiceKeepsTheFirstAtEachOccurrence) {
  UserValueDetector d;
  // Two entries for the same value: the first one's replacement is used at every occurrence.
  d.setUserValues({value("Jane", "PERSON", "First"), value("Jane", "PERSON", "Second")});
  const auto out = d.detect("Jane met Jane", nullptr);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].surrogate, "First");
  EXPECT_EQ(out[1].surrogate, "First");
}

TEST(FindUserValues, ArbitraryBytes) {
  UserValueDetector d;
  const std::string binaryValue("\x00\xC3(", 3);
  d.setUserValues({value(binaryValue), value("x")});
  // 8 MiB of 0xFF bytes with the value, which includes a NUL, written at 4096. "x" never appears
  // in the text, so it gives no find.
  std::string text(8 << 20, '\xff');
  text.replace(4096, 3, binaryValue);
  const auto out = d.detect(text, nullptr);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].start, 4096u);
}

TEST(DetectorUserValues, DetectionSeesOneWholeListWhileAnotherThreadSwaps) {
  UserValueDetector d;
  const std::vector<UserValue> listA = {value("alpha", "A"), value("bravo", "A"),
                                        value("charlie", "A")};
  const std::vector<UserValue> listB = {value("delta", "B"), value("echo", "B"),
                                        value("foxtrot", "B"), value("golf", "B")};
  d.setUserValues(listA);
  const std::string text = "alpha bravo charlie delta echo foxtrot golf";

  std::atomic<bool> done{false};
  std::thread swapper([&] {
    // Another thread keeps replacing the list, alternating the two lists 20000 times.
    for (int i = 0; i < 20000; ++i) d.setUserValues(i % 2 == 0 ? listB : listA);
    done = true;
  });
  int mixed = 0;
  int detections = 0;
  // Detection keeps going until the swapping ends and at least 100 detections have run.
  while (!done || detections < 100) {
    const auto out = d.detect(text, nullptr);
    ++detections;
    const bool allA = out.size() == 3 && out[0].type == "A" && out[1].type == "A" &&
                      out[2].type == "A";
    const bool allB = out.size() == 4 && out[0].type == "B" && out[3].type == "B";
    // A result that is not all three A finds or all four B finds would mean one detection saw
    // parts of two lists.
    if (!allA && !allB) ++mixed;
  }
  swapper.join();
  EXPECT_EQ(mixed, 0);
}

}  // namespace
}  // namespace velmora
