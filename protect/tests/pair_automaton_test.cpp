#include "protect/pair_automaton.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "protect/coded_writings.h"
#include "detect/letter_case.h"

namespace velmora {
namespace pair_automaton_test {

std::string runWhole(const RestoreAutomaton& automaton, std::string_view text) {
  MatchState state;
  std::string out = automaton.replace(state, text);
  return out + automaton.finish(state);
}

std::string runInPieces(const RestoreAutomaton& automaton, std::string_view text, std::mt19937& random) {
  MatchState state;
  std::string out;
  for (size_t pos = 0; pos < text.size();) {
    const size_t length = std::min<size_t>(1 + random() % 7, text.size() - pos);
    out += automaton.replace(state, text.substr(pos, length));
    pos += length;
  }
  return out + automaton.finish(state);
}

// The automaton a whole map has always been given: its patterns in the map's
// order, then the name parts.
RestoreAutomaton builtOver(const Vault& vault, PairPatterns kind) {
  std::vector<RestorePattern> patterns;
  for (const auto& [original, pseudonym] : vault.byOriginal) {
    const bool personName = vault.isPersonName(original);
    if (kind == PairPatterns::Restore) {
      patterns.push_back({pseudonym, original, false, personName, !personName && isCodedPair(pseudonym, original)});
    }
    if (kind == PairPatterns::Rewrite) patterns.push_back({original, pseudonym, personName, personName});
    if (kind == PairPatterns::Originals) patterns.push_back({original, original, false});
  }
  if (kind != PairPatterns::Originals) {
    patterns = expandRestorePatterns(
        patterns, kind == PairPatterns::Restore ? NamePartsFor::Restore : NamePartsFor::Rewrite);
  }
  RestoreAutomaton automaton;
  automaton.build(patterns);
  return automaton;
}

// Pairs added in any order and any number of steps give the automaton a
// build over the final map gives: names that share words, pseudonyms with
// fewer words than their originals, a later pair whose whole value is a word
// of an earlier name, a later pair whose original sorts first, and values
// that are no names beside them.
TEST(PairAutomaton, GrownPairByPairMatchesABuildOverTheWholeMap) {
  std::mt19937 random(4242);
  const std::vector<std::string> words = {"Anna", "Berg", "Lena", "Kurz", "Max",  "Weber",
                                          "Eva",  "Tal",  "de",   "Jo",   "WEISS", "Wei\xC3\x9F"};
  const auto randomName = [&] {
    std::string name;
    const size_t count = 1 + random() % 3;
    for (size_t k = 0; k < count; ++k) name += (k ? " " : "") + words[random() % words.size()];
    return name;
  };
  for (const PairPatterns kind : {PairPatterns::Restore, PairPatterns::Rewrite, PairPatterns::Originals}) {
    for (int round = 0; round < 400; ++round) {
      SCOPED_TRACE(round);
      Vault vault;
      PairList added;
      const size_t count = 1 + random() % 14;
      for (size_t k = 0; k < count; ++k) {
        std::string original = randomName();
        if (vault.byOriginal.contains(original)) continue;
        // Pseudonyms are names too, numbered so that no two are alike.
        std::string pseudonym = randomName() + (random() % 2 ? " Q" : "Q") + std::to_string(k);
        if (random() % 5 == 0) pseudonym = "P" + std::to_string(k);
        vault.insert(original, pseudonym, random() % 4 != 0);
        added.emplace_back(original, pseudonym);
      }
      std::shuffle(added.begin(), added.end(), random);

      PairAutomaton grown(kind);
      const size_t first = random() % (added.size() + 1);
      Vault start;
      for (size_t k = 0; k < first; ++k) {
        start.insert(added[k].first, added[k].second, vault.isPersonName(added[k].first));
      }
      grown.build(start);
      for (size_t at = first; at < added.size();) {
        const size_t step = std::min<size_t>(1 + random() % 3, added.size() - at);
        ASSERT_TRUE(grown.add(vault, std::span(added).subspan(at, step)));
        at += step;
      }
      ASSERT_EQ(grown.pairs(), vault.byOriginal.size());

      const RestoreAutomaton built = builtOver(vault, kind);
      for (int t = 0; t < 6; ++t) {
        std::string text;
        for (int w = 0; w < 12; ++w) {
          const auto& pair = added[random() % added.size()];
          const std::string& whole = random() % 2 ? pair.first : pair.second;
          text += random() % 3 == 0 ? words[random() % words.size()] : whole;
          text += random() % 4 == 0 ? "-1" : random() % 2 ? " " : ", ";
        }
        SCOPED_TRACE(text);
        const std::string expected = runWhole(built, text);
        ASSERT_EQ(runWhole(grown.automaton(), text), expected);
        ASSERT_EQ(runInPieces(grown.automaton(), text, random), expected);
      }
    }
  }
}

// The guard scans a text for originals only from where one may begin: after
// a build and through growth well past what the starts were first laid out
// for, a rewrite's automaton finds an original among the writings and words
// of other names exactly where a plain search does.
TEST(PairAutomaton, OriginalsAreFoundFromWhereTheyMayBegin) {
  std::mt19937 random(515);
  const auto randomWord = [&] {
    std::string word(1, static_cast<char>('A' + random() % 26));
    for (size_t k = 1 + random() % 6; k > 0; --k) word += static_cast<char>('a' + random() % 26);
    return word;
  };
  Vault vault;
  PairList added;
  std::vector<std::string> texts;  // words of the names in every writing
  for (size_t k = 0; added.size() < 3000; ++k) {
    const std::string first = randomWord();
    const std::string last = randomWord();
    std::string original = first + " " + last;
    if (vault.byOriginal.contains(original)) continue;
    vault.insert(original, "Q" + std::to_string(k) + " Z", true);
    added.emplace_back(std::move(original), "Q" + std::to_string(k) + " Z");
    for (const std::string& word : {first, last}) {
      for (const auto change : {&upperCase, &lowerCase}) texts.push_back(change(word));
      texts.push_back(word);
    }
  }
  const auto containsAnOriginal = [&](std::string_view text, size_t pairs) {
    return std::any_of(added.begin(), added.begin() + static_cast<long>(pairs),
                       [&](const auto& pair) { return text.find(pair.first) != std::string_view::npos; });
  };

  PairAutomaton grown(PairPatterns::Rewrite);
  Vault start;
  for (size_t k = 0; k < 20; ++k) start.insert(added[k].first, added[k].second, true);
  grown.build(start);
  for (size_t at = 20; at <= added.size();) {
    ASSERT_NE(grown.pairStarts(), nullptr);
    const auto isOriginal = [&](size_t pattern) { return grown.isPairPattern(pattern); };
    for (int t = 0; t < 20; ++t) {
      std::string text;
      for (int w = 0; w < 8; ++w) text += texts[random() % (3 * 2 * at)] + (random() % 2 ? " " : ", ");
      if (t % 2 == 0) text.insert(random() % text.size(), added[random() % at].first);
      SCOPED_TRACE(at);
      SCOPED_TRACE(text);
      ASSERT_EQ(grown.automaton().holdsAny(text, isOriginal, grown.pairStarts()), containsAnOriginal(text, at));
    }
    if (at == added.size()) break;
    const size_t step = std::min<size_t>(1 + random() % 40, added.size() - at);
    ASSERT_TRUE(grown.add(vault, std::span(added).subspan(at, step)));
    at += step;
  }
}

TEST(PairAutomaton, AWholeValueTakesAWordOverFromAnEarlierName) {
  PairAutomaton automaton(PairPatterns::Rewrite);
  Vault vault;
  vault.insert("Anna Berg", "Lena Kurz", true);
  automaton.build(vault);
  EXPECT_EQ(runWhole(automaton.automaton(), "Anna came"), "Lena came");
  EXPECT_TRUE(automaton.hasNameParts());

  const PairList added = {{"Anna", "Mia"}, {"Ann Berg", "Eva Tal"}};
  vault.insert("Anna", "Mia", true);
  vault.insert("Ann Berg", "Eva Tal", true);
  std::vector<std::string> changed;
  ASSERT_TRUE(automaton.add(vault, added, &changed));
  // "Berg" is also an ordinary word, so not taken all small on its own.
  EXPECT_EQ(changed, (std::vector<std::string>{"Anna", "ANNA", "anna", "Ann Berg", "ANN BERG", "ann berg", "Ann",
                                               "ANN", "ann", "Berg", "BERG"}));
  EXPECT_EQ(runWhole(automaton.automaton(), "Anna came, Berg too"), "Mia came, Tal too");
}

// "WEISS" met alone may be a Weiss or a Weiß: once a name holds Weiß with
// the same pseudonym's word, the restore writes Weiß, whatever the order
// the pairs came in; the capitals still come back as written, and without
// such a name the guess stands.
TEST(PairAutomaton, AGuessedWritingOfCapitalsWithSsYieldsToTheNamesWriting) {
  const PairList pairs = {{"WEISS", "PARRA"}, {"J\xC3\xBCrgen Wei\xC3\x9F", "Evelin Parra"}};
  for (const bool wordFirst : {false, true}) {
    SCOPED_TRACE(wordFirst);
    Vault vault;
    for (const auto& [original, pseudonym] : pairs) vault.insert(original, pseudonym, true);
    Vault start;
    start.insert(pairs[wordFirst ? 1 : 0].first, pairs[wordFirst ? 1 : 0].second, true);
    PairAutomaton grown(PairPatterns::Restore);
    grown.build(start);
    ASSERT_TRUE(grown.add(vault, std::span(pairs).subspan(wordFirst ? 0 : 1, 1)));
    const std::string text = "Frau Parra, PARRA, Evelin Parra";
    const std::string restored = "Frau Wei\xC3\x9F, WEISS, J\xC3\xBCrgen Wei\xC3\x9F";
    EXPECT_EQ(runWhole(grown.automaton(), text), restored);
    EXPECT_EQ(runWhole(builtOver(vault, PairPatterns::Restore), text), restored);
  }
  Vault alone;
  alone.insert("WEISS", "PARRA", true);
  EXPECT_EQ(runWhole(builtOver(alone, PairPatterns::Restore), "Frau Parra"), "Frau Weiss");
}

TEST(PairAutomaton, AnAutomatonHandedOutStaysAsItWas) {
  PairAutomaton automaton(PairPatterns::Originals);
  Vault vault;
  vault.insert("a@x.org", "b@y.org");
  automaton.build(vault);
  const auto handedOut = automaton.shared();
  const PairList added = {{"c@x.org", "d@y.org"}};
  ASSERT_TRUE(automaton.add(vault, added));
  // A pair it holds already is no pair the map gained.
  EXPECT_FALSE(automaton.add(vault, added));
  EXPECT_FALSE(automaton.add(vault, PairList{{"e@x.org", "f@y.org"}, {"e@x.org", "f@y.org"}}));
  EXPECT_EQ(runWhole(*handedOut, "c@x.org"), "c@x.org");
  EXPECT_EQ(runWhole(automaton.automaton(), "c@x.org a@x.org"), "c@x.org a@x.org");
  EXPECT_EQ(automaton.patternCount(), 2u);
}

TEST(PairsAddedSince, OnlyAListThatAccountsForEveryNewPair) {
  Vault vault;
  vault.insert("a", "1");
  vault.insert("b", "2");
  vault.insert("c", "3");
  const PairList added = {{"a", "1"}, {"b", "2"}, {"c", "3"}};
  const auto tail = pairsAddedSince(added, 1, vault);
  ASSERT_TRUE(tail);
  EXPECT_EQ(tail->size(), 2u);
  EXPECT_EQ(tail->front().first, "b");
  EXPECT_FALSE(pairsAddedSince({{"c", "3"}}, 1, vault));
  EXPECT_FALSE(pairsAddedSince({{"b", "2"}, {"c", "4"}}, 1, vault));
  EXPECT_FALSE(pairsAddedSince(added, 4, vault));
  EXPECT_TRUE(pairsAddedSince({}, 3, vault)->empty());
}

}  // namespace
}  // namespace velmora
