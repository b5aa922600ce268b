#include "protect/restore_automaton.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "detect/letter_case.h"
#include "protect/name_edges.h"
#include "records/tests/heap_in_use.h"

namespace velmora {
namespace restore_automaton_test {

struct Restored {
  std::string text;
  uint64_t replacements = 0;
};

// Feeds `pieces` in order through a fresh state and finishes the stream.
Restored runPieces(const RestoreAutomaton& automaton, const std::vector<std::string_view>& pieces) {
  MatchState state;
  Restored result;
  for (const auto piece : pieces) result.text += automaton.replace(state, piece);
  result.text += automaton.finish(state);
  result.replacements = state.replacements;
  return result;
}

Restored runWhole(const RestoreAutomaton& automaton, std::string_view text) {
  return runPieces(automaton, {text});
}

RestoreAutomaton buildFrom(const std::vector<RestorePattern>& patterns) {
  RestoreAutomaton automaton;
  automaton.build(patterns);
  return automaton;
}

bool endsInsideCharacter(std::string_view text) { return utf8CompleteLength(text) < text.size(); }

// The match rule written out the slow way: from the end of the last
// replacement, every end position offers the longest pattern ending there
// (the first in the list among equal ones); of those that pass their word
// test, the leftmost wins, then the longest. A whole word stands where a
// name does.
std::vector<RestorePattern> patternsOf(const RestoreAutomaton& automaton) {
  std::vector<RestorePattern> patterns;
  for (size_t k = 0; k < automaton.patterns().size(); ++k) {
    const PatternView p = automaton.patterns()[k];
    patterns.push_back({std::string(p.from), std::string(p.to), p.wholeWord});
  }
  return patterns;
}

Restored naiveRestore(const std::vector<RestorePattern>& patterns, std::string_view text) {
  size_t longest_from = 0;
  for (const auto& pattern : patterns) longest_from = std::max(longest_from, pattern.from.size());
  Restored result;
  size_t emitted = 0;
  for (;;) {
    int best = -1;
    size_t best_start = 0;
    size_t best_end = 0;
    for (size_t end = emitted + 1; end <= text.size(); ++end) {
      // Nothing ending here or later can start at or before the best.
      if (best >= 0 && end > best_start + longest_from) break;
      int longest = -1;
      for (size_t k = 0; k < patterns.size(); ++k) {
        const auto& from = patterns[k].from;
        if (from.empty() || from.size() > end - emitted) continue;
        if (text.substr(end - from.size(), from.size()) != from) continue;
        if (longest < 0 || from.size() > patterns[static_cast<size_t>(longest)].from.size()) {
          longest = static_cast<int>(k);
        }
      }
      if (longest < 0) continue;
      const auto& pattern = patterns[static_cast<size_t>(longest)];
      const size_t start = end - pattern.from.size();
      if (pattern.wholeWord && !standsAsName(text, start, end)) continue;
      if (best < 0 || start < best_start || (start == best_start && end > best_end)) {
        best = longest;
        best_start = start;
        best_end = end;
      }
    }
    if (best < 0) break;
    result.text += text.substr(emitted, best_start - emitted);
    result.text += patterns[static_cast<size_t>(best)].to;
    emitted = best_end;
    ++result.replacements;
  }
  result.text += text.substr(emitted);
  return result;
}

// `text` cut into pieces of 1 to `longest` bytes.
std::vector<std::string_view> randomPieces(std::string_view text, std::mt19937& random, size_t longest) {
  std::vector<std::string_view> pieces;
  for (size_t pos = 0; pos < text.size();) {
    const size_t length = std::min<size_t>(1 + random() % longest, text.size() - pos);
    pieces.push_back(text.substr(pos, length));
    pos += length;
  }
  return pieces;
}

// The automaton gives what the slow rule over `patterns` gives, whole and
// cut into random pieces.
void expectTheSlowRule(const RestoreAutomaton& automaton, const std::vector<RestorePattern>& patterns,
                       std::string_view text, std::mt19937& random, size_t longest) {
  const auto expected = naiveRestore(patterns, text);
  const auto whole = runWhole(automaton, text);
  ASSERT_EQ(whole.text, expected.text);
  ASSERT_EQ(whole.replacements, expected.replacements);
  const auto split = runPieces(automaton, randomPieces(text, random, longest));
  ASSERT_EQ(split.text, expected.text);
  ASSERT_EQ(split.replacements, expected.replacements);
}

TEST(RestoreAutomaton, WithoutPatternsPassesTextThrough) {
  for (const auto& patterns : {std::vector<RestorePattern>{},
                               std::vector<RestorePattern>{{"", "x", false}, {"", "", true}}}) {
    const auto automaton = buildFrom(patterns);
    MatchState state;
    EXPECT_EQ(automaton.replace(state, "abc \xC3"), "abc \xC3");
    EXPECT_TRUE(state.pending.empty());
    EXPECT_EQ(automaton.replace(state, "\xA9"), "\xA9");
    EXPECT_EQ(automaton.finish(state), "");
    EXPECT_EQ(state.replacements, 0u);
  }
}

TEST(RestoreAutomaton, LeftmostThenLongestThenFirstInList) {
  struct Case {
    std::vector<RestorePattern> patterns;
    const char* text;
    const char* expected;
    uint64_t replacements;
  };
  const Case cases[] = {
      {{{"ab", "X", false}, {"abc", "Y", false}}, "abcd", "Yd", 1},
      {{{"bc", "X", false}, {"abcd", "Y", false}}, "abcd", "Y", 1},
      {{{"bc", "X", false}, {"abcd", "Y", false}}, "abce", "aXe", 1},
      {{{"same", "first", false}, {"same", "second", false}}, "a same b", "a first b", 1},
      {{{"aa", "X", false}}, "aaaaa", "XXa", 2},
      {{{"x", "", false}}, "axbxc", "abc", 2},
      {{{"he", "1", false}, {"she", "2", false}, {"hers", "3", false}}, "ushers", "u2rs", 1},
      {{{"a", "b", false}, {"b", "a", false}}, "abba", "baab", 4},
      {{{"Jonas", "Max", false}}, "no match here", "no match here", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto result = runWhole(buildFrom(c.patterns), c.text);
    EXPECT_EQ(result.text, c.expected);
    EXPECT_EQ(result.replacements, c.replacements);
  }
}

TEST(RestoreAutomaton, WholeWordNeedsNonWordNeighbours) {
  struct Case {
    const char* text;
    const char* expected;
  };
  const Case cases[] = {
      {"Weber,", "Kramer,"},
      {"(Weber)", "(Kramer)"},
      {"Weber", "Kramer"},
      {"ask Weber.", "ask Kramer."},
      {"Webers Haus", "Kramers Haus"},
      {"WEBERS", "WEBERS"},
      {"Weber's", "Kramer's"},
      {"Weber\xE2\x80\x99s Haus", "Kramer\xE2\x80\x99s Haus"},
      {"Weberss", "Weberss"},
      {"Webersen", "Webersen"},
      {"Weber\xE2\x80\x99", "Kramer\xE2\x80\x99"},
      {"Weber\xE2\x80\x99sa", "Kramer\xE2\x80\x99sa"},
      {"Weber\xE2\x80\x9Cs", "Kramer\xE2\x80\x9Cs"},
      {"Webersa", "Webersa"},
      {"XWeber", "XWeber"},
      {"Weber\xC3\xA9", "Weber\xC3\xA9"},
      {"\xC3\x89Weber", "\xC3\x89Weber"},
      {"Weber-Weber", "Kramer-Kramer"},
      // Identifiers and file names: joined by "_" or ".", or in camel case.
      {"Weber_2", "Kramer_2"},
      {"Weber2", "Kramer2"},
      {"1Weber", "1Kramer"},
      {"cv_Weber.pdf", "cv_Kramer.pdf"},
      {"getWeber()", "getKramer()"},
      {"WeberHaus", "KramerHaus"},
      {"WebersHaus", "KramersHaus"},
      {"\xC3\xBCWeber", "\xC3\xBCKramer"},
      // A script without spaces runs up to a name.
      {"\xE3\x81\xAFWeber\xE3\x81\x95\xE3\x82\x93", "\xE3\x81\xAFKramer\xE3\x81\x95\xE3\x82\x93"},
  };
  const auto automaton = buildFrom({{"Weber", "Kramer", true}});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(runWhole(automaton, c.text).text, c.expected);
  }
}

// A given name that is also a word stays the word where a sentence begins
// with it and goes on in small letters, unless what follows shows the
// person: what people do, or another name of a list.
TEST(RestoreAutomaton, AGivenNameThatIsAWordStaysTheWordAtASentencesStart) {
  struct Case {
    const char* text;
    const char* expected;
  };
  const Case cases[] = {
      {"Mark the rows.", "Mark the rows."},
      {"Thanks, Mark! Mark the rows.", "Thanks, Shannon! Mark the rows."},
      {"Done.\nMark the line.", "Done.\nMark the line."},
      {"Carol and Chad will join us.", "Claudia and Chad will join us."},
      {"Carol and the others sang.", "Carol and the others sang."},
      {"Mark said so.", "Shannon said so."},
      {"Carol, can you check it?", "Claudia, can you check it?"},
  };
  const auto automaton = buildFrom({{"Mark", "Shannon", true}, {"Carol", "Claudia", true}});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(runWhole(automaton, c.text).text, c.expected);
  }
}

TEST(RestoreAutomaton, OnlyTheLongestPatternEndingAtAByteIsTried) {
  // 'Weber' fails its word test in 'Weberx'; the shorter 'ber' ending at the
  // same byte is not tried in its place.
  const auto automaton = buildFrom({{"Weber", "Kramer", true}, {"ber", "X", false}});
  EXPECT_EQ(runWhole(automaton, "Weberx").text, "Weberx");
  EXPECT_EQ(runWhole(automaton, "Uber").text, "UX");
}

TEST(RestoreAutomaton, HoldsBackAPartialMatchUntilItIsDecided) {
  const auto automaton = buildFrom({{"Jonas", "Max", false}});
  MatchState state;
  EXPECT_EQ(automaton.replace(state, "Hello Jon"), "Hello ");
  EXPECT_EQ(state.pending, "Jon");
  EXPECT_EQ(automaton.replace(state, "as."), "Max.");
  EXPECT_EQ(automaton.finish(state), "");
  EXPECT_EQ(state.replacements, 1u);

  // A partial match that goes nowhere comes out unchanged.
  MatchState other;
  EXPECT_EQ(automaton.replace(other, "Hello Jon"), "Hello ");
  EXPECT_EQ(automaton.replace(other, "athan"), "Jonathan");
  EXPECT_EQ(other.replacements, 0u);
}

TEST(RestoreAutomaton, WholeWordMatchAtPieceEndWaitsForItsRightNeighbour) {
  const auto automaton = buildFrom({{"Weber", "Kramer", true}});
  struct Case {
    const char* next;  // empty: the stream ends
    const char* expected;
  };
  const Case cases[] = {{" now", "Kramer now"}, {"x now", "Weberx now"},       {"", "Kramer"},
                        {"s now", "Kramers now"}, {"sen now", "Webersen now"}, {"s", "Kramers"},
                        {"\xE2\x80\x99s.", "Kramer\xE2\x80\x99s."}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.next);
    MatchState state;
    EXPECT_EQ(automaton.replace(state, "Ask Weber"), "Ask ");
    std::string rest = automaton.replace(state, c.next);
    rest += automaton.finish(state);
    EXPECT_EQ(rest, c.expected);
  }
}

