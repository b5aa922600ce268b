/*
 * Tests walkJsonStrings, which scans a JSON text once and reports each string value (and, through
 * the longer overloads, member names and numbers) as a span of raw bytes together with its path of
 * keys and indexes. A Walk captures both the boolean result and everything reported before it, so
 * the tests can check what arrives ahead of a structural fault. The tests cover valid shapes,
 * rejected shapes, the depth limit and reads on exact-size buffers. They also compare the spans,
 * decoded with decodeJsonString, against the values that nlohmann's parser produces for the same
 * documents.
 */
#include "observe/json_walker.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "observe/json_string.h"

namespace velmora {
namespace json_walker_test {

// Each reported string as "<path>=<raw content>", path written as .key and [i].
struct Walk {
  // Holds walkJsonStrings' return value; strings keeps everything reported even when ok ends up
  // false.
  bool ok = false;
  std::vector<std::string> strings;
};

// Each step uses only one of its fields: index steps must have an empty key and key steps index 0,
// which the two checks enforce; keys print as stored in the step, so an escaped key shows up
// decoded.
std::string pathText(const std::vector<PathStep>& path) {
  std::string text;
  for (const auto& step : path) {
    if (step.is_index) {
      EXPECT_TRUE(step.key.empty());
      // Appended: GCC 12 at -O3 warns falsely (-Wrestrict) on "[" + a temporary.
      text.append("[").append(std::to_string(step.index)).append("]");
    } else {
      EXPECT_EQ(step.index, 0u);
      text += "." + step.key;
    }
  }
  return text;
}

Walk walk(std::string_view body, size_t maxDepth = 64) {
  Walk result;
  result.ok = walkJsonStrings(
      body,
      [&](const std::vector<PathStep>& path, StringSpan span) {
        // A span covers only a string's content: begin is one past the opening quote and end sits
        // on the closing quote, so end is always inside the body and an empty string gives begin
        // equal to end.
        EXPECT_LE(span.begin, span.end);
        EXPECT_LT(span.end, body.size());
        EXPECT_EQ(body[span.begin - 1], '"');
        EXPECT_EQ(body[span.end], '"');
        // The content is copied undecoded, which is why the expected texts below keep backslashes
        // and raw control bytes.
        result.strings.push_back(pathText(path) + "=" +
                                 std::string(body.substr(span.begin, span.end - span.begin)));
      },
      maxDepth);
  return result;
}

TEST(JsonWalker, ReportsStringValuesWithPaths) {
  struct Case {
    std::string body;
    std::vector<std::string> strings;
  };
  // A bare top-level string has an empty path, so it reports as "=abc"; numbers, null and
  // malformed scalars report nothing here because only the string callback is given.
  const Case cases[] = {
      {"{}", {}},
      {"[]", {}},
      {" [ ] ", {}},
      {"\r\n\t{ }\n", {}},
      {"\"abc\"", {"=abc"}},
      {"\"\"", {"="}},
      {"  \"abc\"  ", {"=abc"}},
      {"42", {}},
      {R"({"a":"x","b":["y",{"c":"z"}]})", {".a=x", ".b[0]=y", ".b[1].c=z"}},
      {R"({ "a" : [ "p" , 1 , "q" , [ ] , { } , null , "r" ] , "b" : "" })",
       {".a[0]=p", ".a[2]=q", ".a[6]=r", ".b="}},
      {R"([["a"],["b",["c"]]])", {"[0][0]=a", "[1][0]=b", "[1][1][0]=c"}},
      // Keys are decoded when escaped, never reported themselves.
      {R"({"\u0061":"v","x\"y":"w","k\\":"z"})", {".a=v", ".x\"y=w", ".k\\=z"}},
      // Raw content stays as written: escapes, raw control bytes, unknown escapes.
      {"{\"s\":\"a\\\"b\\\\\",\"t\":\"line\nfeed\",\"u\":\"\\q\"}",
       {".s=a\\\"b\\\\", ".t=line\nfeed", ".u=\\q"}},
      // Scalars are not validated.
      {R"({"a":tru})", {}},
      {"[1.2.3]", {}},
      {R"([nul,"x",x:y])", {"[1]=x"}},
      {R"({"a":1,"b":{"c":"d"},"e":"f"})", {".b.c=d", ".e=f"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    const Walk result = walk(c.body);
    // Every case here is accepted, including unvalidated scalars such as tru or 1.2.3.
    EXPECT_TRUE(result.ok);
    EXPECT_EQ(result.strings, c.strings);
  }
}

// Member names come as their raw content, with the path down to their own
// step, in document order among the values.
TEST(JsonWalker, ReportsMemberNamesWhenAsked) {
  // The path step of the key b\"c holds the decoded name b"c, while the key callback gets the raw
  // b\"c.
  const std::string body = R"({"a":{"b\"c":1,"d":["x",{"e":null}]},"f":"y"})";
  std::vector<std::string> seen;
  const auto raw = [&](StringSpan span) { return std::string(body.substr(span.begin, span.end - span.begin)); };
  // The second callback fires for every member name, before that member's value and whatever the
  // value's type, so the key a comes ahead of its object's contents.
  EXPECT_TRUE(walkJsonStrings(
      body, [&](const std::vector<PathStep>& path, StringSpan span) { seen.push_back(pathText(path) + "=" + raw(span)); },
      [&](const std::vector<PathStep>& path, StringSpan span) { seen.push_back(pathText(path) + " key " + raw(span)); },
      64));
  EXPECT_EQ(seen, (std::vector<std::string>{".a key a", ".a.b\"c key b\\\"c", ".a.d key d", ".a.d[0]=x",
                                            ".a.d[1].e key e", ".f key f", ".f=y"}));
}

