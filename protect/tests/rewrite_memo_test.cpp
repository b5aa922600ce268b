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
  vault.insert("Anna Berg", "Lena Kurz");
  RewriteMemo::Change change = memo.compare(vault);
  EXPECT_FALSE(change.voided);
  EXPECT_EQ(change.added, (Names{"Anna Berg", "Anna", "Berg"}));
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

TEST(RewriteMemo, GuardIndexCoversEveryOriginal) {
  RewriteMemo memo;
  Vault vault;
  vault.insert("Anna Berg", "Lena Kurz");
  vault.insert("a@x.org", "b@y.org");
  OriginalsIndex index = memo.originals(vault);
  ASSERT_NE(index.automaton, nullptr);
  EXPECT_TRUE(index.others.empty());

  vault.insert("Quux", "Zorp");
  vault.insert("z@x.org", "w@y.org");
  index = memo.originals(vault);
  ASSERT_NE(index.automaton, nullptr);
  EXPECT_EQ(index.others, (std::vector<std::string_view>{"Quux", "z@x.org"}));

  // Too many added since: built again over all of them.
  for (int i = 0; i <= static_cast<int>(RewriteMemo::kMaxAddedPatterns); ++i) {
    vault.insert("value" + std::to_string(i), "pseudo" + std::to_string(i));
  }
  index = memo.originals(vault);
  ASSERT_NE(index.automaton, nullptr);
  EXPECT_TRUE(index.others.empty());
  EXPECT_EQ(index.automaton->patterns().size(), vault.byOriginal.size());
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
      {"anything", {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.raw);
    EXPECT_EQ(mayHoldAny(c.raw, c.needles), c.expected);
  }
}

}  // namespace
}  // namespace velmora
