/*
 * Tests how fields of a provider request are treated. fieldPolicyFor chooses freeze, substitute,
 * detect+substitute or nested-json for a protocol number and a JSON path. memberNamePolicyFor
 * makes the same choice for an object member's name, and numberPolicyFor makes it for a number
 * value. isFetchedUrl decides whether a URL is one the provider fetches. Paths are written as
 * slash-separated strings and turned into PathStep lists by parsePath. Most checks run twice, with
 * knownMessages 0 and 2: a message whose index is below the known count moves from
 * detect+substitute to substitute. Protocols are cast from plain integers, so 0 and the
 * out-of-range 9 are tested too.
 */
#include "protect/field_policy.h"
#include "protect/read_only_fields.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace velmora {
namespace field_policy_test {

// "messages/1/content": all-digit segments are array positions, the rest keys.
std::vector<PathStep> parsePath(std::string_view text) {
  // The path is built step by step, from left to right. An empty text gives an empty path, which
  // the tables treat as the request's root.
  std::vector<PathStep> path;
  if (text.empty()) return path;
  size_t from = 0;
  while (true) {
    const size_t slash = text.find('/', from);
    // With no slash left, npos takes the rest of the text; otherwise the part runs from `from` up
    // to the slash. So "a//b" gives an empty key step in the middle.
    const std::string_view part = text.substr(from, slash == std::string_view::npos ? text.npos : slash - from);
    PathStep step;
    // Only a non-empty, all-digit part becomes an index: "007" is index 7, and an empty part stays
    // an empty key.
    if (!part.empty() && part.find_first_not_of("0123456789") == std::string_view::npos) {
      step.is_index = true;
      // std::stoull throws std::out_of_range for digits beyond 64 bits, so each index in the
      // tables must fit in uint64_t.
      step.index = std::stoull(std::string(part));
    } else {
      step.key = std::string(part);
    }
    path.push_back(std::move(step));
    // A trailing slash still adds a last step: "a/" parses to the key "a" followed by an empty
    // key.
    if (slash == std::string_view::npos) break;
    from = slash + 1;
  }
  return path;
}

// One-letter aliases keep each table row on a single line.
constexpr FieldPolicy F = FieldPolicy::Freeze;
constexpr FieldPolicy S = FieldPolicy::Substitute;
constexpr FieldPolicy D = FieldPolicy::DetectSubstitute;
constexpr FieldPolicy N = FieldPolicy::NestedJson;

TEST(FieldPolicy, PolicyForProtocolAndPath) {
  // known0 and known2 are the expected policies when 0 and when 2 earlier messages are known.
  struct Case {
    int protocol;
    const char* path;
    FieldPolicy known0;  // knownMessages = 0
    FieldPolicy known2;  // knownMessages = 2
  };
  // Worked row: "messages/1/content" is detect+substitute with 0 known but substitute with 2,
  // since 1 < 2. "messages/2/content/0/content" stays detect+substitute in both columns, since 2
  // is not below 2. Protocol 9, the empty path and bare indices all give freeze.
  const Case cases[] = {
      {1, "system", D, D},
      {1, "system/0/text", D, D},
      {1, "system/0/cache_control/type", F, F},
      {1, "model", F, F},
      {1, "messages/0/role", F, F},
      {1, "messages/1/content", D, S},
      {1, "messages/1/content/0/text", D, S},
      {1, "messages/1/content/0/thinking", F, F},
      {1, "messages/1/content/0/signature", F, F},
      {1, "messages/1/content/0/data", F, F},  // redacted thinking
      {1, "messages/1/content/1/name", F, F},
      {1, "messages/1/content/1/id", F, F},
      {1, "messages/1/content/1/input/query", D, S},
      {1, "messages/1/content/1/input/thinking", D, S},
      {1, "messages/1/content/1/input/source/data", D, S},
      {1, "messages/1/content/1/input/encrypted_content", D, S},
      {1, "messages/1/content/1/input/name", D, S},
      {1, "messages/1/content/1/input/arguments", N, N},
      // A tool's input is the tool's data, whatever its members are called.
      {1, "messages/1/content/1/input/id", D, S},
      {1, "messages/1/content/1/input/type", D, S},
      {1, "messages/1/content/1/input/recipient/type", D, S},
      {1, "messages/1/content/1/input/recipient/id", D, S},
      {1, "messages/1/content/1/input/status", D, S},
      {1, "messages/1/content/1/input/role", D, S},
      {1, "messages/1/content/1/input/tool_use_id", D, S},
      {1, "messages/1/content/1/input/list/0", D, S},
      {1, "messages/2/content/0/tool_use_id", F, F},
      {1, "messages/2/content/0/content", D, D},
      {1, "messages/2/content/0/content/0/text", D, D},
      {1, "messages/0/content/1/source/data", F, F},  // by its path alone: a text source's is told apart by its type
      {1, "messages/0/content/1/source/content/0/text", D, S},
      {1, "messages/0/content/1/source/content/0/source/data", F, F},
      {1, "messages/0/content/1/source/content/0/type", F, F},
      {1, "messages/0/content/1/title", D, S},
      {1, "messages/1/content/0/reasoning/text", F, F},
      // What the provider reads beside the messages: a tool's description
      // and the texts and values of its schema, who the user is, a stop
      // sequence. The schema's own words stay.
      {1, "tools/0/description", D, D},
      {1, "tools/0/name", F, F},
      {1, "tools/0/input_schema/type", F, F},
      {1, "tools/0/input_schema/properties/input/description", D, D},
      {1, "tools/0/input_schema/properties/to/type", F, F},
      {1, "tools/0/input_schema/properties/to/pattern", F, F},
      {1, "tools/0/input_schema/properties/to/enum/0", D, D},
      {1, "tools/0/input_schema/properties/to/default", D, D},
      {1, "tools/0/input_schema/properties/to/default/name", D, D},
      {1, "tools/0/input_schema/properties/to/examples/1", D, D},
      {1, "tools/0/input_schema/properties/to/items/anyOf/1/const", D, D},
      {1, "tools/0/input_schema/$defs/person/properties/name/description", D, D},
      {1, "tools/0/input_schema/properties/default/type", F, F},  // a property called "default"
      {1, "tools/0/input_schema/properties/enum/items/type", F, F},
      {1, "tools/0/input_schema/required/0", F, F},
      {1, "tools/0/cache_control/type", F, F},
      {1, "tool_choice/name", F, F},
      {1, "metadata/user_id", D, D},
      {1, "metadata/other", F, F},
      {1, "stop_sequences/0", D, D},
      {1, "user", F, F},
      {1, "prompt", F, F},
      {1, "", F, F},
      {1, "0", F, F},
      {1, "3/1", F, F},
      {2, "messages/0/content", D, S},
      {2, "messages/0/content/1/image_url/url", F, F},
      {2, "messages/0/content/1/input_audio/data", F, F},
      {2, "messages/0/name", D, S},
      {2, "messages/2/name", D, D},
      {2, "messages/1/tool_calls/0/function/arguments", N, N},
      {2, "messages/1/tool_calls/0/function/name", F, F},
      {2, "messages/2/tool_call_id", F, F},
      {2, "messages/1/refusal", D, S},
      {2, "messages/2/refusal", D, D},
      {2, "stop", D, D},
      {2, "stop/1", D, D},
      {2, "user", D, D},
      {2, "safety_identifier", D, D},
      {2, "prompt_cache_key", F, F},
      {2, "metadata/owner", F, F},
      {2, "prompt", F, F},
      {2, "tools/0/function/description", D, D},
      {2, "tools/0/function/name", F, F},
      {2, "tools/0/function/parameters/properties/to/enum/0", D, D},
      {2, "tools/0/function/parameters/properties/to/type", F, F},
      {2, "functions/0/description", D, D},
      {2, "functions/0/parameters/properties/to/default", D, D},
      {2, "response_format/json_schema/name", F, F},
      {2, "response_format/json_schema/description", D, D},
      {2, "response_format/json_schema/schema/properties/who/enum/1", D, D},
      {2, "response_format/json_schema/schema/properties/who/type", F, F},
      {3, "instructions", D, D},
      {3, "input", D, D},
      {3, "input/0/content/0/text", D, S},
      {3, "input/0/content/1/image_url", F, F},
      {3, "input/1/arguments", N, N},
      {3, "input/1/call_id", D, S},
      {3, "input/1/name", F, F},
      {3, "input/2/output", D, D},
      {3, "input/3/encrypted_content", F, F},  // opaque reasoning payload
      {3, "input/3/summary/0/text", D, D},
      {3, "input/0/signature", F, F},          // a root "input" lifts nothing
      {3, "input/1/type", F, F},
      {3, "input/1/action/type", F, F},
      {3, "input/1/action/command/0", D, S},
      {3, "input/1/action/env/id", D, S},
      {3, "input/0/results/0/attributes/name", D, S},
      {3, "input/1/input/status", D, S},
      {3, "previous_response_id", F, F},
      {3, "text/format/name", F, F},
      {3, "text/format/description", D, D},
      {3, "text/format/schema/properties/who/enum/0", D, D},
      {3, "text/format/schema/additionalProperties", F, F},
      {3, "user", D, D},
      {3, "safety_identifier", D, D},
      {3, "tools/0/description", D, D},
      {3, "tools/0/name", F, F},
      {3, "tools/0/parameters/properties/to/examples/0", D, D},
      {3, "tools/0/server_url", F, F},
      {3, "stop", F, F},
      {3, "prompt", F, F},
      {4, "prompt", D, D},
      {4, "custom_system_prompt", D, D},
      {4, "attachments/0/extracted_content", D, D},
      {4, "attachments/0/file_name", D, D},
      {4, "attachments/0/file_type", F, F},
      {4, "messages/0/content", F, F},
      {4, "model", F, F},
      {4, "tools/0/file_name", F, F},
      {4, "tools/0/description", F, F},
      {4, "user", F, F},
      {4, "prompt/0", F, F},
      // A call no adapter reads: its texts are rewritten, its identifiers
      // and what the other protocols keep opaque are not.
      {0, "message_content", D, D},
      {0, "recent_titles/0", D, D},
      {0, "name", D, D},
      {0, "messages/0/content", D, S},
      {0, "uuid", F, F},
      {0, "parent_message_uuid", F, F},
      {0, "conversation/project_id", F, F},
      {0, "file_ids/0", F, F},
      {0, "model", F, F},
      {0, "tools/0/description", F, F},
      {0, "messages/0/content/0/source/data", F, F},
      {9, "messages/0/content", F, F},  // out of range: never rewritten
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.protocol) + " " + c.path);
    const auto path = parsePath(c.path);
    // Casting from int lets the table reach protocol values that have no named enumerator, such as
    // 0 and 9.
    const auto protocol = static_cast<Protocol>(c.protocol);
    // Comparing the policies' names means a failure prints readable words instead of enum
    // integers.
    EXPECT_EQ(fieldPolicyName(fieldPolicyFor(protocol, path, 0)), fieldPolicyName(c.known0));
    EXPECT_EQ(fieldPolicyName(fieldPolicyFor(protocol, path, 2)), fieldPolicyName(c.known2));
  }
}

