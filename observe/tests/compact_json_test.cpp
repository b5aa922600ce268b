#include "observe/compact_json.h"

#include <gtest/gtest.h>

#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "observe/tests/strict_json_edges.h"

namespace velmora {
namespace compact_json_test {

using nlohmann::json;

// Where the writer answers, it answers what the library writes; it declines
// only numbers it cannot vouch for and nesting past its bound.
void expectAsTheLibraryWrites(const std::string& text, bool mayDecline) {
  SCOPED_TRACE(text);
  const json parsed = json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (parsed.is_discarded()) return;
  const std::optional<std::string> written = compactJsonText(text);
  if (!written) {
    EXPECT_TRUE(mayDecline);
    return;
  }
  EXPECT_EQ(*written, parsed.dump());
}

TEST(CompactJson, WritesWhatTheLibraryWrites) {
  // These hold fractions and a byte-order mark, which the writer may leave
  // to the library.
  for (const std::string& text : observe_test::strictJsonEdgeBodies()) expectAsTheLibraryWrites(text, true);
  const std::vector<std::string> texts = {
      R"({"role":"user","content":"hello"})",
      R"( { "b" : 1 , "a" : [ true , false , null , -0 , 0 , -12 , 123456789012345678 ] } )",
      R"({"z":{"y":{"x":[[],{},[{}],""]}},"a":"\u0041\u00e9\ud83d\ude00\n\t\b\f\r\"\\\/\u0001\u001f\u007f"})",
      R"({"dup":1,"other":2,"dup":{"inner":3,"inner":[4]}})",
      R"({"\u00e9":1,"e":2,"E":3,"":4,"\u0000":5,"a\"b":6,"é":7})",
      "{\"utf8\":\"\xC3\xA9 \xF0\x9F\x98\x80 \x7F\"}",
      R"(["a",{"b":"c"}])",
      R"("just a string")",
      "42",
      R"({"content":[{"type":"text","text":"x"},{"type":"image","source":{"data":"AAAA"}}]})",
  };
  for (const std::string& text : texts) expectAsTheLibraryWrites(text, false);
}

TEST(CompactJson, DeclinesNumbersTheLibraryRewritesAndDeepNesting) {
  for (const char* text : {"1.5", "[1e3]", "{\"a\":-0.0}", "1234567890123456789", "[-1234567890123456789]",
                           "18446744073709551616", "[0E0]"}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(compactJsonText(text));
  }
  EXPECT_EQ(compactJsonText(std::string(64, '[') + std::string(64, ']')), std::string(64, '[') + std::string(64, ']'));
  EXPECT_FALSE(compactJsonText(std::string(65, '[') + std::string(65, ']')));
}