TEST(RestoreAutomaton, NeverCutsACharacter) {
  const auto automaton = buildFrom({{"zzz", "y", false}});
  const std::string characters[] = {"\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x98\x80"};
  for (const auto& character : characters) {
    for (size_t split = 1; split < character.size(); ++split) {
      SCOPED_TRACE(character.size() * 10 + split);
      MatchState state;
      const std::string first = "ab" + character.substr(0, split);
      EXPECT_EQ(automaton.replace(state, first), "ab");
      EXPECT_EQ(automaton.replace(state, character.substr(split) + "c"), character + "c");
      EXPECT_EQ(automaton.finish(state), "");
    }
  }
  // The end of the stream gives out even an unfinished character.
  MatchState state;
  EXPECT_EQ(automaton.replace(state, "a\xE2\x82"), "a");
  EXPECT_EQ(automaton.finish(state), "\xE2\x82");
}

TEST(RestoreAutomaton, BrokenUtf8IsNotHeldWithoutBound) {
  // A pattern that begins with a continuation byte, in a stream of nothing
  // but continuation bytes: what is held stays small however long it runs.
  const auto automaton = buildFrom({{"\x80\x81", "X", false}});
  MatchState state;
  std::string out;
  for (int k = 0; k < 1000; ++k) {
    out += automaton.replace(state, "\x80\x80\x80");
    EXPECT_LE(state.pending.size(), automaton.maxPatternLength() + 3);
  }
  out += automaton.finish(state);
  EXPECT_EQ(out, std::string(3000, '\x80'));
}

TEST(RestoreAutomaton, FinishResetsTheStateButKeepsTheCount) {
  const auto automaton = buildFrom({{"Weber", "Kramer", true}});
  MatchState state;
  EXPECT_EQ(automaton.finish(state), "");
  EXPECT_EQ(state.replacements, 0u);

  EXPECT_EQ(automaton.replace(state, "Weber x"), "Kramer x");
  EXPECT_EQ(automaton.replace(state, "Web"), "");
  EXPECT_EQ(automaton.finish(state), "Web");
  EXPECT_EQ(state.pending, "");
  EXPECT_EQ(state.node, 0u);
  EXPECT_EQ(state.previousByte, 0);
  EXPECT_EQ(state.replacements, 1u);

  // The next stream starts at a word boundary again.
  EXPECT_EQ(automaton.replace(state, "Weber"), "");
  EXPECT_EQ(automaton.finish(state), "Kramer");
  EXPECT_EQ(state.replacements, 2u);
}