// Member names are the protocol's, but in a tool's own data, where they are
// the tool's.
TEST(FieldPolicy, MemberNamesAreRewrittenOnlyInAToolsData) {
  struct Case {
    int protocol;
    const char* path;  // ends with the member's own step
    FieldPolicy known0;
    FieldPolicy known2;
  };
  // Only members below a tool's input, an action's env, a result's attributes or a nested input
  // are rewritten. The container itself ("messages/1/content/1/input") keeps its protocol-given
  // name. Message 3 stays detect+substitute with 2 known, because 3 is not below 2.
  const Case cases[] = {
      {1, "messages/1/content/1/input/hans.mueller@firma.de", D, S},
      {1, "messages/3/content/1/input/recipient/id", D, D},
      {1, "messages/1/content/1/input", F, F},
      {1, "messages/1/content/1/id", F, F},
      {1, "messages/1/content", F, F},
      {1, "metadata/user_id", F, F},
      {1, "tools/0/input_schema/properties/input/x", F, F},
      {2, "messages/1/tool_calls/0/function/arguments", F, F},
      {3, "input/1/action/env/HOME", D, S},
      {3, "input/1/action/env", F, F},
      {3, "input/0/results/0/attributes/owner", D, S},
      {3, "input/1/input/x", D, S},
      {3, "input/1/content", F, F},
      {0, "messages/1/content/1/input/x", F, F},
      {4, "messages/1/content/1/input/x", F, F},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.protocol) + " " + c.path);
    const auto path = parsePath(c.path);
    const auto protocol = static_cast<Protocol>(c.protocol);
    EXPECT_EQ(fieldPolicyName(memberNamePolicyFor(protocol, path, 0)), fieldPolicyName(c.known0));
    EXPECT_EQ(fieldPolicyName(memberNamePolicyFor(protocol, path, 2)), fieldPolicyName(c.known2));
  }
}

