#include "protect/field_policy.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace velmora {
namespace field_policy_test {

// "messages/1/content": all-digit segments are array positions, the rest keys.
std::vector<PathStep> parsePath(std::string_view text) {
  std::vector<PathStep> path;
  if (text.empty()) return path;
  size_t from = 0;
  while (true) {
    const size_t slash = text.find('/', from);
    const std::string_view part = text.substr(from, slash == std::string_view::npos ? text.npos : slash - from);
    PathStep step;
    if (!part.empty() && part.find_first_not_of("0123456789") == std::string_view::npos) {
      step.is_index = true;
      step.index = std::stoull(std::string(part));
    } else {
      step.key = std::string(part);
    }
    path.push_back(std::move(step));
    if (slash == std::string_view::npos) break;
    from = slash + 1;
  }
  return path;
}

constexpr FieldPolicy F = FieldPolicy::Freeze;
constexpr FieldPolicy S = FieldPolicy::Substitute;
constexpr FieldPolicy D = FieldPolicy::DetectSubstitute;
constexpr FieldPolicy N = FieldPolicy::NestedJson;

TEST(FieldPolicy, PolicyForProtocolAndPath) {
  struct Case {
    int protocol;
    const char* path;
    FieldPolicy known0;  // knownMessages = 0
    FieldPolicy known2;  // knownMessages = 2
  };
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
      {1, "tools/0/description", F, F},
      {1, "tools/0/input_schema/properties/input/description", F, F},
      {1, "tool_choice/name", F, F},
      {1, "metadata/user_id", F, F},
      {1, "stop_sequences/0", F, F},
      {1, "prompt", F, F},
      {1, "", F, F},
      {1, "0", F, F},
      {1, "3/1", F, F},
      {2, "messages/0/content", D, S},
      {2, "messages/0/content/1/image_url/url", F, F},
      {2, "messages/0/content/1/input_audio/data", F, F},
      {2, "messages/0/name", F, F},
      {2, "messages/1/tool_calls/0/function/arguments", N, N},
      {2, "messages/1/tool_calls/0/function/name", F, F},
      {2, "messages/2/tool_call_id", F, F},
      {2, "messages/1/refusal", D, S},
      {2, "messages/2/refusal", D, D},
      {2, "stop", F, F},
      {2, "prompt", F, F},
      {2, "response_format/json_schema/name", F, F},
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
      {3, "prompt", F, F},
      {4, "prompt", D, D},
      {4, "custom_system_prompt", D, D},
      {4, "attachments/0/extracted_content", D, D},
      {4, "attachments/0/file_name", D, D},
      {4, "attachments/0/file_type", F, F},
      {4, "messages/0/content", F, F},
      {4, "model", F, F},
      {4, "tools/0/file_name", F, F},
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
    const auto protocol = static_cast<Protocol>(c.protocol);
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

TEST(FieldPolicy, MessageIndexComparedStrictlyWithKnownMessages) {
  struct Case {
    uint64_t index;
    uint64_t known;
    FieldPolicy expected;
  };
  const Case cases[] = {{0, 0, D}, {0, 1, S}, {1, 2, S}, {2, 2, D}, {5, 3, D}, {7, UINT64_MAX, S}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.index) + " of " + std::to_string(c.known));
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
  EXPECT_EQ(fieldPolicyName(static_cast<FieldPolicy>(4)), "unknown");
}

TEST(FieldPolicy, TextDeltaTypes) {
  for (const char* type : {"text_delta", "input_json_delta", "output_text_delta", "connector_text_delta",
                           "thinking_summary_delta", "tool_use_block_update_delta"}) {
    EXPECT_TRUE(isTextDeltaType(type)) << type;
  }
  for (const char* type : {"", "text", "TEXT_DELTA", "text_delta ", "thinking_delta", "signature_delta",
                           "citations_delta"}) {
    EXPECT_FALSE(isTextDeltaType(type)) << type;
  }
}

}  // namespace
}  // namespace velmora
