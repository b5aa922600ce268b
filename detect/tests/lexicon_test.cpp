#include "detect/lexicon.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "detect/gazetteer_detector.h"
#include "detect/realistic_surrogate.h"

namespace velmora {
namespace lexicon_test {

bool hasNonAscii(std::string_view text) {
  return std::any_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; });
}

TEST(Lexicon, SizesOrderAndFlagsFollowTheirRules) {
  EXPECT_EQ(givenNameLexicon().size(), 2500u);
  EXPECT_EQ(surnameLexicon().size(), 3131u);
  EXPECT_EQ(placeLexicon().size(), 379u);
  size_t japaneseScript = 0;
  for (const auto lexicon : {givenNameLexicon(), surnameLexicon(), placeLexicon()}) {
    for (size_t i = 0; i < lexicon.size(); ++i) {
      const LexiconEntry& e = lexicon[i];
      if (i > 0) {
        EXPECT_LT(lexicon[i - 1].text, e.text);
      }
      EXPECT_NE(e.languages, 0) << e.text;
      EXPECT_EQ((e.flags & kFlagSeveralWords) != 0, e.text.find(' ') != std::string_view::npos) << e.text;
      EXPECT_EQ((e.flags & kFlagNonAscii) != 0, hasNonAscii(e.text)) << e.text;
      if ((e.flags & kFlagParticle) != 0) {
        EXPECT_NE(e.flags & kFlagSeveralWords, 0) << e.text;
      }
      if ((e.flags & kFlagJapaneseScript) != 0) ++japaneseScript;
      EXPECT_EQ(findLexiconEntry(lexicon, e.text), &e);
    }
  }
  EXPECT_EQ(japaneseScript, 28u);
  for (const LexiconEntry& e : givenNameLexicon()) EXPECT_EQ(e.flags & kFlagSeveralWords, 0) << e.text;
  EXPECT_EQ(findLexiconEntry(givenNameLexicon(), "Gret"), nullptr);
  EXPECT_EQ(findLexiconEntry(givenNameLexicon(), ""), nullptr);
}

TEST(Lexicon, PlacesInJapaneseScriptBeginOutsideTheWordCharacters) {
  // The gazetteer looks for them only where a character outside words
  // begins.
  for (const LexiconEntry& e : placeLexicon()) {
    if ((e.flags & kFlagJapaneseScript) == 0) continue;
    const auto [cp, len] = decodeUtf8At(e.text, 0);
    EXPECT_GE(cp, 0x3000u) << e.text;
    EXPECT_EQ(len, 3u) << e.text;
  }
}

TEST(Lexicon, ShortListsAreSortedWhereSearchedByBisection) {
  for (const auto list : {roleWordList(), prepositionList()}) {
    EXPECT_TRUE(std::is_sorted(list.begin(), list.end()));
  }
  EXPECT_EQ(roleWordList().size(), 70u);
  EXPECT_EQ(prepositionList().size(), 26u);
  EXPECT_EQ(japaneseSuffixList().size(), 20u);
  EXPECT_EQ(honorificList().size(), 32u);
  EXPECT_TRUE(lexiconContains(prepositionList(), "über"));
  EXPECT_FALSE(lexiconContains(prepositionList(), "Über"));
  EXPECT_TRUE(lexiconContains(roleWordList(), "Bürgermeisterin"));
}

TEST(Lexicon, PoolsLeaveOutAmbiguousShortAndSeveralWordEntries) {
  const SurrogatePools& pools = buildSurrogatePools();
  EXPECT_EQ(pools.japaneseScriptCities.size(), 28u);
  for (const LexiconEntry* e : pools.givenNames) {
    EXPECT_EQ(e->flags & (kFlagAmbiguous | kFlagSeveralWords), 0);
    EXPECT_GT(e->text.size(), 3u);
  }
  for (const LexiconEntry* e : pools.surnames) EXPECT_EQ(e->flags & (kFlagAmbiguous | kFlagSeveralWords | kFlagParticle), 0);
  for (const LexiconEntry* e : pools.cities) EXPECT_EQ(e->flags & (kFlagAmbiguous | kFlagSeveralWords | kFlagJapaneseScript), 0);
  EXPECT_EQ(&buildSurrogatePools(), &pools);
}

}  // namespace
}  // namespace velmora