// A number is a value of its own only in a tool's data and among a
// schema's values, where it is rewritten whole, as a number.
TEST(FieldPolicy, NumbersAreRewrittenOnlyInAToolsDataAndASchemasValues) {
  struct Case {
    int protocol;
    const char* path;
    FieldPolicy expected;
  };
  // Here N marks a number that is rewritten whole. Protocol 0 rewrites numbers inside tool input,
  // protocol 4 does not, and token limits, temperatures and schema bounds such as minimum and
  // maxLength stay frozen.
  const Case cases[] = {
      {1, "messages/1/content/1/input/card", N},
      {1, "messages/1/content/1/input/cards/0", N},
      {1, "messages/1/content/1/input/id", N},
      {1, "messages/1/content/0/citations/0/start_char_index", F},
      {1, "max_tokens", F},
      {1, "tools/0/input_schema/properties/card/enum/0", N},
      {1, "tools/0/input_schema/properties/card/minimum", F},
      {1, "tools/0/input_schema/properties/input/maxLength", F},
      {2, "temperature", F},
      {2, "messages/0/content/0/image_url/detail", F},
      {2, "response_format/json_schema/schema/properties/n/default", N},
      {3, "input/1/action/env/PORT", N},
      {3, "input/0/results/0/attributes/size", N},
      {3, "max_output_tokens", F},
      // A call of no known protocol has all its values rewritten.
      {0, "messages/1/content/1/input/card", N},
      {4, "messages/1/content/1/input/card", F},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.protocol) + " " + c.path);
    const auto path = parsePath(c.path);
    const auto protocol = static_cast<Protocol>(c.protocol);
    // Each row expects the same policy for 0 and for 2 known messages, so in these rows the known
    // count has no effect on numbers.
    EXPECT_EQ(fieldPolicyName(numberPolicyFor(protocol, path, 0)), fieldPolicyName(c.expected));
    EXPECT_EQ(fieldPolicyName(numberPolicyFor(protocol, path, 2)), fieldPolicyName(c.expected));
  }
}

