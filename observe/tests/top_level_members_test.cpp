/*
 * Checks readTopLevelMembers, which picks named top-level members out of raw JSON text, against
 * the library's parse of the same text. For each name the test compares whether the member was
 * found and its kind. It also compares its value written back by the library, its string text,
 * and, for arrays, the element count and first element. isStrictJsonText and the object flag must
 * agree with whether the strict parse succeeds. Bodies range over malformed text, escapes,
 * numbers, depth, fuzz corpus files and a large agent request.
 */
#include "observe/tests/strict_json_edges.h"
#include "observe/top_level_members.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "observe/json_members.h"

namespace velmora {
namespace top_level_members_test {

using nlohmann::json;
using namespace std::string_literals;

// Names with an escaped character, a quote and an empty name test that matching works on decoded
// names. Index 0 is "model" and index 2 is "messages".
constexpr std::string_view kNames[] = {"model", "system", "messages", "input", "é", "a\"b", ""};

// Every numeric subtype the library keeps (signed, unsigned, float) maps to the one Number kind.
JsonKind kindOf(const json& value) {
  switch (value.type()) {
    case json::value_t::null: return JsonKind::Null;
    case json::value_t::boolean: return JsonKind::Boolean;
    case json::value_t::string: return JsonKind::String;
    case json::value_t::object: return JsonKind::Object;
    case json::value_t::array: return JsonKind::Array;
    default: return JsonKind::Number;
  }
}

// What the raw value stands for, written back by the library.
std::string written(std::string_view body, const RawJsonValue& value) {
  // The span is reparsed and dumped, so spans and document values compare without regard to white
  // space or how escapes are spelt.
  const json piece = parseJsonStrict(value.in(body));
  EXPECT_FALSE(piece.is_discarded());
  EXPECT_EQ(kindOf(piece), value.kind);
  return piece.dump();
}

// The reading must be what the library's document of the body holds.
void expectAsTheDocument(std::string_view body) {
  const json document = parseJsonStrict(body);
  const TopLevelMembers read = readTopLevelMembers(body, kNames);
  EXPECT_EQ(isStrictJsonText(body), !document.is_discarded());
  // The result has one slot per requested name, in the same order.
  ASSERT_EQ(read.members.size(), std::size(kNames));
  EXPECT_EQ(read.object, document.is_object());
  for (size_t k = 0; k < std::size(kNames); ++k) {
    SCOPED_TRACE(kNames[k]);
    const std::optional<RawJsonMember>& member = read.members[k];
    // find is only called on an object; any other root counts as holding no members.
    const auto found = document.is_object() ? document.find(kNames[k]) : document.end();
    if (!document.is_object() || found == document.end()) {
      EXPECT_FALSE(member.has_value());
      continue;
    }
    ASSERT_TRUE(member.has_value());
    EXPECT_EQ(member->value.kind, kindOf(*found));
    EXPECT_EQ(written(body, member->value), found->dump());
    if (found->is_string()) {
      // rawJsonStringText must decode escapes to the same text the library stores.
      EXPECT_EQ(rawJsonStringText(body, member->value), found->get<std::string>());
    }
    if (!found->is_array()) continue;
    // The element count and first element are only checked for arrays; the first element must
    // exist exactly when the array is not empty.
    EXPECT_EQ(member->elements, found->size());
    ASSERT_EQ(member->first.has_value(), !found->empty());
    if (member->first) {
      EXPECT_EQ(written(body, *member->first), found->front().dump());
    }
  }
}

std::string quoted(const std::string& content) { return "\"" + content + "\""; }

TEST(TopLevelMembers, ReadsWhatTheDocumentHoldsAndRefusesWhatTheParserRefuses) {
  std::vector<std::string> bodies = observe_test::strictJsonEdgeBodies();
  // This list adds duplicates, escaped and non-ASCII names, every escape form, UTF-8 edges, number
  // shapes near the finite limit, broken literals and punctuation, NUL bytes and non-object roots.
  const std::string more[] = {
      // Repeated members: the last one stands, whatever it holds.
      R"({"model":"a","model":"b","messages":[1],"messages":[{"x":1},2,3]})",
      R"({"messages":[1,2],"messages":"gone","model":"a","model":7})",
      R"({"messages":[[1]],"messages":[],"system":{"a":1,"a":[2]},"system":{"b":1,"b":2}})",
      // Names spelt with escapes, names past ASCII, an empty name.
      R"({"mod\u0065l":"m","\u006Dessages":[1,2],"\u00e9":[3],"a\"b":{"c":1},"":[[],{}]})",
      "{\"\xC3\xA9\":\"x\",\"e\xCC\x81\":1,\"model\\u0000\":\"nul in name\"}",
      // Escapes of every kind, surrogate pairs and what is not one.
      R"({"model":"\"\\\/\b\f\n\r\t\u0041\u00e9\u20AC\uD83D\uDE00\uDBFF\uDFFF\u0000"})",
      R"({"model":"\ud800"})", R"({"model":"\udc00"})", R"({"model":"\ud800\u0041"})",
      R"({"model":"\ud800\\"})", R"({"model":"\ud800\udbff"})", R"({"model":"\ud800\ue000"})",
      R"({"model":"\u12"})", R"({"model":"\u12g4"})",
      R"({"model":"\x"})", R"({"model":"\'"})", R"({"model":"\"})", R"({"model":"\u)",
      // UTF-8 at every edge, in values and in names.
      quoted("\xC2\x80\xDF\xBF\xE0\xA0\x80\xED\x9F\xBF\xEE\x80\x80\xF0\x90\x80\x80\xF4\x8F\xBF\xBF"),
      "{\"model\":\"\xC1\xBF\"}", "{\"model\":\"\xE0\x9F\xBF\"}", "{\"model\":\"\xED\xA0\x80\"}",
      "{\"model\":\"\xF0\x8F\xBF\xBF\"}", "{\"model\":\"\xF4\x90\x80\x80\"}", "{\"model\":\"\xF5\x80\x80\x80\"}",
      "{\"model\":\"\xFF\"}", "{\"model\":\"\x80\"}", "{\"model\":\"\xE2\x82\"}", "{\"model\":\"\xF0\x9F\x98\"}",
      "{\"mod\xC3\":\"x\"}", "{\"messages\":[{\"deep\":[\"\xC3\x28\"]}]}", "{\"model\":\"\x7F\"}",
      // Numbers of every shape, and at the edge of what stays finite.
      R"({"messages":[0,-0,1,-1,0.5,-0.0,1e5,1E+5,1e-5,2.5E-3,18446744073709551615,18446744073709551616]})",
      R"({"messages":[-9223372036854775808,-9223372036854775809,1e-400,0e999999,0.000e99999,-0.0E-0]})",
      R"({"model":1.7976931348623157e308})", R"({"model":1.797693134862315807e308})",
      R"({"model":1.7976931348623158e308})", R"({"model":1.7976931348623159e308})", R"({"model":-1e309})",
      R"({"model":10e307})", R"({"model":100e307})", R"({"model":0.1e310})", R"({"model":0.01e310})",
      R"({"model":0.00001e313})", R"({"model":1e1000000000000000000000})", R"({"model":1e-100000000000000000000})",
      R"({"model":1e0000000000000000000000000000000000000308})", R"({"model":1e+00000000000000000000000309})",
      R"({"model":)" + std::string("1") + std::string(308, '0') + "}",
      R"({"model":)" + std::string("1") + std::string(309, '0') + "}",
      R"({"model":)" + std::string("-17976931348623158") + std::string(292, '0') + "}",
      R"({"model":)" + std::string("17976931348623157") + std::string(292, '0') + ".5}",
      R"({"model":0.)" + std::string(400, '0') + "1e400}",
      R"({"model":0.)" + std::string(400, '0') + "1e410}",
      R"({"model":01})", R"({"model":-01})", R"({"model":-})", R"({"model":1.})", R"({"model":.5})",
      R"({"model":1e})", R"({"model":1e+})", R"({"model":+1})", R"({"model":--1})", R"({"model":1.e5})",
      R"({"model":0x10})", R"({"model":1ee5})", R"({"model":NaN})", R"({"model":Infinity})", R"({"model":1e5.5})",
      // Literals, punctuation and white space.
      R"({"model":tru})", R"({"model":nul})", R"({"model":falsey})", R"({"model":true false})",
      "to=anna%40example.org&subject=hi", "hello", "true2",
      R"({"a" 1})", R"({"a":1 "b":2})", R"({,})", R"({"a":})", R"({1:2})", R"({"a":1])", R"([1})", R"({"a":[})",
      R"({"messages":[1,]})", R"({"messages":[,1]})", "{\"model\":\"a\"}\x0B", "\x0C{}",
      " \t\r\n{ \"model\" \t: \"m\" ,\n\"messages\" :\r[ 1 , {\"k\" : [ ] } ] }\r\n ",
      // The library ends the text at a NUL byte where it may end.
      "{\"model\":\"a\"} \0 {,]"s, "5\0x"s, "{\"model\":\0}"s, "\0{}"s, "{\"model\"\0:1}"s, "{\"model\":\"a\0\"}"s,
      // Roots that are not objects.
      R"([{"model":"x","messages":[1]}])", R"("model")", "5", "null", "true", "[]",
      // Containers as members, empty or not.
      R"({"messages":{},"input":{"0":[1]},"system":[],"model":[]})",
  };
  bodies.insert(bodies.end(), std::begin(more), std::end(more));
  // The eight-byte steps through a string: each kind of byte that ends a
  // plain run, at every offset of the step.
  for (const char* special : {"\"", "\\n", "\xC3\xA9", "\x01", "\xC3", "\\u00e9"}) {
    for (size_t pad = 0; pad < 20; ++pad) {
      bodies.push_back(R"({"model":")" + std::string(pad, 'x') + special + std::string(pad % 9, 'y') + "\"}");
    }
  }
  for (const std::string& body : bodies) {
    SCOPED_TRACE(body.substr(0, 120));
    expectAsTheDocument(body);
  }
}

