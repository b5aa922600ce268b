#include "observe/request_info.h"

#include <initializer_list>
#include <utility>

#include "observe/json_members.h"

namespace velmora {
namespace {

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

Protocol protocolFromBody(const nlohmann::json& body) {
  if (body.contains("messages")) {
    return body.contains("system") ? Protocol::AnthropicMessages : Protocol::OpenAiChat;
  }
  if (body.contains("input")) return Protocol::OpenAiResponses;
  const auto prompt = body.find("prompt");
  if (prompt != body.end() && prompt->is_string() &&
      (body.contains("rendering_mode") || body.contains("parent_message_uuid") ||
       body.contains("timezone"))) {
    return Protocol::ClaudeWebCompletion;
  }
  return Protocol::Unknown;
}

std::optional<int64_t> arraySize(const nlohmann::json& body, std::string_view key) {
  const auto it = body.find(key);
  if (it == body.end() || !it->is_array()) return std::nullopt;
  return static_cast<int64_t>(it->size());
}

}  // namespace

RequestInfo classifyRequest(std::string_view path, const nlohmann::json& body) {
  RequestInfo info;
  info.protocol = protocolFromPath(normalisePath(path));
  if (!body.is_object()) return info;
  if (info.protocol == Protocol::Unknown) info.protocol = protocolFromBody(body);
  if (auto model = jsonStringMember(body, "model")) info.model = std::move(*model);
  info.message_count = arraySize(body, "messages");
  if (!info.message_count) info.message_count = arraySize(body, "input");
  return info;
}

RequestInfo inspectRequest(std::string_view path, std::string_view body) {
  auto document = parseJsonStrict(body);
  if (document.is_discarded()) document = nlohmann::json::object();
  RequestInfo info = classifyRequest(path, document);
  info.request_bytes = static_cast<int64_t>(body.size());
  return info;
}

}  // namespace velmora