// The provider fetches an image's or a file's URL as it is written; a data
// URL holds the bytes instead.
TEST(FieldPolicy, FetchedUrls) {
  struct Case {
    int protocol;
    const char* path;
    const char* raw;
    bool fetched;
  };
  // The data-URL check ignores case ("DATA:" counts as a data URL). A source's data field is not
  // fetched even when it holds an https URL, and protocols 4 and 0 fetch no URL in these rows.
  const Case cases[] = {
      {2, "messages/0/content/1/image_url/url", "https://x.org/a.png?to=anna", true},
      {2, "messages/0/content/1/image_url/url", "data:image/png;base64,AAAA", false},
      {2, "messages/0/content/1/image_url/url", "DATA:image/png;base64,AAAA", false},
      {3, "input/0/content/1/image_url", "https://x.org/a.png", true},
      {3, "input/0/content/1/file_url", "https://x.org/a.pdf", true},
      {1, "messages/0/content/1/source/url", "https://x.org/a.pdf", true},
      {1, "messages/0/content/1/source/data", "https://x.org/a.pdf", false},
      {1, "messages/0/content/0/text", "https://x.org/a.png", false},
      {2, "messages/0/content/1/image_url/detail", "high", false},
      {4, "attachments/0/image_url", "https://x.org/a.png", false},
      {0, "messages/0/content/1/image_url/url", "https://x.org/a.png", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.protocol) + " " + c.path + " " + c.raw);
    EXPECT_EQ(isFetchedUrl(static_cast<Protocol>(c.protocol), parsePath(c.path), c.raw), c.fetched);
  }
}

