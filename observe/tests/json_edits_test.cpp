/*
 * Tests applyEdits, which splices replacement text over byte ranges of a source. It sorts the
 * caller's list by begin, accepts touching ranges and insertions, and refuses overlapping or
 * out-of-range lists without writing output. The last test runs the full literal rewrite:
 * walkJsonStrings finds string spans, decodeJsonString and encodeJsonString change one, and
 * applyEdits splices it back.
 */
#include "observe/json_edits.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "observe/json_string.h"
#include "observe/json_walker.h"

namespace velmora {
namespace json_edits_test {

TEST(JsonEdits, SplicesEditsInOrderAndSortsTheList) {
  // "abcdefgh" with [0,2) "ab" replaced by Y and [5,7) "fg" replaced by X gives "YcdeXh"; the
  // later asserts show the caller's vector itself is left sorted.
  std::vector<JsonEdit> edits = {{5, 7, "X"}, {0, 2, "Y"}};
  std::string out;
  ASSERT_TRUE(applyEdits("abcdefgh", edits, out));
  EXPECT_EQ(out, "YcdeXh");
  ASSERT_EQ(edits.size(), 2u);
  EXPECT_EQ(edits[0].begin, 0u);
  EXPECT_EQ(edits[1].begin, 5u);
}

TEST(JsonEdits, AppliesValidEditLists) {
  struct Case {
    std::vector<JsonEdit> edits;
    std::string expected;
  };
  const Case cases[] = {
      {{}, "abcdefgh"},
      {{{3, 3, "Z"}}, "abcZdefgh"},
      {{{0, 0, "<"}, {8, 8, ">"}}, "<abcdefgh>"},
      {{{0, 8, ""}}, ""},
      {{{2, 4, ""}}, "abefgh"},
      {{{2, 4, "1"}, {4, 6, "2"}}, "ab12gh"},      // touching edits
      {{{6, 8, "longer tail"}, {1, 2, "B"}}, "aBcdeflonger tail"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    std::vector<JsonEdit> edits = c.edits;
    // Starts non-empty to show that the result replaces the output rather than being appended to
    // it.
    std::string out = "stale";
    ASSERT_TRUE(applyEdits("abcdefgh", edits, out));
    EXPECT_EQ(out, c.expected);
  }
}

TEST(JsonEdits, RefusesOverlappingOrOutOfRangeEdits) {
  struct Case {
    const char* name;
    std::vector<JsonEdit> edits;
  };
  // "fault after valid ones" shows that the whole list is checked before anything is written,
  // since out stays "untouched".
  const Case cases[] = {
      {"overlap", {{0, 3, "a"}, {2, 4, "b"}}},
      {"overlap after sorting", {{2, 4, "b"}, {0, 3, "a"}}},
      {"nested", {{1, 7, "a"}, {3, 4, "b"}}},
      {"past the end", {{6, 9, "x"}}},
      {"begin past the end", {{9, 9, "x"}}},
      {"reversed", {{4, 2, "x"}}},
      {"fault after valid ones", {{0, 1, "a"}, {2, 3, "b"}, {7, 12, "c"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<JsonEdit> edits = c.edits;
    std::string out = "untouched";
    EXPECT_FALSE(applyEdits("abcdefgh", edits, out));
    EXPECT_EQ(out, "untouched");
  }
}

// The whole rewrite path: find literals, decode, change, re-encode in the
// literal's own style and splice. Every byte outside a changed literal stays.
TEST(JsonEdits, RewritesLiteralsByteExactly) {
  const std::string body =
      "{ \"model\" : \"m-1\",\n"
      "  \"messages\": [ {\"role\":\"user\", \"content\": \"Mail Ann\\u00e9 at ann@x.io\\n\"},\n"
      "                {\"role\":\"user\", \"content\": \"Ann\\u00e9 again \\/ 1.0e3\"} ],\n"
      "  \"n\": 1.50, \"other\": \"Ann\\u00e9 stays\" }\n";
  std::vector<JsonEdit> edits;
  std::vector<std::pair<uint64_t, uint64_t>> changed;
  ASSERT_TRUE(walkJsonStrings(
      body,
      [&](const std::vector<PathStep>& path, StringSpan span) {
        if (path.size() != 3 || path[0].key != "messages" || path[2].key != "content") return;
        // The span covers the literal's content without its quotes, so the quotes survive the
        // splice.
        const std::string_view raw(body.data() + span.begin, span.end - span.begin);
        DecodedJsonString decoded = decodeJsonString(raw);
        ASSERT_TRUE(decoded.valid);
        std::string text = decoded.text;
        const std::string from = "Ann\xC3\xA9";
        for (size_t at; (at = text.find(from)) != std::string::npos;)
          text.replace(at, from.size(), "Zo\xC3\xAB");
        edits.push_back({span.begin, span.end, encodeJsonString(text, hasUnicodeEscape(raw))});
        changed.emplace_back(span.begin, span.end);
      },
      64));
  ASSERT_EQ(edits.size(), 2u);

  std::string out;
  ASSERT_TRUE(applyEdits(body, edits, out));
  EXPECT_EQ(out,
            "{ \"model\" : \"m-1\",\n"
            "  \"messages\": [ {\"role\":\"user\", \"content\": \"Mail Zo\\u00eb at ann@x.io\\n\"},\n"
            "                {\"role\":\"user\", \"content\": \"Zo\\u00eb again / 1.0e3\"} ],\n"
            "  \"n\": 1.50, \"other\": \"Ann\\u00e9 stays\" }\n");
  const auto parsed = nlohmann::json::parse(out, nullptr, false);
  ASSERT_FALSE(parsed.is_discarded());
  // Parsing the spliced output confirms it is still valid JSON and holds the decoded new text.
  EXPECT_EQ(parsed["messages"][1]["content"], "Zo\xC3\xAB again / 1.0e3");
}

}  // namespace
}  // namespace velmora