TEST(RestoreAutomaton, OneAutomatonServesSeveralStreams) {
  const auto automaton = buildFrom({{"Jonas", "Max", false}});
  MatchState a;
  MatchState b;
  EXPECT_EQ(automaton.replace(a, "Jo"), "");
  EXPECT_EQ(automaton.replace(b, "Jona"), "");
  EXPECT_EQ(automaton.replace(a, "hn"), "John");
  EXPECT_EQ(automaton.replace(b, "s"), "Max");
  EXPECT_EQ(a.replacements, 0u);
  EXPECT_EQ(b.replacements, 1u);
}

// Where a stream is cut must never change what comes out or the count: for
// each pattern set and text, every split into two pieces, byte-by-byte
// feeding and every split into three pieces give what the whole text gives.
TEST(RestoreAutomaton, ResultDoesNotDependOnWhereTheStreamIsCut) {
  struct Case {
    const char* name;
    std::vector<RestorePattern> patterns;
    std::vector<std::string> texts;
  };
  const std::vector<Case> cases = {
      {"overlapping",
       {{"bc", "X", false}, {"abcd", "Y", false}, {"cda", "Z", false}},
       {"abcd abce abcdab xabcx", "aabcdcdabcabab", "dabcd bcd cdab"}},
      {"nested", {{"he", "1", false}, {"she", "2", false}, {"hers", "3", false}, {"is", "4", true}},
       {"ushers his shers sheis hers", "shehershe is"}},
      {"prefixes",
       {{"Jon", "J.", false}, {"Jonas", "Max", false}, {"Jonas Weber", "Max Kramer", false},
        {"Jonas Webers", "Die Kramers", false}},
       {"Jonas Weber and Jonas Webe and Jon, Jonas Webers.", "JonJonasJonas WeberJo"}},
      {"whole words",
       expandRestorePatterns({{"Jonas Weber", "Max Kramer", false},
                              {"Lena Berg", "Eva Kurz", false},
                              {"Berg", "Tal", false}}),
       {"Jonas Berg met Weber, Webers and Lena. Berg!", "Lena BergBerg Jonas_Weber Weber",
        "Weber\xC3\xA9 Lena Berg"}},
      {"multi-byte",
       {{"M\xC3\xBCller", "Schmidt", false},
        {"Stra\xC3\x9F" "e", "Weg", false},
        {"\xE6\x97\xA5\xE6\x9C\xAC", "\xE6\x9D\xB1\xE4\xBA\xAC", false},
        {"\xF0\x9F\x98\x80", ":)", false},
        {"Zo\xC3\xAB", "Ann", true},
        {"\xC3\xA9t\xC3\xA9", "summer", false}},
       {"M\xC3\xBCller, Stra\xC3\x9F" "e \xE6\x97\xA5\xE6\x9C\xAC\xE6\x97\xA5 \xF0\x9F\x98\x80\xF0\x9F\x98\x81",
        "Zo\xC3\xAB \xC3\xA9t\xC3\xA9 Zo\xC3\xAB\xC3\xA9 M\xC3\xBCll\xC3\xA9t\xC3\xA9"}},
  };
  for (const auto& c : cases) {
    const auto automaton = buildFrom(c.patterns);
    for (const std::string& text : c.texts) {
      SCOPED_TRACE(std::string(c.name) + ": " + text);
      const auto whole = runWhole(automaton, text);
      EXPECT_EQ(whole.text, naiveRestore(c.patterns, text).text);
      EXPECT_GT(whole.replacements, 0u);

      for (size_t k = 0; k <= text.size(); ++k) {
        const std::string_view view(text);
        const auto split = runPieces(automaton, {view.substr(0, k), view.substr(k)});
        ASSERT_EQ(split.text, whole.text) << "split at " << k;
        ASSERT_EQ(split.replacements, whole.replacements) << "split at " << k;
        for (size_t m = k; m <= text.size(); ++m) {
          const auto three = runPieces(
              automaton, {view.substr(0, k), view.substr(k, m - k), view.substr(m)});
          ASSERT_EQ(three.text, whole.text) << "split at " << k << " and " << m;
        }
      }

      MatchState state;
      std::string bytewise;
      for (char c : text) {
        const std::string piece = automaton.replace(state, std::string_view(&c, 1));
        EXPECT_FALSE(endsInsideCharacter(piece)) << piece;
        EXPECT_LE(state.pending.size(), automaton.maxPatternLength() + 3);
        bytewise += piece;
      }
      bytewise += automaton.finish(state);
      EXPECT_EQ(bytewise, whole.text);
      EXPECT_EQ(state.replacements, whole.replacements);
    }
  }
}

// A match that begins inside the one replaced and reaches past it leaves its
// tail as it stands: the scan counts it, wherever the stream is cut, and the
// stretch is found afterwards with every pattern matched in it. Matches one
// inside another or side by side are no overlap, nor is a whole word that
// fails its word test.
TEST(RestoreAutomaton, OverlappingMatchesAreCountedAndFound) {
  const auto automaton = buildFrom(
      {{"Ada Lovelace", "Saori Betz", false}, {"Lovelace-Byron", "Kim Roe", false}, {"Lovelace", "Betz", true}});
  const std::string text = "Ada Lovelace, Ada Lovelace-Byron und Lovelace.";
  for (size_t cut = 0; cut <= text.size(); ++cut) {
    SCOPED_TRACE(cut);
    MatchState state;
    std::vector<size_t> used;
    state.used = &used;
    std::string out = automaton.replace(state, std::string_view(text).substr(0, cut));
    out += automaton.replace(state, std::string_view(text).substr(cut));
    out += automaton.finish(state);
    EXPECT_EQ(out, "Saori Betz, Saori Betz-Byron und Betz.");
    EXPECT_GE(state.overlaps, 1u);
    EXPECT_EQ(used, (std::vector<size_t>{0, 0, 2}));
  }
  const auto overlaps = automaton.overlapsIn(text);
  ASSERT_EQ(overlaps.size(), 1u);
  EXPECT_EQ(text.substr(overlaps[0].start, overlaps[0].end - overlaps[0].start), "Ada Lovelace-Byron");
  EXPECT_EQ(overlaps[0].patterns, (std::vector<size_t>{0, 1, 2}));

  for (const char* apart : {"Ada Lovelace met Lovelace-Byron.", "Lovelace-Byron and Ada Lovelace",
                            "Ada Lovelacex-Byron", "Ada LovelaceLovelace-Byron"}) {
    SCOPED_TRACE(apart);
    const auto whole = runWhole(automaton, apart);
    MatchState state;
    automaton.replace(state, apart);
    automaton.finish(state);
    EXPECT_EQ(state.overlaps, 0u);
    EXPECT_TRUE(automaton.overlapsIn(apart).empty());
    EXPECT_EQ(whole.text, naiveRestore(patternsOf(automaton), apart).text);
  }
  const auto wordTest = buildFrom({{"Ada Lovelace", "Saori Betz", false}, {"Lovelace-Byron", "Kim Roe", true}});
  MatchState state;
  std::string out = wordTest.replace(state, "Ada Lovelace-Byrons");
  out += wordTest.finish(state);
  EXPECT_EQ(out, "Saori Betz-Byrons");
  EXPECT_EQ(state.overlaps, 1u);
  EXPECT_EQ(wordTest.overlapsIn("Ada Lovelace-Byronx").size(), 0u);
}