// Numbers come as they stand, in document order among the strings; other
// scalars never.
TEST(JsonWalker, ReportsNumbersWhenAsked) {
  const std::string body = R"({"a":[12,"x",-3.5e2,true,null],"b":{"c":4111111111111111},"d":0} )";
  std::vector<std::string> seen;
  const auto raw = [&](StringSpan span) { return std::string(body.substr(span.begin, span.end - span.begin)); };
  // Passing none for member names leaves only strings and numbers in the log.
  const auto none = [](const std::vector<PathStep>&, StringSpan) {};
  EXPECT_TRUE(walkJsonStrings(
      body, [&](const std::vector<PathStep>& path, StringSpan span) { seen.push_back(pathText(path) + "=" + raw(span)); },
      none, [&](const std::vector<PathStep>& path, StringSpan span) { seen.push_back(pathText(path) + " # " + raw(span)); },
      64));
  // true and null never reach a callback, and the 16-digit number arrives as its text, with no
  // conversion.
  EXPECT_EQ(seen, (std::vector<std::string>{".a[0] # 12", ".a[1]=x", ".a[2] # -3.5e2", ".b.c # 4111111111111111",
                                            ".d # 0"}));
  std::vector<std::string> bare;
  // A bare top-level number has an empty path, and its span leaves out the surrounding spaces.
  EXPECT_TRUE(walkJsonStrings(
      " 42 ", none, none, [&](const std::vector<PathStep>& path, StringSpan span) {
        EXPECT_TRUE(path.empty());
        bare.push_back(std::string(" 42 ").substr(span.begin, span.end - span.begin));
      },
      64));
  EXPECT_EQ(bare, std::vector<std::string>{"42"});
}

