#include "detect/composed_text.h"

#include <gtest/gtest.h>

#include <string>

#include "detect/gazetteer_detector.h"
#include "detect/tests/test_surrogate_secret.h"
#include "detect/vault.h"

namespace velmora {
namespace composed_text_test {

// Letters and marks compose, each composed byte knows where it stood, and
// a mark that composes with nothing stays as it came.
TEST(ComposedText, ComposesLettersAndKeepsTheWayBack) {
  const std::string decomposed = "Ju\xCC\x88rgen, A\xCC\x8A, q\xCC\x88!";  // "Jürgen, Å, q̈!"
  const ComposedText composed(decomposed);
  ASSERT_TRUE(composed);
  EXPECT_EQ(composed.text(), "J\xC3\xBCrgen, \xC3\x85, q\xCC\x88!");
  EXPECT_EQ(composed.originalOffset(1), 1u);  // ü
  EXPECT_EQ(composed.originalOffset(3), 4u);  // r, after u and its mark
  EXPECT_EQ(composed.originalOffset(composed.text().size()), decomposed.size());
  EXPECT_FALSE(ComposedText("J\xC3\xBCrgen"));
  EXPECT_EQ(composedLetter('u', 0x308), 0xFCu);
  EXPECT_EQ(composedLetter('q', 0x308), 0u);
}

// A name written decomposed is found as the composed one would be, and the
// find stands where its bytes stand in the text as it came.
TEST(ComposedText, GazetteerFindsDecomposedNamesWhereTheyStand) {
  GazetteerDetector detector(detect_test::testSurrogateSecret());
  Vault vault;
  const std::string text = "Gru\xC3\x9F an Ju\xCC\x88rgen Mu\xCC\x88ller heute.";
  const auto finds = detector.detect(text, &vault);
  ASSERT_EQ(finds.size(), 1u);
  EXPECT_EQ(finds[0].type, "PERSON");
  EXPECT_EQ(finds[0].text, "Ju\xCC\x88rgen Mu\xCC\x88ller");
  EXPECT_EQ(text.substr(finds[0].start, finds[0].end - finds[0].start), finds[0].text);
  EXPECT_NE(finds[0].surrogate.find(' '), std::string::npos);
}

}  // namespace composed_text_test
}  // namespace velmora