// Read only around the patterns a scan saw overlap, the stretches are the
// ones a reading of the whole text finds: at either end of the text, many
// far apart, with a match the scan met after the overlap ("Byron Bay"), and
// in a chain of overlaps longer than what is read around one.
TEST(RestoreAutomaton, OverlapsReadAroundTheirPatternsAreThoseOfTheWholeText) {
  std::vector<RestorePattern> patterns = {{"Ada Lovelace", "Saori Betz", false},
                                          {"Lovelace-Byron", "Kim Roe", false},
                                          {"Lovelace", "Betz", true},
                                          {"Byron Bay", "Oak Hill", false}};
  // "k0 k1", "k1 k2", ...: each overlaps the next.
  for (int i = 0; i < 12; ++i) {
    patterns.push_back({"k" + std::to_string(i) + " k" + std::to_string(i + 1), "v" + std::to_string(i), false});
  }
  const auto automaton = buildFrom(patterns);
  const std::string between = " and then some words go by. ";
  std::string many;
  for (int i = 0; i < 40; ++i) many += (i % 3 == 0 ? "Ada Lovelace-Byron" : "Ada Lovelace") + between;
  std::string chain;
  for (int i = 0; i <= 12; ++i) chain += "k" + std::to_string(i) + " ";
  const auto spans = [](const std::vector<RestoreAutomaton::Overlap>& overlaps) {
    std::vector<std::tuple<size_t, size_t, std::vector<size_t>>> out;
    for (const auto& o : overlaps) out.emplace_back(o.start, o.end, o.patterns);
    return out;
  };
  for (const std::string& text : {std::string("Ada Lovelace-Byron"), "Ada Lovelace-Byron" + between + "Lovelace",
                                  between + between + "Ada Lovelace-Byron", many, between + chain + between,
                                  chain + "Ada Lovelace-Byron", between + "Ada Lovelace-Byron Bay" + between}) {
    SCOPED_TRACE(text);
    MatchState state;
    std::vector<size_t> overlapped;
    state.overlapped = &overlapped;
    automaton.replace(state, text);
    automaton.finish(state);
    ASSERT_GT(state.overlaps, 0u);
    ASSERT_FALSE(overlapped.empty());
    const auto whole = automaton.overlapsIn(text);
    ASSERT_FALSE(whole.empty());
    EXPECT_EQ(spans(automaton.overlapsIn(text, overlapped)), spans(whole));
  }
}

TEST(RestoreAutomaton, ExpandedNamesRestoreAMixedName) {
  const auto automaton = buildFrom(expandRestorePatterns(
      {{"Jonas Weber", "Max Kramer", false, true}, {"Lena Berg", "Eva Kurz", false, true}}));
  EXPECT_EQ(runWhole(automaton, "Jonas Berg").text, "Max Kurz");
  EXPECT_EQ(runWhole(automaton, "Jonas Berg").replacements, 2u);
  EXPECT_EQ(runPieces(automaton, {"Jonas B", "erg"}).text, "Max Kurz");
}

// Random pattern sets over a tiny alphabet, so that matches overlap, nest and
// share prefixes, and longer patterns reach past the shallow table rows:
// the automaton against the slow rule, whole and cut at random places.
TEST(RestoreAutomaton, AgreesWithTheSlowRuleOnRandomInput) {
  std::mt19937 random(20240611);
  const std::vector<std::string> units = {"a", "b", " ", "\xC3\xA9", "s", "\xE2\x80\x99"};
  const auto randomText = [&](size_t max_units) {
    std::string text;
    const size_t count = 1 + random() % max_units;
    for (size_t k = 0; k < count; ++k) text += units[random() % units.size()];
    return text;
  };
  for (int round = 0; round < 2000; ++round) {
    std::vector<RestorePattern> patterns;
    const size_t count = 1 + random() % 8;
    for (size_t k = 0; k < count; ++k) {
      // Appended: GCC 12 at -O3 warns falsely (-Wrestrict) on "<" + a temporary.
      patterns.push_back({randomText(7), std::string("<").append(std::to_string(k)).append(">"), random() % 3 == 0});
    }
    const auto automaton = buildFrom(patterns);
    // Some long texts too, which the scan passes over in wide steps.
    const std::string text = randomText(round % 10 == 0 ? 1500 : 40);
    SCOPED_TRACE(text);
    ASSERT_NO_FATAL_FAILURE(expectTheSlowRule(automaton, patterns, text, random, round % 10 == 0 ? 200 : 6));
  }
}

// An automaton grown pattern by pattern from any earlier point matches as one
// built over the whole list: random pattern sets over a small alphabet (so
// that new nodes become the longest suffix of old ones, "aaa" after "aa",
// and bytes new to every pattern arrive late), with whole-word flags and
// repeated patterns, run whole and in random pieces.
TEST(RestoreAutomaton, GrownInPlaceMatchesABuildOverTheWholeList) {
  std::mt19937 random(7031);
  const std::vector<std::string> units = {"a", "b", "c", " ", "\xC3\xA9", "ab", "x@y.z"};
  const auto randomText = [&](size_t max_units, size_t alphabet) {
    std::string text;
    const size_t count = 1 + random() % max_units;
    for (size_t k = 0; k < count; ++k) text += units[random() % alphabet];
    return text;
  };
  for (int round = 0; round < 1500; ++round) {
    SCOPED_TRACE(round);
    const size_t count = 1 + random() % (round % 50 == 0 ? 400 : 30);
    std::vector<RestorePattern> patterns;
    for (size_t k = 0; k < count; ++k) {
      // The later patterns may use bytes the earlier ones never held.
      const size_t alphabet = k < count / 2 ? 3 : units.size();
      patterns.push_back({randomText(round % 3 == 0 ? 12 : 5, alphabet), "<" + std::to_string(k) + ">",
                          random() % 3 == 0});
    }
    const size_t kept = random() % (count + 1);
    RestoreAutomaton grown;
    if (kept > 0 || random() % 2 == 0) grown.build({patterns.begin(), patterns.begin() + static_cast<long>(kept)});
    for (size_t k = kept; k < count; ++k) grown.add(patterns[k]);
    const auto built = buildFrom(patterns);

    for (int t = 0; t < 4; ++t) {
      const std::string text = randomText(t == 0 && round % 10 == 0 ? 2000 : 60, units.size());
      SCOPED_TRACE(text);
      const auto expected = runWhole(built, text);
      ASSERT_EQ(runWhole(grown, text).text, expected.text);
      std::vector<std::string_view> pieces;
      const std::string_view view(text);
      for (size_t pos = 0; pos < text.size();) {
        const size_t length = std::min<size_t>(1 + random() % 9, text.size() - pos);
        pieces.push_back(view.substr(pos, length));
        pos += length;
      }
      const auto split = runPieces(grown, pieces);
      ASSERT_EQ(split.text, expected.text);
      ASSERT_EQ(split.replacements, expected.replacements);

      std::vector<std::tuple<size_t, size_t, std::string>> grownFinds, builtFinds;
      grown.forEachOccurrence(text, [&](size_t start, size_t end, size_t pattern) {
        grownFinds.emplace_back(start, end, grown.patterns()[pattern].to);
      });
      built.forEachOccurrence(text, [&](size_t start, size_t end, size_t pattern) {
        builtFinds.emplace_back(start, end, built.patterns()[pattern].to);
      });
      std::sort(grownFinds.begin(), grownFinds.end());
      std::sort(builtFinds.begin(), builtFinds.end());
      ASSERT_EQ(grownFinds, builtFinds);
    }
  }
}