TEST(JsonWalker, RejectsBadStructureKeepingEarlierCallbacks) {
  struct Case {
    std::string body;
    std::vector<std::string> before;  // callbacks made before the fault
  };
  // Each body is rejected; before lists the reports made ahead of the fault, e.g. in ["x","y" both
  // strings arrive before the missing close bracket is found.
  const Case cases[] = {
      {"", {}},
      {" \n\t\r ", {}},
      {R"({"a":1,})", {}},
      {"[1,]", {}},
      {"[1 2]", {}},
      {R"({"a" 1})", {}},
      {"{a:1}", {}},
      {R"({"a":1)", {}},
      {R"({"a":1} x)", {}},
      {"{\"a\":1}\f", {}},
      {"[", {}},
      {"]", {}},
      {",", {}},
      {"[,1]", {}},
      {R"({"a":})", {}},
      {R"({"a")", {}},
      {R"({"a)", {}},
      {R"(["abc\"])", {}},
      {R"("abc\")", {}},
      {R"("abc)", {}},
      {R"({"k":"v","bad":})", {".k=v"}},
      {R"(["x","y")", {"[0]=x", "[1]=y"}},
      {R"(["x"]["y"])", {"[0]=x"}},
      {R"("a" "b")", {"=a"}},
      {R"({"k":"v"}})", {".k=v"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    const Walk result = walk(c.body);
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(result.strings, c.before);
  }
}

TEST(JsonWalker, EnforcesMaximumDepth) {
  // Builds the given number of nested arrays around inner, e.g. nested(2, "1") gives [[1]].
  const auto nested = [](int arrays, const std::string& inner) {
    return std::string(arrays, '[') + inner + std::string(arrays, ']');
  };
  struct Case {
    std::string body;
    size_t maxDepth;
    bool ok;
  };
  // The limit counts the containers around a value: in nested(65, "") the innermost empty array
  // has 64 around it and holds nothing, so it passes, while nested(66, "") puts an array under 65
  // and fails; with 0, [] passes but [1] fails.
  const Case cases[] = {
      {nested(64, "1"), 64, true},
      {nested(65, "1"), 64, false},
      {nested(65, ""), 64, true},
      {nested(66, ""), 64, false},
      {nested(64, "\"s\""), 64, true},
      {nested(65, "\"s\""), 64, false},
      {"1", 0, true},
      {"[]", 0, true},
      {"[1]", 0, false},
      {R"({"a":{"b":{}}})", 2, true},
      {R"({"a":{"b":{"c":1}}})", 2, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body + " depth " + std::to_string(c.maxDepth));
    EXPECT_EQ(walk(c.body, c.maxDepth).ok, c.ok);
  }
  // The string at depth 64 is reported with its 64 enclosing steps.
  size_t depthSeen = 0;
  // The three-argument overload reports strings only; the string inside 64 arrays gets one index
  // step per array.
  EXPECT_TRUE(walkJsonStrings(
      nested(64, "\"s\""),
      [&](const std::vector<PathStep>& path, StringSpan) { depthSeen = path.size(); }, 64));
  EXPECT_EQ(depthSeen, 64u);
}

TEST(JsonWalker, NeverReadsPastTheEndOfTheView) {
  // Every proper prefix of these bodies is unfinished, most of them right
  // before a quote that an escape would otherwise seem to skip.
  const std::string bodies[] = {R"("abc\"")", R"({"k\"":1})", R"(["a\\"])"};
  for (const std::string& full : bodies) {
    // Tries every proper prefix, from the empty one up to one byte short of the whole body.
    for (size_t cut = 0; cut < full.size(); ++cut) {
      // A heap copy of the prefix, so reading beyond it is caught by the sanitizer.
      const std::string prefix = full.substr(0, cut);
      // At least one byte is allocated even when cut is 0, but the view still has length cut.
      const std::unique_ptr<char[]> exact(new char[cut == 0 ? 1 : cut]);
      std::copy(prefix.begin(), prefix.end(), exact.get());
      SCOPED_TRACE(prefix);
      // Every prefix, including the empty one, must be rejected.
      EXPECT_FALSE(walkJsonStrings(
          std::string_view(exact.get(), cut), [](const std::vector<PathStep>&, StringSpan) {}, 64));
    }
  }
}

// The decoded string values must match what a full JSON parser sees, in the
// same order and at the same paths.
void collectStrings(const nlohmann::ordered_json& value, const std::string& path,
                    std::vector<std::string>& out) {
  // Uses the same .key and [i] path format as pathText, so the two lists can be compared directly.
  if (value.is_string()) {
    out.push_back(path + "=" + value.get<std::string>());
  } else if (value.is_array()) {
    for (size_t i = 0; i < value.size(); ++i)
      collectStrings(value[i], path + "[" + std::to_string(i) + "]", out);
  } else if (value.is_object()) {
    // ordered_json keeps members in the order they were parsed, which matches the walker's
    // document order.
    for (const auto& [key, member] : value.items()) collectStrings(member, path + "." + key, out);
  }
}

TEST(JsonWalker, AgreesWithAFullParserOnValidDocuments) {
  const std::string documents[] = {
      R"({"model":"m","messages":[{"role":"user","content":"Hi \"there\"\n\u00e9\ud83d\ude00"},)"
      R"({"role":"assistant","content":[{"type":"text","text":"caf\u00E9 \\ \/ done"}]}],)"
      R"("n":[1,2.5e3,-0,true,false,null],"empty":"","nested":{"a":{"b":{"c":["deep"]}}}})",
      "[\"é\", \"日本語\", \"😀\", {\"ключ\": \"значение\", \"tab\\tkey\": \"v\"}]",
      "  {\n  \"a\" : \"x\" ,\n  \"b\" : [ \"y\" , { \"c\" : \"z\" } ]\n}\n",
  };
  for (const auto& document : documents) {
    SCOPED_TRACE(document);
    std::vector<std::string> expected;
    collectStrings(nlohmann::ordered_json::parse(document), "", expected);

    std::vector<std::string> seen;
    EXPECT_TRUE(walkJsonStrings(
        document,
        [&](const std::vector<PathStep>& path, StringSpan span) {
          // Each raw span must decode successfully, including surrogate pairs and escaped slashes.
          const auto decoded = decodeJsonString(
              std::string_view(document).substr(span.begin, span.end - span.begin));
          EXPECT_TRUE(decoded.valid);
          seen.push_back(pathText(path) + "=" + decoded.text);
        },
        64));
    EXPECT_EQ(seen, expected);
  }
}

}  // namespace
}  // namespace velmora
