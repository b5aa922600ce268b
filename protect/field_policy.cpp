#include "protect/field_policy.h"

#include <algorithm>
#include <array>
#include <initializer_list>
#include <optional>
#include <span>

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

// Payloads the provider signs, encrypts or decodes: a rewrite corrupts them.
bool isOpaquePayload(const std::vector<PathStep>& path) {
  if (anyKey(path, {"thinking", "signature", "reasoning", "redacted_thinking", "encrypted_content"})) return true;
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
    default:
      // Unknown protocols (and values out of range) are never rewritten.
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

  if (lastKey == "name") {
    if (protocol != Protocol::AnthropicMessages) return FieldPolicy::Freeze;
    // Anthropic tool names sit in content blocks; a tool's own "name" argument is data.
    if (!innerInput && anyKey(path, {"content"})) return FieldPolicy::Freeze;
  }
  if (isOneOf(lastKey, {"type", "role"})) return FieldPolicy::Freeze;
  if (isOneOf(lastKey, {"id", "tool_use_id", "tool_call_id", "cache_control", "media_type", "encoding_format",
                        "status"})) {
    return FieldPolicy::Freeze;
  }

  const std::optional<uint64_t> message = messageIndexOf(path);
  const FieldPolicy level =
      message && *message < knownMessages ? FieldPolicy::Substitute : FieldPolicy::DetectSubstitute;

  if (lastKey == "arguments") return FieldPolicy::NestedJson;
  if (innerInput) return level;
  if (isOneOf(lastKey, {"text", "content", "output", "system", "instructions", "thinking_summary"})) return level;
  return message ? level : FieldPolicy::Freeze;
}

bool isTextDeltaType(std::string_view type) {
  return isOneOf(type, {"text_delta", "input_json_delta", "output_text_delta", "connector_text_delta",
                        "thinking_summary_delta", "tool_use_block_update_delta"});
}

}  // namespace velmora