// Patterns met in any case, the slow way: per end, the longest pattern as
// written and the longest met in any case are offered, in that order, each
// the first in the list among alike ones; a pattern whose `from` an earlier
// one holds is none. Then as naiveRestore: leftmost, then longest.
Restored naiveRestoreInAnyCase(std::vector<RestorePattern> patterns, std::string_view text) {
  std::vector<RestorePattern> distinct;
  for (RestorePattern& pattern : patterns) {
    if (pattern.from.empty()) continue;
    const bool held = std::any_of(distinct.begin(), distinct.end(),
                                  [&](const RestorePattern& earlier) { return earlier.from == pattern.from; });
    if (!held) distinct.push_back(std::move(pattern));
  }
  const auto folded = [](std::string_view bytes) {
    std::string out(bytes);
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
  };
  Restored result;
  size_t emitted = 0;
  for (;;) {
    int best = -1;
    size_t best_start = 0;
    size_t best_end = 0;
    for (size_t end = emitted + 1; end <= text.size(); ++end) {
      int offered[2] = {-1, -1};
      for (size_t k = 0; k < distinct.size(); ++k) {
        const std::string& from = distinct[k].from;
        if (from.size() > end - emitted) continue;
        const std::string_view there = text.substr(end - from.size(), from.size());
        for (const int way : {0, 1}) {
          const bool meets = way == 0 ? there == from : distinct[k].anyCase && folded(there) == folded(from);
          if (meets && (offered[way] < 0 || from.size() > distinct[static_cast<size_t>(offered[way])].from.size())) {
            offered[way] = static_cast<int>(k);
          }
        }
      }
      if (offered[1] == offered[0]) offered[1] = -1;
      for (const int k : offered) {
        if (k < 0) continue;
        const RestorePattern& pattern = distinct[static_cast<size_t>(k)];
        const size_t start = end - pattern.from.size();
        if (pattern.wholeWord && !standsAsName(text, start, end)) continue;
        if (best < 0 || start < best_start || (start == best_start && end > best_end)) {
          best = k;
          best_start = start;
          best_end = end;
        }
      }
    }
    if (best < 0) break;
    result.text += text.substr(emitted, best_start - emitted);
    result.text += distinct[static_cast<size_t>(best)].to;
    emitted = best_end;
    ++result.replacements;
  }
  result.text += text.substr(emitted);
  return result;
}

// Patterns met in any case beside ones met as written, over letters in
// both cases so that they meet each other in every way: built or grown in
// place, whole or cut at random, what the slow rule gives.
TEST(RestoreAutomaton, PatternsMetInAnyCaseAgreeWithTheSlowRule) {
  std::mt19937 random(5150);
  const std::vector<std::string> units = {"a", "A", "b", "B", " ", "1", "\xC3\xA9"};
  const auto randomText = [&](size_t max_units) {
    std::string text;
    const size_t count = 1 + random() % max_units;
    for (size_t k = 0; k < count; ++k) text += units[random() % units.size()];
    return text;
  };
  for (int round = 0; round < 1500; ++round) {
    SCOPED_TRACE(round);
    std::vector<RestorePattern> patterns;
    const size_t count = 1 + random() % 8;
    for (size_t k = 0; k < count; ++k) {
      RestorePattern pattern{randomText(5), std::string("<").append(std::to_string(k)).append(">"),
                             random() % 3 == 0};
      pattern.anyCase = random() % 2 == 0;
      patterns.push_back(std::move(pattern));
    }
    std::string listed;
    for (const RestorePattern& p : patterns) {
      listed += "[" + p.from + (p.wholeWord ? ", whole word" : "") + (p.anyCase ? ", any case" : "") + "]";
    }
    SCOPED_TRACE(listed);
    const auto built = buildFrom(patterns);
    RestoreAutomaton grown;
    const size_t kept = random() % (count + 1);
    grown.build({patterns.begin(), patterns.begin() + static_cast<long>(kept)});
    for (size_t k = kept; k < count; ++k) grown.add(patterns[k]);
    for (int t = 0; t < 3; ++t) {
      const std::string text = randomText(round % 10 == 0 ? 800 : 30);
      SCOPED_TRACE(text);
      const Restored expected = naiveRestoreInAnyCase(patterns, text);
      for (const RestoreAutomaton* automaton : {&built, static_cast<const RestoreAutomaton*>(&grown)}) {
        const Restored whole = runWhole(*automaton, text);
        ASSERT_EQ(whole.text, expected.text);
        ASSERT_EQ(whole.replacements, expected.replacements);
        const Restored split = runPieces(*automaton, randomPieces(text, random, 6));
        ASSERT_EQ(split.text, expected.text);
        ASSERT_EQ(split.replacements, expected.replacements);
      }
    }
  }
}

// Every occurrence of every pattern the slow way: per end, the patterns
// ending there, the first in the list among alike ones.
std::vector<std::tuple<size_t, size_t, size_t>> naiveOccurrences(const std::vector<RestorePattern>& patterns,
                                                                 std::string_view text) {
  std::vector<std::tuple<size_t, size_t, size_t>> found;
  for (size_t end = 1; end <= text.size(); ++end) {
    for (size_t k = 0; k < patterns.size(); ++k) {
      const auto& from = patterns[k].from;
      if (from.empty() || from.size() > end || text.substr(end - from.size(), from.size()) != from) continue;
      bool first = true;
      for (size_t j = 0; j < k && first; ++j) first = patterns[j].from != from;
      if (first) found.emplace_back(end - from.size(), end, k);
    }
  }
  std::sort(found.begin(), found.end());
  return found;
}