// A member left out is written as if absent wherever it stands, also
// written with escapes, repeated, or holding what the writer would decline.
TEST(CompactJson, LeavesOutMembersOfTheNameGiven) {
  struct Case {
    const char* text;
    const char* written;
  };
  const Case cases[] = {
      {R"({"type":"text","text":"x","cache_control":{"type":"ephemeral"}})", R"({"text":"x","type":"text"})"},
      {R"([{"cache_control":1},{"a":{"cache_control":[1.5],"b":2}}])", R"([{},{"a":{"b":2}}])"},
      {R"({"cache_control":1,"cache_control":2,"z":3,"cache_control":4})", R"({"z":3})"},
      {R"({"Cache_control":1,"cache_controls":2})", R"({"Cache_control":1,"cache_controls":2})"},
      {R"("cache_control")", R"("cache_control")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const std::optional<std::string> written = compactJsonText(c.text, "cache_control");
    ASSERT_TRUE(written);
    EXPECT_EQ(*written, c.written);
  }
  EXPECT_FALSE(compactJsonText(R"({"cache_control":1,"a":1.5})", "cache_control"));
}

// Random documents of every kind, written with random spacing.
TEST(CompactJson, RandomDocuments) {
  std::mt19937 random(7);
  const auto pick = [&](int n) { return static_cast<int>(random() % static_cast<unsigned>(n)); };
  const std::vector<std::string> names = {"a", "b", "role", "content", "\\u00e9", "\xC3\xA9", "a\\\"b", "", "A"};
  const std::vector<std::string> strings = {"", "x", "line\\nbreak", "\\ud83d\\ude00", "\xE2\x82\xAC", "\\u0000",
                                            "tab\\t", "quote\\\"", "\\/"};
  const std::vector<std::string> scalars = {"true", "false", "null", "0", "-0", "7", "-42", "999999999999999999"};
  const auto space = [&] { return std::string(static_cast<size_t>(pick(3)), " \n\t"[pick(3)]); };
  std::function<std::string(int)> value = [&](int depth) -> std::string {
    const int kind = depth > 5 ? pick(2) : pick(4);
    if (kind == 0) return scalars[static_cast<size_t>(pick(static_cast<int>(scalars.size())))];
    if (kind == 1) return "\"" + strings[static_cast<size_t>(pick(static_cast<int>(strings.size())))] + "\"";
    const bool object = kind == 2;
    std::string out = object ? "{" : "[";
    const int count = pick(5);
    for (int i = 0; i < count; ++i) {
      if (i > 0) out += space() + "," + space();
      if (object) out += "\"" + names[static_cast<size_t>(pick(static_cast<int>(names.size())))] + "\"" + space() + ":";
      out += space() + value(depth + 1);
    }
    return out + space() + (object ? "}" : "]");
  };
  for (int round = 0; round < 3000; ++round) expectAsTheLibraryWrites(space() + value(0) + space(), false);
}

// Wide and deep documents: up to 62 levels along one branch, objects of many
// members in any order, names that repeat (also through escapes), and a
// repeated name whose earlier value the writer could not write (a fraction,
// nesting past 64): only the last of a name counts, so that one must not stop
// it.
TEST(CompactJson, RandomWideAndDeepDocuments) {
  std::mt19937 random(11);
  const auto pick = [&](size_t n) { return static_cast<size_t>(random() % n); };
  const std::vector<std::string> names = {"a", "\\u0061", "b", "B", "ab", "a\\u0000", "\\u00e9", "\xC3\xA9",
                                          "\\\"", "", "z\\/", "\xF0\x9F\x98\x80", "\\ud83d\\ude00"};
  const std::vector<std::string> pieces = {"x", "\\n", "\\\"", "\\\\", "\\u001f", "\xE2\x82\xAC", "\\u20ac",
                                           "\\ud83d\\ude00", "\x7F", "/", "\\/", " "};
  const auto text = [&] {
    std::string out = "\"";
    const size_t count = pick(30) == 0 ? 300 : pick(6);
    for (size_t i = 0; i < count; ++i) out += pieces[pick(pieces.size())];
    return out + "\"";
  };
  const auto number = [&] {
    if (pick(8) == 0) return std::string("-0");
    std::string out = pick(2) == 0 ? "-" : "";
    out += static_cast<char>('1' + pick(9));
    const size_t more = pick(18);
    for (size_t i = 0; i < more; ++i) out += static_cast<char>('0' + pick(10));
    return out;
  };
  const auto space = [&] { return std::string(pick(3), " \n\r\t"[pick(4)]); };
  const std::vector<std::string> unwritable = {"1.5", "-0.0", "1e3", "1234567890123456789",
                                               std::string(65, '[') + std::string(65, ']')};
  // `spine` levels more below this one along a single branch; the others
  // stay within two levels.
  std::function<std::string(size_t, size_t)> value = [&](size_t spine, size_t shallow) -> std::string {
    const size_t kind = spine > 0 ? 2 + pick(2) : shallow == 0 ? pick(3) : pick(5);
    if (kind == 0) return number();
    if (kind == 1) return text();
    if (kind == 2 && spine == 0) return pick(2) == 0 ? "true" : pick(2) == 0 ? "false" : "null";
    const bool object = kind == 3 || (kind == 4 && pick(2) == 0);
    const size_t count = (spine > 0 ? 1 : 0) + (pick(10) == 0 ? 10 + pick(30) : pick(4));
    const size_t deep = spine > 0 ? pick(count) : count;
    std::vector<std::string> members;
    for (size_t i = 0; i < count; ++i) {
      const std::string inner = i == deep ? value(spine - 1, 0) : value(0, shallow == 0 ? 2 : shallow - 1);
      members.push_back(object ? "\"" + names[pick(names.size())] + "\"" + space() + ":" + space() + inner : inner);
    }
    if (object && pick(3) == 0) {
      // The written one follows the shadowed one.
      const size_t later = pick(members.size() + 1);
      members.insert(members.begin() + static_cast<std::ptrdiff_t>(later),
                     "\"shadowed\":" + value(0, 0));
      members.insert(members.begin() + static_cast<std::ptrdiff_t>(pick(later + 1)),
                     "\"shad\\u006fwed\":" + unwritable[pick(unwritable.size())]);
    }
    std::string out = object ? "{" : "[";
    for (size_t i = 0; i < members.size(); ++i) out += (i > 0 ? space() + "," : "") + space() + members[i];
    return out + space() + (object ? "}" : "]");
  };
  for (int round = 0; round < 400; ++round) {
    // `spine` containers one in another; a shallow branch adds up to two
    // levels below any of them.
    const size_t spine = pick(4) == 0 ? 60 : pick(20);
    expectAsTheLibraryWrites(space() + value(spine, 0) + space(), false);
  }
}

// Sixty levels, objects whose members come out of order and repeat (some
// levels arrays), above a string of a few MiB with escapes at its ends: the
// shape whose bottom bytes a writer that finds each member's end on the way
// down reads once per level.
TEST(CompactJson, DeepNestingAboveALargeString) {
  const std::string large = "\\u00e9\\n" + std::string(3 << 20, 'x') + "\xE2\x82\xAC\\\"";
  for (const bool arrays : {false, true}) {
    std::string text;
    for (int level = 0; level < 60; ++level) {
      text += arrays && level % 2 == 1 ? "[0,\"s\"," : R"({"z":[1,{"y":2,"x":3}],"m":null,"a":)";
    }
    text += "\"" + large + "\"";
    for (int level = 59; level >= 0; --level) {
      text += arrays && level % 2 == 1 ? "]" : R"(,"m":-0,"b":"\u0062"})";
    }
    const std::optional<std::string> written = compactJsonText(text);
    ASSERT_TRUE(written);
    EXPECT_EQ(*written, json::parse(text).dump());
  }
}

}  // namespace compact_json_test
}  // namespace velmora
