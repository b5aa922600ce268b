/*
 * Checks the given-name, surname and place lexicons and the short word lists: their pinned sizes,
 * the strictly rising order that bisection needs, and flags that must agree with each entry's own
 * text. Each entry must be found again at its own address. The tests also check which names are
 * flagged as ordinary words. The surrogate pools built from the lexicons are checked to leave out
 * ambiguous, several-word, particle, Japanese-script and short entries, and to be built only once.
 */
#include "detect/lexicon.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <span>
#include <string>
#include <utility>

#include "detect/gazetteer_detector.h"
#include "detect/realistic_surrogate.h"

namespace velmora {
namespace lexicon_test {

// The cast is needed because char may be signed, which would make bytes of 0x80 and above negative
// so they never pass the test.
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
        // The comparison is strict, so a duplicate entry fails just as a misplaced one does.
        // findLexiconEntry relies on this order when it bisects.
        EXPECT_LT(lexicon[i - 1].text, e.text);
      }
      EXPECT_NE(e.languages, 0) << e.text;
      // Both flags must match the text in both directions: a flag without the matching feature
      // fails, and so does the feature without the flag.
      EXPECT_EQ((e.flags & kFlagSeveralWords) != 0, e.text.find(' ') != std::string_view::npos) << e.text;
      EXPECT_EQ((e.flags & kFlagNonAscii) != 0, hasNonAscii(e.text)) << e.text;
      if ((e.flags & kFlagParticle) != 0) {
        EXPECT_NE(e.flags & kFlagSeveralWords, 0) << e.text;
      }
      if ((e.flags & kFlagJapaneseScript) != 0) ++japaneseScript;
      // Comparing addresses means the lookup must return the entry inside the lexicon itself, not
      // some other entry with equal text.
      EXPECT_EQ(findLexiconEntry(lexicon, e.text), &e);
    }
  }
  EXPECT_EQ(japaneseScript, 28u);
  for (const LexiconEntry& e : givenNameLexicon()) EXPECT_EQ(e.flags & kFlagSeveralWords, 0) << e.text;
  // Lookup matches whole texts only, so "Gret" finds nothing, and an empty query finds nothing as
  // well.
  EXPECT_EQ(findLexiconEntry(givenNameLexicon(), "Gret"), nullptr);
  EXPECT_EQ(findLexiconEntry(givenNameLexicon(), ""), nullptr);
}