// Pattern sets shaped to meet every corner of how the trie is laid down:
// long shared prefixes that tie on their first eight bytes, values inside
// values, zero and high bytes (which sort above ASCII), the same `from` more
// than once (the first keeps it), empty ones, and sets wide enough that the
// shallow nodes outgrow the budget of full rows. Whole and in pieces,
// against the slow rule, with every occurrence reported as the slow search
// finds it.
TEST(RestoreAutomaton, TrickyPatternSetsAgreeWithTheSlowRule) {
  std::mt19937 random(613);
  const std::vector<std::string> narrow = {"a", "b", " ", std::string(1, '\0'), "\xC3\xA9", "\xFF", "Anna Maria ",
                                           "s", "\xE2\x80\x99s"};
  std::vector<std::string> wide;
  for (int byte = 0; byte < 256; ++byte) wide.emplace_back(1, static_cast<char>(byte));
  const auto randomText = [&](const std::vector<std::string>& units, size_t max_units) {
    std::string text;
    const size_t count = 1 + random() % max_units;
    for (size_t k = 0; k < count; ++k) text += units[random() % units.size()];
    return text;
  };
  for (int round = 0; round < 400; ++round) {
    SCOPED_TRACE(round);
    const bool is_wide = round % 40 == 0;
    const auto& units = is_wide ? wide : narrow;
    std::vector<RestorePattern> patterns;
    const size_t count = is_wide ? 6000 : 1 + random() % 40;
    for (size_t k = 0; k < count; ++k) {
      std::string from;
      const unsigned shape = random() % 6;
      if (shape == 0 && !patterns.empty()) {
        // Inside, around or past an earlier one.
        const std::string& other = patterns[random() % patterns.size()].from;
        from = other.substr(0, random() % (other.size() + 1)) + randomText(units, 2);
      } else if (shape == 1 && !patterns.empty()) {
        from = patterns[random() % patterns.size()].from;  // the same once more
      } else if (shape == 2) {
        from = "Maximilian Hoffmann" + randomText(units, 3);  // ties past eight bytes
      } else if (shape == 3 && random() % 4 == 0) {
        from.clear();
      } else {
        from = randomText(units, is_wide ? 3 : 6);
      }
      patterns.push_back({from, "<" + std::to_string(k) + ">", random() % 3 == 0});
    }
    const auto automaton = buildFrom(patterns);
    for (int t = 0; t < (is_wide ? 2 : 4); ++t) {
      std::string text = randomText(units, is_wide ? 150 : 60);
      if (!patterns.empty() && t % 2 == 0) text += patterns[random() % patterns.size()].from + randomText(units, 4);
      SCOPED_TRACE(::testing::PrintToString(text));
      ASSERT_NO_FATAL_FAILURE(expectTheSlowRule(automaton, patterns, text, random, 7));

      std::vector<std::tuple<size_t, size_t, size_t>> finds;
      automaton.forEachOccurrence(text, [&](size_t start, size_t end, size_t pattern) {
        finds.emplace_back(start, end, std::stoul(std::string(automaton.patterns()[pattern].to.substr(1))));
      });
      std::sort(finds.begin(), finds.end());
      ASSERT_EQ(finds, naiveOccurrences(patterns, text));
    }
  }
}

TEST(RestoreAutomaton, AddingAHeldPatternKeepsTheFirst) {
  RestoreAutomaton automaton;
  automaton.build({{"Anna", "Eva", false}});
  EXPECT_EQ(automaton.add({"Anna", "Lena", false}), 0);
  EXPECT_EQ(automaton.add({"Ann", "Li", false}), 1);
  EXPECT_EQ(automaton.find("Ann"), 1);
  EXPECT_EQ(automaton.find("An"), -1);
  EXPECT_EQ(automaton.add({"", "x", false}), -1);
  EXPECT_EQ(runWhole(automaton, "Anna, Ann").text, "Eva, Li");
  automaton.retarget(0, "Mia", true);
  EXPECT_EQ(runWhole(automaton, "Anna, Annab").text, "Mia, Liab");
}

// A conversation with a pair or two keeps automata of this size for as long
// as it is kept: a few kilobytes each, not tables sized for every byte pair.
TEST(RestoreAutomaton, FewPatternsTakeAFewKilobytes) {
  constexpr size_t kAutomata = 1000;
  std::vector<std::unique_ptr<RestoreAutomaton>> held;
  const size_t before = records_test::heapInUse();
  for (size_t k = 0; k < kAutomata; ++k) {
    held.push_back(std::make_unique<RestoreAutomaton>());
    held.back()->build({{"user" + std::to_string(k) + "@mail.test", "ann@corp.test", false},
                        {"+49 30 " + std::to_string(1000000 + k), "+49 30 5550000", false}});
  }
  EXPECT_LT((records_test::heapInUse() - before) / kAutomata, size_t{8} * 1024);
  EXPECT_EQ(runWhole(*held.back(), "to user999@mail.test, +49 30 1000999").text,
            "to ann@corp.test, +49 30 5550000");
}

TEST(RestoreAutomaton, TransitionFollowsFailureLinks) {
  const auto automaton = buildFrom({{"abcd", "1", false}, {"bce", "2", false}});
  uint32_t node = 0;
  for (char c : std::string("abc")) node = automaton.transition(node, static_cast<uint8_t>(c));
  EXPECT_EQ(automaton.edge(node, 'e'), 0u);
  const uint32_t after_e = automaton.transition(node, 'e');
  EXPECT_NE(after_e, 0u);  // at the end of 'bce'
  EXPECT_EQ(automaton.transition(after_e, 'x'), 0u);
  EXPECT_EQ(automaton.transition(0, 'z'), 0u);
  EXPECT_NE(automaton.edge(0, 'a'), 0u);
}

// The expanded list without the other writings of names and words: the
// given patterns and the words as the names write them.
std::vector<RestorePattern> asWritten(const std::vector<RestorePattern>& input, NamePartsFor use) {
  std::vector<PatternOrigin> origins;
  const auto expanded = expandRestorePatterns(std::vector(input), use, origins);
  std::vector<RestorePattern> kept;
  const RestorePattern* word = nullptr;
  for (size_t k = 0; k < expanded.size(); ++k) {
    const RestorePattern& p = expanded[k];
    if (origins[k].tier == 1) continue;
    const auto writingOf = [&](const RestorePattern& q) {
      for (const auto change : {&upperCase, &lowerCase, &titleCase}) {
        if (p.from == change(q.from) && p.to == change(q.to)) return true;
      }
      return false;
    };
    if (origins[k].tier == 2 && word != nullptr && writingOf(*word)) continue;
    kept.push_back(p);
    word = &p;
  }
  return kept;
}