// Past any fixed stack: the library parses to any depth, and so must the reader.
TEST(TopLevelMembers, AnyDepthIsReadAndAnUnbalancedOneRefused) {
  // The nesting is one million deep, so a reader that recursed per level would exhaust its stack.
  const std::string deep = std::string(1'000'000, '[') + std::string(1'000'000, ']');
  const std::string body = R"({"messages":[)" + deep + R"(,{"a":1}],"model":"m"})";
  const TopLevelMembers read = readTopLevelMembers(body, kNames);
  EXPECT_TRUE(read.object);
  ASSERT_TRUE(read.members[2]);
  // The two elements are the deep array and {"a":1}, and the first span must be the deep text byte
  // for byte.
  EXPECT_EQ(read.members[2]->elements, 2u);
  ASSERT_TRUE(read.members[2]->first);
  EXPECT_EQ(read.members[2]->first->in(body), deep);
  EXPECT_EQ(rawJsonStringText(body, read.members[0]->value), "m");
  // One body never closes the outer object, the other closes the deep arrays with a brace; the
  // library refuses both, and the reader must not report an object.
  for (const std::string& unbalanced : {R"({"messages":[)" + deep + "]", R"({"messages":[)" + deep + "}]}"}) {
    EXPECT_FALSE(json::accept(unbalanced));
    EXPECT_FALSE(readTopLevelMembers(unbalanced, kNames).object);
  }
}