TEST(Lexicon, PlacesInJapaneseScriptBeginOutsideTheWordCharacters) {
  // The gazetteer looks for them only where a character outside words
  // begins.
  for (const LexiconEntry& e : placeLexicon()) {
    if ((e.flags & kFlagJapaneseScript) == 0) continue;
    // A code point of at least 0x3000 with a length of 3 bytes means each such place starts with a
    // three-byte character, which is outside the word characters.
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
  // These two lists are only counted, not checked for order.
  EXPECT_EQ(japaneseSuffixList().size(), 20u);
  EXPECT_EQ(honorificList().size(), 32u);
  // Lookup compares bytes exactly, so the capitalised form is not found.
  EXPECT_TRUE(lexiconContains(prepositionList(), "über"));
  EXPECT_FALSE(lexiconContains(prepositionList(), "Über"));
  EXPECT_TRUE(lexiconContains(roleWordList(), "Bürgermeisterin"));
}

TEST(Lexicon, PoolsLeaveOutAmbiguousShortAndSeveralWordEntries) {
  const SurrogatePools& pools = buildSurrogatePools();
  EXPECT_EQ(pools.japaneseScriptCities.size(), 28u);
  for (const LexiconEntry* e : pools.givenNames) {
    EXPECT_EQ(e->flags & (kFlagAmbiguous | kFlagSeveralWords), 0);
    // size() counts bytes, so a name with non-ASCII letters passes this check with fewer than four
    // letters.
    EXPECT_GT(e->text.size(), 3u);
  }
  for (const LexiconEntry* e : pools.surnames) EXPECT_EQ(e->flags & (kFlagAmbiguous | kFlagSeveralWords | kFlagParticle), 0);
  for (const LexiconEntry* e : pools.cities) EXPECT_EQ(e->flags & (kFlagAmbiguous | kFlagSeveralWords | kFlagJapaneseScript), 0);
  // Equal addresses show that the pools are built once and then handed out again.
  EXPECT_EQ(&buildSurrogatePools(), &pools);
}

TEST(Lexicon, HoldsTheMostFrequentNamesAndTheExamples) {
  struct Case {
    const char* text;
    uint8_t flags;
  };
  // The flags are compared for equality, so "Blake" must carry the ambiguous flag and no other.
  const Case given[] = {
      {"Elizabeth", 0}, {"Susan", 0},  {"Scott", 0},  {"Owen", 0},     {"George", 0},   {"Klaus", 0},
      {"Petra", 0},     {"Karin", 0},  {"Ralf", 0},   {"Uwe", 0},      {"Monika", 0},   {"Sabine", 0},
      {"Hans", 0},      {"Karl", 0},   {"Heinz", 0},  {"Aaliyah", 0},  {"Blake", kFlagAmbiguous},
      {"Gaetano", 0},   {"Akira", 0},  {"Bj\xC3\xB6rn", kFlagNonAscii},
  };
  const Case surnames[] = {
      {"M\xC3\xBCller", kFlagNonAscii},
      {"Schr\xC3\xB6" "der", kFlagNonAscii},
      {"Schmid", 0},
      {"Schulze", 0},
      {"Maier", 0},
      {"Peters", 0},
      {"Williams", 0},
      {"Wilson", 0},
      {"Jackson", 0},
      {"Clark", 0},
      {"Wright", 0},
      {"Ferrari", 0},
      {"Hall", kFlagAmbiguous},
      {"Young", kFlagAmbiguous},
      {"Hill", kFlagAmbiguous},
      {"Romano", kFlagAmbiguous},
      {"Baker", kFlagAmbiguous},
      {"Bell", kFlagAmbiguous},
      {"Wei\xC3\x9F", kFlagAmbiguous | kFlagNonAscii},
      {"K\xC3\xB6nig", kFlagAmbiguous | kFlagNonAscii},
      {"B\xC3\xB6hm", kFlagNonAscii},
      {"De Luca", kFlagSeveralWords | kFlagParticle},
      {"Di Bella", kFlagSeveralWords | kFlagParticle},
      {"von B\xC3\xBClow", kFlagSeveralWords | kFlagParticle | kFlagNonAscii},
      {"von Weizs\xC3\xA4" "cker", kFlagSeveralWords | kFlagParticle | kFlagNonAscii},
      {"von Goethe", kFlagSeveralWords | kFlagParticle},
  };
  // The span lets the two arrays of different lengths share one loop. If the ASSERT fails, it
  // returns from the whole test, so no later name is checked.
  for (const auto& [lexicon, cases] : {std::pair{givenNameLexicon(), std::span<const Case>(given)},
                                       std::pair{surnameLexicon(), std::span<const Case>(surnames)}}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.text);
      const LexiconEntry* e = findLexiconEntry(lexicon, c.text);
      ASSERT_NE(e, nullptr);
      EXPECT_EQ(e->flags, c.flags);
    }
  }
}

TEST(Lexicon, NamesThatAreOrdinaryWordsAreFlaggedAndNeverReplacements) {
  // "Urban areas grow fast.": a replacement that is also a word would turn
  // the provider's own words into the user's names on the way back.
  const char* words[] = {"Urban", "Baker", "Young", "Hall", "Hill", "Bell", "Reed", "Gray",
                         "Day",   "Rice",  "Strong", "Best", "Good", "Max",  "Jack", "Stella"};
  const SurrogatePools& pools = buildSurrogatePools();
  // Each word must be in at least one lexicon, flagged wherever it appears, and missing from both
  // pools.
  for (const char* word : words) {
    SCOPED_TRACE(word);
    const LexiconEntry* given = findLexiconEntry(givenNameLexicon(), word);
    const LexiconEntry* surname = findLexiconEntry(surnameLexicon(), word);
    ASSERT_TRUE(given != nullptr || surname != nullptr);
    for (const LexiconEntry* e : {given, surname}) {
      if (e != nullptr) {
        EXPECT_NE(e->flags & kFlagAmbiguous, 0);
      }
    }
    for (const auto* pool : {&pools.givenNames, &pools.surnames}) {
      // The pools are searched by text, so a second entry with the same spelling would also fail
      // this check.
      EXPECT_TRUE(
          std::none_of(pool->begin(), pool->end(), [&](const LexiconEntry* e) { return e->text == word; }));
    }
  }
  // About one given name in seventeen and one surname in eight is also a word.
  const auto ambiguous = [](std::span<const LexiconEntry> lexicon) {
    return std::count_if(lexicon.begin(), lexicon.end(),
                         [](const LexiconEntry& e) { return (e.flags & kFlagAmbiguous) != 0; });
  };
  // These bounds are 140 of 2500 given names, about one in eighteen, and 400 of 3131 surnames,
  // about one in eight.
  EXPECT_GE(ambiguous(givenNameLexicon()), 140);
  EXPECT_GE(ambiguous(surnameLexicon()), 400);
}

}  // namespace
}  // namespace velmora