TEST(ExpandRestorePatterns, AddsWholeWordPatternsForNameParts) {
  struct Case {
    const char* name;
    std::vector<RestorePattern> input;
    std::vector<RestorePattern> added;
    NamePartsFor use = NamePartsFor::Restore;
  };
  // A person's name, as the detector found it.
  const auto name = [](const char* from, const char* to) { return RestorePattern{from, to, false, true}; };
  const Case cases[] = {
      {"particle skipped",
       {name("Jan van Dijk", "Tom de Boer")},
       {{"Jan", "Tom", true}, {"Dijk", "Boer", true}}},
      {"part counts differ, restoring",
       {name("PER214338", "Jan van Dijk")},
       {{"PER214338-1", "Jan", true}, {"PER214338-3", "Dijk", true}}},
      {"part counts differ, rewriting",
       {name("Jan van Dijk", "Tom Boer")},
       {{"Jan", "Tom Boer-1", true}, {"Dijk", "Tom Boer-3", true}},
       NamePartsFor::Rewrite},
      {"a one-part original, rewriting", {name("Weber", "Max Kramer")}, {}, NamePartsFor::Rewrite},
      {"a one-part original, restoring", {name("Max Kramer", "Weber")}, {}},
      {"labels stand for every word",
       {name("Hans Schmidt", "[PERSON-1]"), name("Anna di Roth", "[PERSON-2]"), name("Hans Roth", "[A B]")},
       {{"Hans", "[PERSON-1]", true},
        {"Schmidt", "[PERSON-1]", true},
        {"Anna", "[PERSON-2]", true},
        {"Roth", "[PERSON-2]", true}},
       NamePartsFor::Labels},
      {"five parts", {name("Ana Bea Cid Dora Eva", "Una Vea Xid Yora Zva")}, {}},
      {"one part", {name("Weber", "Kramer")}, {}},
      {"short parts", {name("Al Li", "Bo Xu")}, {}},
      {"no other value is taken apart",
       {{"Musterstra\xC3\x9F" "e 001", "Hauptweg 17", false}, {"Bad Homburg", "Rastatt", false},
        {"Deutsche Bank AG", "Grosse Kasse AG", false}},
       {}},
      {"numbers are not names", {name("+1 555 0142", "+1 555 0199"), name("4000 0000 0000 1234", "4111 1111 1111 9999")}, {}},
      {"letters mixed with digits", {name("Flat 12B", "Unit 7C")}, {{"Flat", "Unit", true}, {"12B", "7C", true}}},
      {"other scripts",
       {name("\xD0\x98\xD0\xB2\xD0\xB0\xD0\xBD \xD0\x9F\xD0\xB5\xD1\x82\xD1\x80\xD0\xBE\xD0\xB2", "Max Kramer")},
       {{"\xD0\x98\xD0\xB2\xD0\xB0\xD0\xBD", "Max", true},
        {"\xD0\x9F\xD0\xB5\xD1\x82\xD1\x80\xD0\xBE\xD0\xB2", "Kramer", true}}},
      {"first pattern owns a part",
       {name("Anna Weber", "Eva Kurz"), {"Paul Weber", "Tim Roth", true, true}},
       {{"Anna", "Eva", true}, {"Weber", "Kurz", true}, {"Paul", "Tim", true}}},
      {"a part that is an input pattern",
       {name("Weber", "Roth"), name("Anna Weber", "Eva Kurz")},
       {{"Anna", "Eva", true}}},
      {"particles in any case", {name("Otto VON Bismarck", "Karl DER Gro\xC3\x9F" "e")},
       {{"Otto", "Karl", true}, {"Bismarck", "Gro\xC3\x9F" "e", true}}},
      // The provider's "urban" or "\xC3\xA9mile" is its own word, not the pseudonym's.
      {"a pseudonym's small words, restoring",
       {name("Saori urban \xC3\xA9mile Betz", "Ada Peter Jos\xC3\xA9 Lovelace")},
       {{"Saori", "Ada", true}, {"Betz", "Lovelace", true}}},
      {"an original's small words, rewriting",
       {name("ada lovelace", "Saori Betz")},
       {{"ada", "Saori", true}, {"lovelace", "Betz", true}},
       NamePartsFor::Rewrite},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto result = asWritten(c.input, c.use);
    ASSERT_EQ(result.size(), c.input.size() + c.added.size());
    for (size_t k = 0; k < result.size(); ++k) {
      const auto& want = k < c.input.size() ? c.input[k] : c.added[k - c.input.size()];
      EXPECT_EQ(result[k].from, want.from);
      EXPECT_EQ(result[k].to, want.to);
      EXPECT_EQ(result[k].wholeWord, want.wholeWord);
    }
  }
}