// The seeds and past findings of the fuzz targets that read request bodies.
TEST(TopLevelMembers, FuzzCorporaReadAsTheDocument) {
  namespace fs = std::filesystem;
  int64_t files = 0;
  for (const char* folder : {"corpus/request_info", "corpus/conversation_fields", "corpus/protector",
                             "corpus/json_walker", "regressions/json_walker", "regressions/protector"}) {
    // Folders that do not exist are skipped, but the check below demands that at least one file
    // was read.
    const fs::path dir = fs::path(VELMORA_SOURCE_DIR) / "fuzz" / folder;
    if (!fs::is_directory(dir)) continue;
    for (const auto& entry : fs::recursive_directory_iterator(dir)) {
      if (!entry.is_regular_file()) continue;
      std::ifstream in(entry.path(), std::ios::binary);
      const std::string body((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      SCOPED_TRACE(entry.path().string());
      expectAsTheDocument(body);
      ++files;
    }
  }
  EXPECT_GT(files, 0);
}

// An agent's request as coding agents send it: tool results full of source
// text with escapes and characters past ASCII, hundreds of KiB in all.
TEST(TopLevelMembers, AgentSizedBodyReadsAsTheDocument) {
  json messages = json::array();
  size_t size = 0;
  // The loop runs until the sum of message dumps passes 2^19 + 17 bytes, just over 512 KiB.
  // Separators are not counted in that sum.
  for (int turn = 0; size < (size_t{1} << 19) + 17; ++turn) {
    const std::string file = "// Größe → \"Zähler\" " + std::to_string(turn) + "\n\tint f() { return '\\0'; } 🚀\n";
    messages.push_back({{"role", "user"},
                        {"content", json::array({{{"type", "tool_result"}, {"tool_use_id", "t" + std::to_string(turn)},
                                                  {"content", std::string(50, ' ') + file + file + file}}})}});
    messages.push_back({{"role", "assistant"}, {"content", "Noted: ok ✓ " + std::to_string(turn * 1.5e-3)}});
    size += messages[messages.size() - 2].dump().size() + messages.back().dump().size();
  }
  const json body = {{"model", "claude-sonnet-4-20250514"},
                     {"system", json::array({{{"type", "text"}, {"text", "Du bist ein Agent.\n\"Sei genau.\""}}})},
                     {"max_tokens", 8192},
                     {"temperature", 0.7},
                     {"messages", messages}};
  expectAsTheDocument(body.dump());
  expectAsTheDocument(body.dump(2));
  expectAsTheDocument(body.dump(-1, ' ', /*ensure_ascii=*/true));
}

}  // namespace
}  // namespace velmora
