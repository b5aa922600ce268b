/*
 * Tests how a request is recognised from its path and body, along with the JSON helpers that
 * recognition uses. Path rules are checked with an empty object as the body, so only the path can
 * decide. Body keys are checked with paths that no rule matches. inspectRequest, which takes raw
 * text, is compared field by field with classifyRequest run on the strictly parsed document, with
 * refused text standing as an empty object. That comparison keeps the two entry points in step,
 * and only inspectRequest fills request_bytes.
 */
#include "observe/tests/strict_json_edges.h"
#include "observe/request_info.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "observe/json_members.h"

namespace velmora {
namespace request_info_test {

// The casts to 5 and -1 check that values with no listed name fall back to "unknown" rather than
// to some neighbouring name.
TEST(ProtocolName, NamesEveryValueAndFallsBackToUnknown) {
  EXPECT_EQ(protocolName(Protocol::Unknown), "unknown");
  EXPECT_EQ(protocolName(Protocol::AnthropicMessages), "anthropic.messages");
  EXPECT_EQ(protocolName(Protocol::OpenAiChat), "openai.chat");
  EXPECT_EQ(protocolName(Protocol::OpenAiResponses), "openai.responses");
  EXPECT_EQ(protocolName(Protocol::ClaudeWebCompletion), "claude_ai.completion");
  EXPECT_EQ(protocolName(static_cast<Protocol>(5)), "unknown");
  EXPECT_EQ(protocolName(static_cast<Protocol>(-1)), "unknown");
}

// The web app's conversation a target names, for its calls beside the chat
// as for the chat itself; the query names none.
TEST(WebConversationPath, NamesTheConversationOrTheListOfThem) {
  // inApp tells whether the target lies under the conversations collection; id is the conversation
  // segment, empty when the target names only the collection.
  struct Case {
    const char* target;
    bool inApp;
    const char* id;
  };
  // A query and a trailing slash are stripped before the id is taken. An empty segment, as in
  // "//completion", still counts as in the app but gives no id. The collection segment must match
  // exactly, so "_v2" is not the app. A path that appears only inside the query is not matched.
  const Case cases[] = {
      {"/api/organizations/o1/chat_conversations/c-1/title", true, "c-1"},
      {"/api/organizations/o1/chat_conversations/c-1?tree=True", true, "c-1"},
      {"/api/organizations/o1/chat_conversations/c-1/", true, "c-1"},
      {"/api/organizations/o1/chat_conversations", true, ""},
      {"/api/organizations/o1/chat_conversations/?limit=5", true, ""},
      {"/api/organizations/o1/chat_conversations//completion", true, ""},
      {"/api/organizations/o1/chat_conversations_v2", false, ""},
      {"/api/organizations/o1/projects", false, ""},
      {"/api/completion?next=/chat_conversations/c-1", false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    // SCOPED_TRACE above ties any failure to the target that caused it.
    const WebConversationPath found = webConversationPath(c.target);
    EXPECT_EQ(found.inApp, c.inApp);
    EXPECT_EQ(found.id, c.id);
  }
}

// An empty string still comes back as a value, so present-but-empty stays distinct from absent.
// Numbers, booleans, null, arrays, objects and non-object roots all give nullopt.
TEST(JsonMembers, StringMemberOnlyFromObjectsHoldingAString) {
  const auto doc = nlohmann::json::parse(
      R"({"s":"text","n":1,"b":true,"z":null,"a":["x"],"o":{"s":"y"},"e":""})");
  EXPECT_EQ(jsonStringMember(doc, "s"), "text");
  EXPECT_EQ(jsonStringMember(doc, "e"), "");
  for (const char* key : {"n", "b", "z", "a", "o", "missing"}) {
    SCOPED_TRACE(key);
    EXPECT_EQ(jsonStringMember(doc, key), std::nullopt);
  }
  EXPECT_EQ(jsonStringMember(nlohmann::json::parse(R"(["s"])"), "s"), std::nullopt);
  EXPECT_EQ(jsonStringMember(nlohmann::json("s"), "s"), std::nullopt);
}

// Only values the library stores as integers count; an integral float such as 1.0 does not.
TEST(JsonMembers, IntMemberTakesSignedAndUnsignedIntegersOnly) {
  struct Case {
    const char* text;
    std::optional<int64_t> expected;
  };
  // As a worked number, 18446744073709551615 is 2^64−1 and reads back as -1. 9223372036854775808
  // is 2^63 and reads back as INT64_MIN. Quoted digits, booleans, null, a missing key and an array
  // root all give nullopt.
  const Case cases[] = {
      {R"({"k":42})", 42},
      {R"({"k":-7})", -7},
      {R"({"k":0})", 0},
      {R"({"k":9223372036854775807})", INT64_MAX},
      // Above INT64_MAX wraps by two's complement.
      {R"({"k":18446744073709551615})", -1},
      {R"({"k":9223372036854775808})", INT64_MIN},
      {R"({"k":1.0})", std::nullopt},
      {R"({"k":1e3})", std::nullopt},
      {R"({"k":"5"})", std::nullopt},
      {R"({"k":true})", std::nullopt},
      {R"({"k":null})", std::nullopt},
      {R"({"other":1})", std::nullopt},
      {R"([1])", std::nullopt},
  };
  // Each text is parsed with the library's ordinary parser; only jsonIntMember is under test here.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(jsonIntMember(nlohmann::json::parse(c.text), "k"), c.expected);
  }
}

// Every refused text must come back as a discarded value, never as an exception. The refused set
// covers empty text, unclosed objects, trailing text, a second value, comments, trailing commas
// and a bad byte inside a string.
TEST(JsonMembers, StrictParseFailsQuietly) {
  for (const char* text : {"", "{", "{} x", "{}{}", "// c\n{}", "{/*c*/}", "[1,]", "\"\xff\"",
                           "{\"a\":1,}"}) {
    SCOPED_TRACE(text);
    EXPECT_TRUE(parseJsonStrict(text).is_discarded());
  }
  // White space around the value is allowed, and a scalar root is accepted as well.
  EXPECT_TRUE(parseJsonStrict(" \n{\"a\":[1]}\t ").is_object());
  EXPECT_TRUE(parseJsonStrict("7").is_number_integer());
}

// Matching is case-sensitive, and percent escapes are not decoded. The query is ignored, and a
// scheme and host are stripped. A trailing slash or a doubled one is tolerated. A messages suffix
// matches under other prefixes too, and the completion rule accepts the numbered and retry
// variants.
TEST(RequestInfo, PathRulesRecogniseTheProtocol) {
  struct Case {
    const char* path;
    Protocol protocol;
  };
  const Case cases[] = {
      {"/v1/messages", Protocol::AnthropicMessages},
      {"/v1/messages?beta=true", Protocol::AnthropicMessages},
      {"/v1/messages/", Protocol::AnthropicMessages},
      {"/v1/messages//", Protocol::AnthropicMessages},
      {"/v1/messages/count_tokens", Protocol::AnthropicMessages},
      {"/v1/threads/abc/messages", Protocol::AnthropicMessages},
      {"/V1/MESSAGES", Protocol::Unknown},
      {"/v1/messages%2F", Protocol::Unknown},
      {"/v1/chat/completions", Protocol::OpenAiChat},
      {"/v1/chat/completions?x=/messages", Protocol::OpenAiChat},
      {"/v1/responses", Protocol::OpenAiResponses},
      {"https://api.example.com/v1/messages?beta=true", Protocol::AnthropicMessages},
      {"http://localhost:8080/v1/chat/completions/", Protocol::OpenAiChat},
      {"/api/organizations/x/chat_conversations/y/completion", Protocol::ClaudeWebCompletion},
      {"/api/organizations/x/chat_conversations/y/completion2", Protocol::ClaudeWebCompletion},
      {"/api/organizations/x/chat_conversations/y/retry_completion",
       Protocol::ClaudeWebCompletion},
      {"/api/organizations/x/chat_conversations/y/retry_completion2/?a=b",
       Protocol::ClaudeWebCompletion},
      {"/api/completion", Protocol::Unknown},
      // Not the web app by path; the suffix rules still apply.
      {"/api/chat_conversations/y/messages", Protocol::AnthropicMessages},
      {"/api/organizations/x/chat_conversations/y/title", Protocol::Unknown},
      {"/", Protocol::Unknown},
      {"", Protocol::Unknown},
      {"?", Protocol::Unknown},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    // An empty object body gives the body rules nothing to go on, so the result comes from the
    // path alone.
    const RequestInfo info = inspectRequest(c.path, "{}");
    EXPECT_EQ(info.protocol, c.protocol);
    // protocol_from_path is expected true exactly when a path rule found a protocol.
    EXPECT_EQ(info.protocol_from_path, c.protocol != Protocol::Unknown);
  }
}

// A "messages" key together with a "system" key gives the messages protocol, even when system is
// null or messages is not an array. "messages" alone gives chat, and "input" gives responses. A
// string "prompt" needs one of the web app's companion keys. message_count counts array elements
// and is nullopt for non-arrays.
TEST(RequestInfo, BodyKeysDecideWhenNoPathMatches) {
  struct Case {
    const char* path;
    const char* body;
    Protocol protocol;
    std::optional<int64_t> message_count;
  };
  // Per the mixed case, when "messages" is not an array the count comes from an "input" array of
  // 3. A path still holding the chat_conversations marker lets a prompt body count as web
  // completion. With path rules, the count is taken even under a path protocol, and it is 0 for an
  // empty array.
  const Case cases[] = {
      {"/", R"({"messages":[1,2,3],"system":"s"})", Protocol::AnthropicMessages, 3},
      {"/", R"({"messages":[1,2,3]})", Protocol::OpenAiChat, 3},
      {"/", R"({"messages":"x","system":null})", Protocol::AnthropicMessages, std::nullopt},
      {"/", R"({"input":[{},{}]})", Protocol::OpenAiResponses, 2},
      {"/", R"({"input":"hello"})", Protocol::OpenAiResponses, std::nullopt},
      {"/", R"({"messages":"x","input":[1,2,3]})", Protocol::OpenAiChat, 3},
      {"/", R"({"prompt":"hi","timezone":"UTC"})", Protocol::ClaudeWebCompletion, std::nullopt},
      {"/", R"({"prompt":"hi","rendering_mode":1})", Protocol::ClaudeWebCompletion, std::nullopt},
      {"/", R"({"prompt":"hi","parent_message_uuid":null})", Protocol::ClaudeWebCompletion,
       std::nullopt},
      {"/", R"({"prompt":3,"timezone":"UTC"})", Protocol::Unknown, std::nullopt},
      {"/", R"({"prompt":"hi"})", Protocol::Unknown, std::nullopt},
      {"/x/chat_conversations/y/title", R"({"prompt":"hi","timezone":"UTC"})",
       Protocol::ClaudeWebCompletion, std::nullopt},
      // Trimmed to /x/chat_conversations, which no longer holds the marker.
      {"/x/chat_conversations/", R"({})", Protocol::Unknown, std::nullopt},
      {"/", R"({"model":"m"})", Protocol::Unknown, std::nullopt},
      // A path rule wins over the body.
      {"/v1/responses", R"({"messages":[1],"system":"s"})", Protocol::OpenAiResponses, 1},
      {"/a/chat_conversations/b/completion", R"({"messages":[]})", Protocol::ClaudeWebCompletion,
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.path) + " " + c.body);
    const RequestInfo info = inspectRequest(c.path, c.body);
    EXPECT_EQ(info.protocol, c.protocol);
    EXPECT_EQ(info.message_count, c.message_count);
    // In this table only the paths starting "/v1/" or "/a/" hit a path rule, so they alone must
    // report protocol_from_path.
    EXPECT_EQ(info.protocol_from_path, std::string_view(c.path).starts_with("/v1/") ||
                                           std::string_view(c.path).starts_with("/a/"));
  }
}

// A non-string model leaves model empty rather than converting the value.
TEST(RequestInfo, ModelComesOnlyFromAStringMember) {
  EXPECT_EQ(inspectRequest("/", R"({"model":"gpt-x","input":[]})").model, "gpt-x");
  EXPECT_EQ(inspectRequest("/v1/messages", R"({"model":7})").model, "");
  // Filled for unrecognised requests too.
  const RequestInfo unknown = inspectRequest("/other", R"({"model":"m","stream":true})");
  EXPECT_EQ(unknown.protocol, Protocol::Unknown);
  EXPECT_EQ(unknown.model, "m");
}

// Trailing text, a second object, a bad byte and non-object roots all leave model empty and the
// count unset, while the path can still give the protocol.
TEST(RequestInfo, BodyThatIsNotAnObjectYieldsOnlyTheProtocolAndSize) {
  struct Case {
    const char* path;
    std::string body;
    Protocol protocol;
  };
  const Case cases[] = {
      {"/v1/messages", R"([{"model":"m"}])", Protocol::AnthropicMessages},
      {"/v1/chat/completions", "42", Protocol::OpenAiChat},
      {"/v1/messages", "not json", Protocol::AnthropicMessages},
      {"/v1/messages", "", Protocol::AnthropicMessages},
      {"/v1/messages", R"({"model":"m","messages":[1]} x)", Protocol::AnthropicMessages},
      {"/v1/messages", "{\"model\":\"m\xff\"}", Protocol::AnthropicMessages},
      {"/", R"({"model":"m","messages":[1]}{})", Protocol::Unknown},
      {"/", "[1,2]", Protocol::Unknown},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    const RequestInfo info = inspectRequest(c.path, c.body);
    EXPECT_EQ(info.protocol, c.protocol);
    EXPECT_EQ(info.model, "");
    EXPECT_EQ(info.message_count, std::nullopt);
    // request_bytes is the raw text length whether or not the text parses.
    EXPECT_EQ(info.request_bytes, static_cast<int64_t>(c.body.size()));
  }
}

// classifyRequest never sees the text, so it has no length to record; inspectRequest sets
// request_bytes from the body it was given.
TEST(RequestInfo, ClassifyLeavesRequestBytesAtZero) {
  const auto body = nlohmann::json::parse(R"({"model":"m","messages":[1,2],"system":"s"})");
  const RequestInfo info = classifyRequest("/", body);
  EXPECT_EQ(info.protocol, Protocol::AnthropicMessages);
  EXPECT_EQ(info.model, "m");
  EXPECT_EQ(info.message_count, 2);
  EXPECT_EQ(info.request_bytes, 0);
}

// The bodies include duplicate keys, escaped key names and nested look-alike keys. A nested
// "model" or "messages" must not be taken for the top-level one.
TEST(RequestInfo, InspectingTextMatchesClassifyingTheParsedDocument) {
  std::vector<std::string> bodies = observe_test::strictJsonEdgeBodies();
  const std::vector<std::string> more = {
      "null",
      "[]",
      "[{\"messages\":[1]}]",
      "\"text\"",
      "{}",
      "{\"model\":\"a\",\"model\":\"b\"}",
      "{\"model\":\"a\",\"model\":7}",
      "{\"model\":7,\"model\":\"b\"}",
      "{\"mod\\u0065l\":\"escaped-key\",\"messages\":[1,{\"messages\":[1,2,3]},[4]]}",
      "{\"messages\":[],\"messages\":{\"a\":[1]},\"system\":\"s\"}",
      "{\"messages\":{\"a\":[1]},\"messages\":[[1],[2]],\"system\":null}",
      "{\"messages\":[{\"messages\":[]},[[]],\"x\",null],\"system\":{}}",
      "{\"input\":\"x\",\"input\":[{\"input\":[1,2]}],\"model\":\"gpt\"}",
      "{\"input\":[1,2],\"input\":\"x\"}",
      "{\"prompt\":\"p\",\"timezone\":\"UTC\"}",
      "{\"prompt\":\"p\",\"prompt\":1,\"rendering_mode\":\"raw\"}",
      "{\"prompt\":1,\"prompt\":\"p\",\"parent_message_uuid\":null}",
      "{\"prompt\":\"p\",\"x\":{\"timezone\":\"UTC\"}}",
      "{\"x\":{\"model\":\"nested\",\"messages\":[1]},\"model\":\"top\"}",
      "{\"x\":{\"model\":\"nested\"},\"y\":[{\"input\":[1]}]}",
  };
  bodies.insert(bodies.end(), more.begin(), more.end());
  // The nesting is 20000 deep. The first body is valid, with a count of 2 (the deep array and 1).
  // The second never closes its messages array, so it is refused and stands as an empty object.
  const std::string deep = std::string(20000, '[') + std::string(20000, ']');
  bodies.push_back("{\"model\":\"deep\",\"messages\":[" + deep + ",1]}");
  bodies.push_back("{\"model\":\"deep\",\"messages\":[" + deep + "}");

  for (const std::string& body : bodies) {
    for (const char* path : {"/v1/messages", "/v1/chat/completions", "/other"}) {
      SCOPED_TRACE(testing::Message() << path << " " << body.substr(0, 80));
      auto document = parseJsonStrict(body);
      // Refused text is classified as an empty object, which is what inspectRequest is expected to
      // match.
      if (document.is_discarded()) document = nlohmann::json::object();
      const RequestInfo expected = classifyRequest(path, document);
      const RequestInfo info = inspectRequest(path, body);
      EXPECT_EQ(info.protocol, expected.protocol);
      EXPECT_EQ(info.model, expected.model);
      EXPECT_EQ(info.message_count, expected.message_count);
      EXPECT_EQ(info.request_bytes, static_cast<int64_t>(body.size()));
    }
  }
  // The table holds repeated members: the last one counts.
  EXPECT_EQ(inspectRequest("/x", R"({"model":"a","model":"b","messages":[1],"messages":[1,2]})").model, "b");
  EXPECT_EQ(inspectRequest("/x", R"({"messages":[1],"messages":[1,2]})").message_count, 2);
}

// Members named in keep survive at any depth, but their contents are filtered again. Members named
// in whole keep their entire subtree. Everything else is dropped, including "x" although it holds
// a "w", and "a2", since names must match exactly. With the duplicate "a", the last one stands,
// and inside it only "w" survives.
TEST(JsonMembers, PrunedParseKeepsOnlyListedMembers) {
  constexpr std::string_view keep[] = {"a"};
  constexpr std::string_view whole[] = {"w"};
  const JsonKeyFilter filter{keep, whole};
  const char* text =
      R"({"a":{"b":1,"a":[{"a":2,"c":3},"s",[{"c":4}]]},"c":{"x":1},"w":{"b":{"c":[1]}},"a2":1,)"
      R"("x":{"w":{"c":2}},"a":{"a":{"w":5,"c":6}}})";
  const auto expected = nlohmann::json::parse(
      R"({"a":{"a":{"w":5}},"w":{"b":{"c":[1]}}})");
  EXPECT_EQ(parseJsonPruned(text, filter), expected);
  // A whole member that is a plain value does not keep its siblings whole.
  EXPECT_EQ(parseJsonPruned(R"({"w":1,"c":{"d":1},"a":[{"w":[2],"d":3}]})", filter),
            nlohmann::json::parse(R"({"w":1,"a":[{"w":[2]}]})"));
  // With an array root, elements are kept in place and objects inside them are filtered.
  EXPECT_EQ(parseJsonPruned(R"([1,{"c":2,"a":"x"},[]])", filter), nlohmann::json::parse(R"([1,{"a":"x"},[]])"));
  // A scalar root passes through unchanged.
  EXPECT_EQ(parseJsonPruned("7", filter), nlohmann::json(7));
  // Faults inside members that would be dropped, such as "c", must still make the pruned parse
  // fail, just as the strict parse does.
  for (const char* bad : {"", "{\"a\":1} 2", "{\"c\":[1,]}", "{\"c\":\"\xC3\x28\"}", "{\"c\":1e999}", "{\"c\":{}"}) {
    SCOPED_TRACE(bad);
    EXPECT_TRUE(parseJsonStrict(bad).is_discarded());
    EXPECT_TRUE(parseJsonPruned(bad, filter).is_discarded());
  }
}

}  // namespace
}  // namespace velmora