// A person's name is met in capitals, in small letters and with each word's
// first letter a capital, whichever way it was found; so are its words, but
// a word that is also an ordinary word is not taken all small. Each is
// replaced in the same writing, and restored the same way.
TEST(ExpandRestorePatterns, NamesAreMetInEveryWriting) {
  struct Case {
    const char* name;
    RestorePattern pair;
    std::vector<RestorePattern> added;
  };
  const Case cases[] = {
      {"as found",
       {"Hans Schmidt", "Karl Moguenara", false, true},
       {{"HANS SCHMIDT", "KARL MOGUENARA", true},
        {"hans schmidt", "karl moguenara", true},
        {"Hans", "Karl", true},
        {"HANS", "KARL", true},
        {"hans", "karl", true},
        {"Schmidt", "Moguenara", true},
        {"SCHMIDT", "MOGUENARA", true},
        {"schmidt", "moguenara", true}}},
      {"found in capitals, with a double name",
       {"ANNA LOVELACE-BYRON", "Eva Kurz", false, true},
       {{"anna lovelace-byron", "eva kurz", true},
        {"Anna Lovelace-Byron", "Eva Kurz", true},
        {"ANNA", "Eva", true},
        {"anna", "eva", true},
        {"Anna", "Eva", true},
        {"LOVELACE-BYRON", "Kurz", true},
        {"Lovelace-Byron", "Kurz", true}}},
      {"ordinary words",
       {"Will Rose", "Ida Weber", false, true},
       {{"WILL ROSE", "IDA WEBER", true},
        {"will rose", "ida weber", true},
        {"Will", "Ida", true},
        {"WILL", "IDA", true},
        {"Rose", "Weber", true},
        {"ROSE", "WEBER", true}}},
      {"letters past ASCII",
       {"J\xC3\xBCrgen \xC5\x81ukasz", "\xC3\x96mer \xC5\xBB" "ak", false, true},
       {{"J\xC3\x9CRGEN \xC5\x81UKASZ", "\xC3\x96MER \xC5\xBB" "AK", true},
        {"j\xC3\xBCrgen \xC5\x82ukasz", "\xC3\xB6mer \xC5\xBC" "ak", true},
        {"J\xC3\xBCrgen", "\xC3\x96mer", true},
        {"J\xC3\x9CRGEN", "\xC3\x96MER", true},
        {"j\xC3\xBCrgen", "\xC3\xB6mer", true},
        {"\xC5\x81ukasz", "\xC5\xBB" "ak", true},
        {"\xC5\x81UKASZ", "\xC5\xBB" "AK", true},
        {"\xC5\x82ukasz", "\xC5\xBC" "ak", true}}},
      {"no person", {"Bad Homburg", "Rastatt", false, false}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto result = expandRestorePatterns({c.pair}, NamePartsFor::Rewrite);
    ASSERT_EQ(result.size(), 1 + c.added.size());
    for (size_t k = 1; k < result.size(); ++k) {
      EXPECT_EQ(result[k].from, c.added[k - 1].from);
      EXPECT_EQ(result[k].to, c.added[k - 1].to);
      EXPECT_EQ(result[k].wholeWord, c.added[k - 1].wholeWord);
    }
  }

  const RestorePattern pair = {"Hans Schmidt", "Karl Moguenara", false, true};
  const auto rewrite = buildFrom(expandRestorePatterns({pair}, NamePartsFor::Rewrite));
  const auto restore = buildFrom(expandRestorePatterns({{pair.to, pair.from, false, true}}));
  const std::string text =
      "HANS SCHMIDT, hans schmidt, SCHMIDT und schmidt; Schmidts Haus, Schmidt\xE2\x80\x99s Auto, HANS' Rad, "
      "Hans Schmidts Hof, Schmidtke";
  const std::string out = runWhole(rewrite, text).text;
  EXPECT_EQ(out,
            "KARL MOGUENARA, karl moguenara, MOGUENARA und moguenara; Moguenaras Haus, Moguenara\xE2\x80\x99s Auto, "
            "KARL' Rad, Karl Moguenaras Hof, Schmidtke");
  EXPECT_EQ(runWhole(restore, out).text, text);
  const std::string_view view(out);
  for (size_t k = 0; k <= out.size(); ++k) {
    ASSERT_EQ(runPieces(restore, {view.substr(0, k), view.substr(k)}).text, text) << "split at " << k;
  }
}

// A text rewritten with a name's words and restored from the answer gives
// back each word as it was, also where the replacement has fewer or more
// words than the name; whole and cut anywhere.
TEST(ExpandRestorePatterns, LoneWordsRoundTripWhateverTheReplacementsWords) {
  const std::vector<RestorePattern> pairs = {{"Hans Schmidt", "PER214338", false, true},
                                             {"Anna Maria Roth", "Eva Kurz", false, true},
                                             {"Jonas Weber", "Max Kramer", false, true},
                                             {"Lena Berg", "Ida Ana Cruz", false, true}};
  std::vector<RestorePattern> back;
  for (const RestorePattern& pair : pairs) back.push_back({pair.to, pair.from, false, true});
  const auto rewrite = buildFrom(expandRestorePatterns(pairs, NamePartsFor::Rewrite));
  const auto restore = buildFrom(expandRestorePatterns(back));

  const std::string text =
      "Hans Schmidt and Herr Schmidt, Hans; Maria, Frau Roth and Anna Maria Roth. Weber met Berg and Lena.";
  const std::string out = runWhole(rewrite, text).text;
  EXPECT_EQ(out,
            "PER214338 and Herr PER214338-2, PER214338-1; Eva Kurz-2, Frau Eva Kurz-3 and Eva Kurz. "
            "Kramer met Ida Ana Cruz-2 and Ida Ana Cruz-1.");
  EXPECT_EQ(runWhole(restore, out).text, text);
  const std::string_view view(out);
  for (size_t k = 0; k <= out.size(); ++k) {
    ASSERT_EQ(runPieces(restore, {view.substr(0, k), view.substr(k)}).text, text) << "split at " << k;
  }
}

TEST(ExpandRestorePatterns, NumberFragmentsStayUntouchedInAReply) {
  const auto automaton =
      buildFrom(expandRestorePatterns({{"+1 555 0142", "+49 170 1234567", false, true}}));
  EXPECT_EQ(runWhole(automaton, "Room 555, code 0142").text, "Room 555, code 0142");
  EXPECT_EQ(runWhole(automaton, "Call +1 555 0142.").text, "Call +49 170 1234567.");
}

// The expanded list against its definition written the slow way: the
// given patterns, then each pattern's other writings in order, then each
// pattern's words in order, leaving out one whose `from` some pattern
// before it holds. Names drawn from few words
// so that parts repeat across names and match whole patterns.
TEST(ExpandRestorePatterns, AgreesWithTheSlowDefinitionOnManyNames) {
  std::mt19937 random(2718);
  const std::vector<std::string> words = {"Anna", "Weber", "van", "Al", "555", "\xC3\x89mile", "Roth",
                                          "Jo\xC3\xABl", "Kurz", "PER1", "de", "Maria", "Weber-1", "Roth-2"};
  const auto randomName = [&] {
    std::string name;
    const size_t count = 1 + random() % 5;
    for (size_t k = 0; k < count; ++k) name += (k > 0 ? (random() % 8 == 0 ? "  " : " ") : "") + words[random() % words.size()];
    return name;
  };
  for (const NamePartsFor use : {NamePartsFor::Restore, NamePartsFor::Rewrite, NamePartsFor::Labels}) {
    for (int round = 0; round < 60; ++round) {
      std::vector<RestorePattern> patterns;
      const size_t count = round % 10 == 0 ? 3000 : 1 + random() % 30;
      for (size_t k = 0; k < count; ++k) {
        patterns.push_back({randomName(), randomName(), random() % 4 == 0, random() % 5 != 0});
      }
      std::vector<RestorePattern> expected = patterns;
      std::vector<PatternOrigin> expected_origins;
      for (size_t k = 0; k < patterns.size(); ++k) expected_origins.push_back({static_cast<uint32_t>(k), 0, 0});
      std::set<std::string> seen;
      for (const auto& pattern : patterns) seen.insert(pattern.from);
      for (const uint32_t tier : {1u, 2u}) {
        for (size_t k = 0; k < patterns.size(); ++k) {
          const auto parts = namePartPatterns(patterns[k], use);
          const size_t writings = nameWritingPatterns(patterns[k], use).size();
          for (size_t n = tier == 1 ? 0 : writings; n < (tier == 1 ? writings : parts.size()); ++n) {
            if (!seen.insert(parts[n].from).second) continue;
            expected.push_back(parts[n]);
            expected_origins.push_back({static_cast<uint32_t>(k), static_cast<uint32_t>(n + 1), tier});
          }
        }
      }
      std::vector<PatternOrigin> origins;
      const auto result = expandRestorePatterns(std::vector(patterns), use, origins);
      ASSERT_EQ(result.size(), expected.size());
      ASSERT_EQ(origins.size(), expected_origins.size());
      for (size_t k = 0; k < result.size(); ++k) {
        ASSERT_EQ(result[k].from, expected[k].from) << k;
        ASSERT_EQ(result[k].to, expected[k].to) << k;
        ASSERT_EQ(result[k].wholeWord, expected[k].wholeWord) << k;
        ASSERT_EQ(origins[k].source, expected_origins[k].source) << k;
        ASSERT_EQ(origins[k].part, expected_origins[k].part) << k;
        ASSERT_EQ(origins[k].tier, expected_origins[k].tier) << k;
      }
    }
  }
}

TEST(NamePartViews, SplitsOnSpacesOnly) {
  using Parts = std::vector<std::string_view>;
  EXPECT_EQ(namePartViews("  Ida  Maria "), (Parts{"Ida", "Maria"}));
  EXPECT_EQ(namePartViews("Ida\tMaria"), (Parts{"Ida\tMaria"}));
  EXPECT_EQ(namePartViews(""), Parts{});
  EXPECT_EQ(namePartViews("   "), Parts{});
}

TEST(Utf8Boundaries, FloorAndCompleteLength) {
  struct Case {
    std::string text;
    size_t complete;
  };
  const Case cases[] = {
      {"", 0},
      {"abc", 3},
      {"a\xC3", 1},
      {"a\xC3\xA9", 3},
      {"a\xE2\x82", 1},
      {"a\xE2\x82\xAC", 4},
      {"a\xF0\x9F\x98", 1},
      {"a\xF0\x9F\x98\x80", 5},
      {"a\x80\x80\x80\x80", 5},  // no lead byte within reach
      {"a\xC3\xA9\xA9", 4},      // too many continuation bytes: not incomplete
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(utf8CompleteLength(c.text), c.complete);
  }
  const std::string text = "a\xE2\x82\xAC" "b";
  EXPECT_EQ(utf8FloorBoundary(text, 0), 0u);
  EXPECT_EQ(utf8FloorBoundary(text, 2), 1u);
  EXPECT_EQ(utf8FloorBoundary(text, 3), 1u);
  EXPECT_EQ(utf8FloorBoundary(text, 4), 4u);
  EXPECT_EQ(utf8FloorBoundary(text, 9), text.size());
  EXPECT_EQ(utf8FloorBoundary("\x80\x80", 1), 0u);
}

}  // namespace
}  // namespace velmora