TEST(FieldPolicy, MessageIndexComparedStrictlyWithKnownMessages) {
  struct Case {
    uint64_t index;
    uint64_t known;
    FieldPolicy expected;
  };
  // Worked cases: index 0 with 0 known gives detect+substitute; 0 with 1 gives substitute; 2 with
  // 2 gives detect+substitute, because the comparison is strict; and 7 below UINT64_MAX still
  // gives substitute at the largest possible count.
  const Case cases[] = {{0, 0, D}, {0, 1, S}, {1, 2, S}, {2, 2, D}, {5, 3, D}, {7, UINT64_MAX, S}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.index) + " of " + std::to_string(c.known));
    // The same index and count are checked at the Anthropic messages path and at the OpenAI
    // responses input path, so both protocols follow the same boundary.
    const auto path = parsePath("messages/" + std::to_string(c.index) + "/content/0/text");
    EXPECT_EQ(fieldPolicyFor(Protocol::AnthropicMessages, path, c.known), c.expected);
    const auto input = parsePath("input/" + std::to_string(c.index) + "/content/0/text");
    EXPECT_EQ(fieldPolicyFor(Protocol::OpenAiResponses, input, c.known), c.expected);
  }
}

TEST(FieldPolicy, Names) {
  EXPECT_EQ(fieldPolicyName(F), "freeze");
  EXPECT_EQ(fieldPolicyName(S), "substitute");
  EXPECT_EQ(fieldPolicyName(D), "detect+substitute");
  EXPECT_EQ(fieldPolicyName(N), "nested-json");
  // A value cast to the enum that none of the four policies use, 4 here, is named "unknown".
  EXPECT_EQ(fieldPolicyName(static_cast<FieldPolicy>(4)), "unknown");
}

TEST(FieldPolicy, TextDeltaTypes) {
  // These six types are treated as text deltas, so their text is handled as streamed text.
  for (const char* type : {"text_delta", "input_json_delta", "output_text_delta", "connector_text_delta",
                           "thinking_summary_delta", "tool_use_block_update_delta"}) {
    EXPECT_TRUE(isTextDeltaType(type)) << type;
  }
  // The match is exact and case-sensitive: the empty string, "text", upper case and a trailing
  // space are all rejected, as are the thinking, signature and citations deltas.
  for (const char* type : {"", "text", "TEXT_DELTA", "text_delta ", "thinking_delta", "signature_delta",
                           "citations_delta"}) {
    EXPECT_FALSE(isTextDeltaType(type)) << type;
  }
}

}  // namespace
}  // namespace velmora
