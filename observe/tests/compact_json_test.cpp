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

}  // namespace compact_json_test
}  // namespace velmora
