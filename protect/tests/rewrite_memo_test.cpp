#include "protect/rewrite_memo.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "protect/detection_cache.h"

namespace velmora {
namespace rewrite_memo_test {

using Names = std::vector<std::string>;

TEST(RewriteMemo, KeyTellsLiteralsApart) {
  const std::string text(100, 'a');
  std::string other = text;
  other[57] = 'b';
  EXPECT_EQ(RewriteMemo::keyOf(text, false), RewriteMemo::keyOf(std::string(100, 'a'), false));
  EXPECT_NE(RewriteMemo::keyOf(text, false), RewriteMemo::keyOf(other, false));
  EXPECT_NE(RewriteMemo::keyOf(text, false), RewriteMemo::keyOf(text, true));
  EXPECT_NE(RewriteMemo::keyOf(text, false), RewriteMemo::keyOf(std::string_view(text).substr(1), false));
  // Trailing zero bytes are not padding.
  EXPECT_NE(RewriteMemo::keyOf("ab", false), RewriteMemo::keyOf(std::string("ab\0", 3), false));
  EXPECT_NE(RewriteMemo::keyOf("", false), RewriteMemo::keyOf(std::string(1, '\0'), false));
}

// Only the literals of the latest request stay, and the memo stops taking new
// ones at its byte limit.
TEST(RewriteMemo, KeepsTheLatestRequestWithinItsLimit) {
  RewriteMemo memo;
  Vault vault;
  vault.insert("Anna", "Lena");
  const std::string big(RewriteMemo::kMaxBytes / 2, 'x');
  const std::string other(RewriteMemo::kMaxBytes / 2, 'y');

  memo.beginRequest();
  ASSERT_NE(memo.touch(RewriteMemo::keyOf(big, false)), nullptr);
  ASSERT_NE(memo.touch(RewriteMemo::keyOf("small", false)), nullptr);
  memo.compare(vault);
  memo.adopt();
  EXPECT_EQ(memo.size(), 2u);
  EXPECT_EQ(memo.bytes(), big.size() + 5);
  // Full: the second half does not fit next to the first.
  memo.beginRequest();
  EXPECT_NE(memo.touch(RewriteMemo::keyOf(big, false)), nullptr);
  EXPECT_EQ(memo.touch(RewriteMemo::keyOf(other, false)), nullptr);
  memo.compare(vault);
  memo.adopt();
  EXPECT_EQ(memo.size(), 1u);
  EXPECT_EQ(memo.bytes(), big.size());

  memo.clear();
  EXPECT_EQ(memo.size(), 0u);
  EXPECT_EQ(memo.bytes(), 0u);
}

// Resetting a conversation or changing the settings empties the memo too.
TEST(RewriteMemo, EmptiedWithTheDetectionCache) {
  DetectionCache cache;
  cache.rewrites().beginRequest();
  ASSERT_NE(cache.rewrites().touch(RewriteMemo::keyOf("text", false)), nullptr);
  EXPECT_EQ(cache.rewrites().size(), 1u);
  cache.clear();
  EXPECT_EQ(cache.rewrites().size(), 0u);
  EXPECT_EQ(cache.rewrites().bytes(), 0u);
}

TEST(RewriteMemo, ComparesPairsWithThoseItAdopted) {
  RewriteMemo memo;
  Vault vault;
  vault.insert("Anna Berg", "Lena Kurz", true);
  RewriteMemo::Change change = memo.compare(vault);
  EXPECT_FALSE(change.voided);
  // "Berg" is also an ordinary word, so not taken all small on its own.
  EXPECT_EQ(change.added, (Names{"Anna Berg", "ANNA BERG", "anna berg", "Anna", "ANNA", "anna", "Berg", "BERG"}));
  memo.adopt();

  change = memo.compare(vault);
  EXPECT_FALSE(change.voided);
  EXPECT_TRUE(change.added.empty());

  vault.insert("a@x.org", "b@y.org");
  change = memo.compare(vault);
  EXPECT_FALSE(change.voided);
  EXPECT_EQ(change.added, Names{"a@x.org"});
  memo.adopt();

  // A pair whose pseudonym changed: the old outcomes cannot stand.
  vault.insert("a@x.org", "c@y.org");
  EXPECT_TRUE(memo.compare(vault).voided);
  memo.adopt();

  for (int i = 0; i <= static_cast<int>(RewriteMemo::kMaxAddedPatterns); ++i) {
    vault.insert("value" + std::to_string(i), "pseudo" + std::to_string(i));
  }
  change = memo.compare(vault);
  EXPECT_TRUE(change.voided);
  EXPECT_TRUE(change.added.empty());
}

uint64_t replacementsIn(const RestoreAutomaton& automaton, std::string_view text) {
  MatchState state;
  automaton.replace(state, text);
  automaton.finish(state);
  return state.replacements;
}

TEST(RewriteMemo, GuardIndexCoversEveryOriginal) {
  RewriteMemo memo;
  Vault vault;
  PairList added;
  const auto add = [&](const std::string& original, const std::string& pseudonym) {
    vault.insert(original, pseudonym);
    added.emplace_back(original, pseudonym);
  };
  add("Anna Berg", "Lena Kurz");
  add("a@x.org", "b@y.org");
  OriginalsIndex index = memo.originals(vault, &added);
  ASSERT_NE(index.automaton, nullptr);
  ASSERT_NE(index.held, nullptr);
  // The originals alone, not the words of a name.
  EXPECT_EQ(replacementsIn(*index.automaton, "Anna Berg, a@x.org, Anna"), 2u);

  add("Quux", "Zorp");
  add("z@x.org", "w@y.org");
  index = memo.originals(vault, &added);
  EXPECT_EQ(replacementsIn(*index.automaton, "Quux z@x.org"), 2u);
  EXPECT_TRUE((*index.held)['Z']);

  // A pair it was not told of: built again over all of them.
  vault.insert("value", "pseudo");
  index = memo.originals(vault, &added);
  EXPECT_EQ(index.automaton->patterns().size(), vault.byOriginal.size());
  EXPECT_EQ(replacementsIn(*index.automaton, "value"), 1u);
}

// Past the size worth keeping an automaton for, new pairs the protector
// lists grow it: only their patterns count as added, and it rewrites them.
TEST(RewriteMemo, KeptAutomatonGrowsWithTheListedPairs) {
  RewriteMemo memo;
  Vault vault;
  PairList added;
  for (size_t k = 0; k < kKeptAutomatonPatterns; ++k) {
    vault.insert("user" + std::to_string(k) + "@x.org", "mail" + std::to_string(k) + "@y.org");
  }
  memo.compare(vault, &added);
  memo.adopt();
  RestoreAutomaton scratch;
  const RestoreAutomaton* kept = &memo.forwardFor({"user1@x.org"}, scratch);
  EXPECT_NE(kept, &scratch);

  vault.insert("Jo Kurz", "Al Berg", true);
  added.emplace_back("Jo Kurz", "Al Berg");
  RewriteMemo::Change change = memo.compare(vault, &added);
  EXPECT_FALSE(change.voided);
  EXPECT_EQ(change.added, (Names{"Jo Kurz", "JO KURZ", "jo kurz", "Kurz", "KURZ"}));
  memo.adopt();
  const RestoreAutomaton& grown = memo.forwardFor({"Kurz"}, scratch);
  EXPECT_EQ(&grown, kept);
  MatchState state;
  EXPECT_EQ(grown.replace(state, "Jo Kurz, Kurz, user2@x.org") + grown.finish(state), "Al Berg, Berg, mail2@y.org");

  // The guard looks for the originals with it, the words of a name left out.
  const OriginalsIndex index = memo.originals(vault, &added);
  EXPECT_EQ(index.automaton, &grown);
  ASSERT_TRUE(index.isOriginal);
  EXPECT_TRUE(index.automaton->holdsAny("met Jo Kurz", index.isOriginal));
  EXPECT_FALSE(index.automaton->holdsAny("met Kurz", index.isOriginal));

  vault.insert("unlisted", "hidden");
  EXPECT_TRUE(memo.compare(vault, &added).voided);
  memo.adopt();
  const RestoreAutomaton& rebuilt = memo.forwardFor({"unlisted"}, scratch);
  state = MatchState{};
  EXPECT_EQ(rebuilt.replace(state, "unlisted") + rebuilt.finish(state), "hidden");
}

TEST(MayHoldAny, EscapesThatCanHideAValue) {
  struct Case {
    const char* raw;
    Names needles;
    bool expected;
  };
  const Case cases[] = {
      {"plain Jos\xC3\xA9", {"Jos\xC3\xA9"}, true},
      {"plain text", {"Jos\xC3\xA9"}, false},
      {R"(Jos\u00e9)", {"Jos\xC3\xA9"}, true},
      {R"(a\/b)", {"a/b"}, true},
      {R"(one\ntwo)", {"one\ntwo"}, true},
      {R"(say \"hi\")", {"\"hi\""}, true},
      {R"(line\nname)", {"name"}, true},
      {R"(line\nbreak)", {"zebra"}, false},
      {R"(broken \q)", {"zebra"}, true},
      // A JSON text inside, with escapes of its own.
      {R"({\"a\": \"Jos\\u00e9\"})", {"Jos\xC3\xA9"}, true},
      {R"({\"a\": \"line\\nbreak\"})", {"zebra"}, false},
      // Encoded runs of a text that is no JSON text: escaped JSON after a
      // line number, a URL's percent escapes, quoted-printable.
      {R"(1\t{\"a\": \"Jos\\u00e9\"})", {"Jos\xC3\xA9"}, true},
      {R"(GET /?who=Jos%C3%A9%20Berg)", {"Jos\xC3\xA9 Berg"}, true},
      {R"(GET /?who=Jos%C3%A9%20Berg)", {"zebra"}, false},
      {R"(Gru=C3=9F, Jos=C3=A9)", {"Jos\xC3\xA9"}, true},
      {"anything", {}, false},
      // Past a handful, all are looked for at once.
      {R"(line\nWeber's)", {"A", "Anna", "ANNA", "anna", "Weber", "WEBER", "weber", "Berg", "BERG"}, true},
      {"plain WEBER", {"Anna", "ANNA", "anna", "Weber", "WEBER", "weber", "Berg", "BERG", "berg"}, true},
      {"plain text", {"Anna", "ANNA", "anna", "Weber", "WEBER", "weber", "Berg", "BERG", "berg"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.raw);
    EXPECT_EQ(mayHoldAny(c.raw, c.needles), c.expected);
  }
}

}  // namespace
}  // namespace velmora
