#include "protect/field_policy.h"

#include <algorithm>
#include <array>
#include <initializer_list>
#include <optional>
#include <span>

#include "protect/read_only_fields.h"

namespace velmora {

namespace {

bool isKey(const PathStep& step, std::string_view name) { return !step.is_index && step.key == name; }

bool isOneOf(std::string_view name, std::initializer_list<std::string_view> names) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

bool anyKey(std::span<const PathStep> path, std::initializer_list<std::string_view> names) {
  return std::any_of(path.begin(), path.end(),
                     [&](const PathStep& step) { return !step.is_index && isOneOf(step.key, names); });
}

// A tool call's input object, whose member names belong to the tool, not to
// the protocol; "input" at the root is the Responses item list instead.
bool hasInnerInputStep(const std::vector<PathStep>& path) {
  for (size_t i = 1; i + 1 < path.size(); ++i) {
    if (isKey(path[i], "input")) return true;
  }
  return false;
}

std::string_view lastKeyOf(const std::vector<PathStep>& path) {
  for (auto it = path.rbegin(); it != path.rend(); ++it) {
    if (!it->is_index) return it->key;
  }
  return {};
}

// Whether the step at `at` lies in a tool's own data, whose member names and
// values are the tool's and not the protocol's: below a tool call's input
// object, and below the objects of a Responses item that carry a tool's data
// by name (a shell call's environment, a file search result's attributes).
bool inToolData(Protocol protocol, const std::vector<PathStep>& path, size_t at) {
  for (size_t i = 1; i < at; ++i) {
    if (isKey(path[i], "input")) return true;
    if (protocol != Protocol::OpenAiResponses) continue;
    if (isKey(path[i], "env") && isKey(path[i - 1], "action")) return true;
    if (isKey(path[i], "attributes") && path[i - 1].is_index) return true;
  }
  return false;
}

// A text block of a document's content source: the document's own text,
// where the sources of images and PDFs hold encoded bytes.
bool isContentSourceText(const std::vector<PathStep>& path) {
  for (size_t s = path.size(); s-- > 0;) {
    if (!isKey(path[s], "source")) continue;
    return s + 4 == path.size() && isKey(path[s + 1], "content") && path[s + 2].is_index &&
           isKey(path[s + 3], "text");
  }
  return false;
}

// Payloads the provider signs, encrypts or decodes: a rewrite corrupts them.
bool isOpaquePayload(const std::vector<PathStep>& path) {
  if (anyKey(path, {"thinking", "signature", "reasoning", "redacted_thinking", "encrypted_content"})) return true;
  if (isContentSourceText(path)) return false;
  if (isKey(path.back(), "data") && anyKey(std::span(path).first(path.size() - 1), {"content"})) return true;
  return anyKey(path, {"source", "image_url"});
}

}  // namespace

std::optional<uint64_t> messageIndexOf(const std::vector<PathStep>& path) {
  for (size_t i = 0; i + 1 < path.size(); ++i) {
    if ((isKey(path[i], "messages") || isKey(path[i], "input")) && path[i + 1].is_index) return path[i + 1].index;
  }
  return std::nullopt;
}

namespace {

// What a rewritable string of the path gets: only known pseudonyms in a
// message the conversation already carried, else detection too.
FieldPolicy messageLevel(const std::vector<PathStep>& path, uint64_t knownMessages) {
  const std::optional<uint64_t> message = messageIndexOf(path);
  return message && *message < knownMessages ? FieldPolicy::Substitute : FieldPolicy::DetectSubstitute;
}

// A member that names something ("uuid", "parent_message_uuid", "model")
// rather than saying anything: a rewrite could only break the reference.
bool isIdentifierKey(std::string_view key) {
  if (isOneOf(key, {"id", "ids", "uuid", "uuids", "model"})) return true;
  for (std::string_view suffix : {"_id", "_ids", "_uuid", "_uuids"}) {
    if (key.ends_with(suffix)) return true;
  }
  return false;
}

}  // namespace

std::string_view fieldPolicyName(FieldPolicy policy) {
  switch (policy) {
    case FieldPolicy::Freeze:
      return "freeze";
    case FieldPolicy::Substitute:
      return "substitute";
    case FieldPolicy::DetectSubstitute:
      return "detect+substitute";
    case FieldPolicy::NestedJson:
      return "nested-json";
  }
  return "unknown";
}

FieldPolicy fieldPolicyFor(Protocol protocol, const std::vector<PathStep>& path, uint64_t knownMessages) {
  if (path.empty()) return FieldPolicy::Freeze;
  if (isReadOnlyField(protocol, path)) return FieldPolicy::DetectSubstitute;
  if (isKey(path.front(), "tools")) return FieldPolicy::Freeze;
  const bool innerInput = hasInnerInputStep(path);
  if (!innerInput && isOpaquePayload(path)) return FieldPolicy::Freeze;

  const std::string_view lastKey = lastKeyOf(path);
  const bool topLevelMember = path.size() == 1 && !path.front().is_index;

  switch (protocol) {
    case Protocol::ClaudeWebCompletion:
      if (topLevelMember && isOneOf(path.front().key, {"prompt", "custom_system_prompt"})) {
        return FieldPolicy::DetectSubstitute;
      }
      if (isOneOf(lastKey, {"extracted_content", "file_name"})) return FieldPolicy::DetectSubstitute;
      return FieldPolicy::Freeze;
    case Protocol::AnthropicMessages:
    case Protocol::OpenAiChat:
    case Protocol::OpenAiResponses:
      break;
    case Protocol::Unknown:
      // A call no adapter reads (the web app's title for a conversation,
      // its name): whatever text it carries may be the user's.
      return isIdentifierKey(lastKey) ? FieldPolicy::Freeze : messageLevel(path, knownMessages);
    default:
      // Values out of range are never rewritten.
      return FieldPolicy::Freeze;
  }

  if (topLevelMember) {
    const std::string_view name = path.front().key;
    if (isOneOf(name, {"system", "input", "instructions"})) return FieldPolicy::DetectSubstitute;
    if (isOneOf(name, {"model", "user", "tool_choice", "stop_sequences", "previous_response_id", "prompt_cache_key",
                       "service_tier"})) {
      return FieldPolicy::Freeze;
    }
  }

  const FieldPolicy level = messageLevel(path, knownMessages);
  if (lastKey == "arguments") return FieldPolicy::NestedJson;
  // The protocol's own fields are frozen where the protocol puts them; in a
  // tool's data a member called "id" or "type" is the tool's like any other.
  if (inToolData(protocol, path, path.size() - 1)) return level;

  // A Chat message's own name is the participant's, which the model reads
  // beside the message; Anthropic tool names sit in content blocks.
  if (protocol == Protocol::OpenAiChat && path.size() == 3 && isKey(path[0], "messages") && path[1].is_index &&
      lastKey == "name") {
    return level;
  }
  if (lastKey == "name" && (protocol != Protocol::AnthropicMessages || anyKey(path, {"content"}))) {
    return FieldPolicy::Freeze;
  }
  if (isOneOf(lastKey, {"type", "role"})) return FieldPolicy::Freeze;
  if (isOneOf(lastKey, {"id", "tool_use_id", "tool_call_id", "cache_control", "media_type", "encoding_format",
                        "status"})) {
    return FieldPolicy::Freeze;
  }
  if (isOneOf(lastKey, {"text", "content", "output", "system", "instructions", "thinking_summary"})) return level;
  return messageIndexOf(path) ? level : FieldPolicy::Freeze;
}

FieldPolicy numberPolicyFor(Protocol protocol, const std::vector<PathStep>& path, uint64_t knownMessages) {
  if (path.empty() || fieldPolicyFor(protocol, path, knownMessages) == FieldPolicy::Freeze) return FieldPolicy::Freeze;
  const bool toolData = !isKey(path.front(), "tools") && inToolData(protocol, path, path.size() - 1);
  return toolData || isReadOnlyField(protocol, path) ? FieldPolicy::NestedJson : FieldPolicy::Freeze;
}

FieldPolicy memberNamePolicyFor(Protocol protocol, const std::vector<PathStep>& path, uint64_t knownMessages) {
  if (path.empty() || path.back().is_index || isKey(path.front(), "tools")) return FieldPolicy::Freeze;
  if (protocol != Protocol::AnthropicMessages && protocol != Protocol::OpenAiChat &&
      protocol != Protocol::OpenAiResponses) {
    return FieldPolicy::Freeze;
  }
  if (!inToolData(protocol, path, path.size() - 1)) return FieldPolicy::Freeze;
  return messageLevel(path, knownMessages);
}

bool isTextDeltaType(std::string_view type) {
  return isOneOf(type, {"text_delta", "input_json_delta", "output_text_delta", "connector_text_delta",
                        "thinking_summary_delta", "tool_use_block_update_delta"});
}

}  // namespace velmora
