/*
 * Works out a request's protocol, model and message count from its target and body. The target
 * decides first: normalisePath strips the query and trailing slashes, then protocolFromPath
 * matches known endings, and the body's members are consulted only when that gives Unknown.
 * classifyRequest reads the members from an already parsed body. inspectRequest reads them from
 * raw text through readTopLevelMembers. Both fill a BodyFacts that infoFromFacts turns into the
 * RequestInfo. webConversationPath reads the same normalised path for a web conversation id.
 */
#include "observe/request_info.h"

#include <initializer_list>
#include <utility>

#include "observe/json_members.h"
#include "observe/top_level_members.h"

namespace velmora {
namespace {

// Keeps a lone "/" so the root never becomes empty; for example "/v1/messages/?beta=true" becomes
// "/v1/messages".
std::string_view normalisePath(std::string_view path) {
  const auto query = path.find('?');
  if (query != std::string_view::npos) path = path.substr(0, query);
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  return path;
}

bool endsWithAny(std::string_view text, std::initializer_list<std::string_view> suffixes) {
  for (const auto suffix : suffixes) {
    if (text.ends_with(suffix)) return true;
  }
  return false;
}

// Matches on path endings, so any prefix such as a version or an organisation segment is accepted;
// "/v1/messages/count_tokens" counts as AnthropicMessages.
Protocol protocolFromPath(std::string_view path) {
  if (path.find("/chat_conversations/") != std::string_view::npos &&
      endsWithAny(path, {"/completion", "/completion2", "/retry_completion",
                         "/retry_completion2"})) {
    return Protocol::ClaudeWebCompletion;
  }
  if (endsWithAny(path, {"/messages", "/messages/count_tokens"})) {
    return Protocol::AnthropicMessages;
  }
  if (path.ends_with("/chat/completions")) return Protocol::OpenAiChat;
  if (path.ends_with("/responses")) return Protocol::OpenAiResponses;
  return Protocol::Unknown;
}

// The top-level members of a request body that tell its protocol, model and
// message count; a repeated member counts as its last occurrence.
struct BodyFacts {
  bool messages = false;
  bool system = false;
  bool input = false;
  bool prompt_is_string = false;
  bool web_marker = false;  // rendering_mode, parent_message_uuid or timezone
  std::optional<std::string> model;
  std::optional<int64_t> messages_size;  // when an array
  std::optional<int64_t> input_size;
};

// Both chat protocols send "messages", and only a "system" member separates them, so an Anthropic
// request without one reads as OpenAiChat.
Protocol protocolFromBody(const BodyFacts& body) {
  if (body.messages) return body.system ? Protocol::AnthropicMessages : Protocol::OpenAiChat;
  if (body.input) return Protocol::OpenAiResponses;
  if (body.prompt_is_string && body.web_marker) return Protocol::ClaudeWebCompletion;
  return Protocol::Unknown;
}

// An absent member and a member that is not an array both give nullopt, so a string "input" leaves
// the count unknown.
std::optional<int64_t> arraySize(const nlohmann::json& body, std::string_view key) {
  const auto it = body.find(key);
  if (it == body.end() || !it->is_array()) return std::nullopt;
  return static_cast<int64_t>(it->size());
}

// When "messages" is not an array, the count falls back to the length of an "input" array; the
// model stays empty when the body names none as a string.
RequestInfo infoFromFacts(std::string_view path, const BodyFacts& body) {
  RequestInfo info;
  info.protocol = protocolFromPath(normalisePath(path));
  info.protocol_from_path = info.protocol != Protocol::Unknown;
  if (!info.protocol_from_path) info.protocol = protocolFromBody(body);
  if (body.model) info.model = *body.model;
  info.message_count = body.messages_size;
  if (!info.message_count) info.message_count = body.input_size;
  return info;
}

// The members BodyFacts come from, in the order of FactMember.
enum FactMember { kMessages, kInput, kSystem, kModel, kPrompt, kRenderingMode, kParentMessageUuid, kTimezone };
// factsFromMembers indexes the members it gets back by FactMember, so adding or reordering a name
// here needs the same change in the enum.
constexpr std::string_view kFactMembers[] = {"messages", "input",          "system",
                                             "model",    "prompt",         "rendering_mode",
                                             "parent_message_uuid",        "timezone"};

BodyFacts factsFromMembers(std::string_view body, const TopLevelMembers& top) {
  const auto& m = top.members;
  // Uses the element count recorded while scanning, so the array is never parsed.
  const auto arraySizeOf = [](const std::optional<RawJsonMember>& member) -> std::optional<int64_t> {
    if (!member || member->value.kind != JsonKind::Array) return std::nullopt;
    return static_cast<int64_t>(member->elements);
  };
  BodyFacts facts;
  facts.messages = m[kMessages].has_value();
  facts.system = m[kSystem].has_value();
  facts.input = m[kInput].has_value();
  facts.prompt_is_string = m[kPrompt] && m[kPrompt]->value.kind == JsonKind::String;
  facts.web_marker = m[kRenderingMode] || m[kParentMessageUuid] || m[kTimezone];
  // Only a string model is taken, and its text comes from the raw body bytes at the value's
  // position.
  if (m[kModel] && m[kModel]->value.kind == JsonKind::String) facts.model = rawJsonStringText(body, m[kModel]->value);
  facts.messages_size = arraySizeOf(m[kMessages]);
  facts.input_size = arraySizeOf(m[kInput]);
  return facts;
}

}  // namespace

RequestInfo classifyRequest(std::string_view path, const nlohmann::json& body) {
  BodyFacts facts;
  // A body that is an array, a string or null gives all-empty facts, so only the path can name the
  // protocol.
  if (!body.is_object()) return infoFromFacts(path, facts);
  facts.messages = body.contains("messages");
  facts.system = body.contains("system");
  facts.input = body.contains("input");
  const auto prompt = body.find("prompt");
  facts.prompt_is_string = prompt != body.end() && prompt->is_string();
  facts.web_marker = body.contains("rendering_mode") || body.contains("parent_message_uuid") ||
                     body.contains("timezone");
  facts.model = jsonStringMember(body, "model");
  facts.messages_size = arraySize(body, "messages");
  facts.input_size = arraySize(body, "input");
  return infoFromFacts(path, facts);
}

// The id is a view into `target`, because normalisePath only narrows its input, so the caller must
// keep `target` alive. For example "/api/o/chat_conversations/abc/completion" gives inApp and id
// "abc", and "/api/o/chat_conversations?x=1" gives inApp with an empty id.
WebConversationPath webConversationPath(std::string_view target) {
  const std::string_view path = normalisePath(target);
  constexpr std::string_view kMarker = "/chat_conversations/";
  WebConversationPath found;
  const size_t marker = path.find(kMarker);
  if (marker == std::string_view::npos) {
    found.inApp = path.ends_with(kMarker.substr(0, kMarker.size() - 1));
    return found;
  }
  found.inApp = true;
  const std::string_view rest = path.substr(marker + kMarker.size());
  found.id = rest.substr(0, rest.find('/'));
  return found;
}

RequestInfo inspectRequest(std::string_view path, std::string_view body) {
  // Text that is not JSON counts as an empty object: it reads as no members.
  const BodyFacts facts = factsFromMembers(body, readTopLevelMembers(body, kFactMembers));
  RequestInfo info = infoFromFacts(path, facts);
  // Counts the raw body as received, whether or not it parsed.
  info.request_bytes = static_cast<int64_t>(body.size());
  return info;
}

}  // namespace velmora
