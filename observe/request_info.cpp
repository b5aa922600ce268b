#include "observe/request_info.h"

#include <initializer_list>
#include <utility>

#include "observe/json_members.h"
#include "observe/plain_json_sax.h"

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

Protocol protocolFromBody(const BodyFacts& body) {
  if (body.messages) return body.system ? Protocol::AnthropicMessages : Protocol::OpenAiChat;
  if (body.input) return Protocol::OpenAiResponses;
  if (body.prompt_is_string && body.web_marker) return Protocol::ClaudeWebCompletion;
  return Protocol::Unknown;
}

std::optional<int64_t> arraySize(const nlohmann::json& body, std::string_view key) {
  const auto it = body.find(key);
  if (it == body.end() || !it->is_array()) return std::nullopt;
  return static_cast<int64_t>(it->size());
}

RequestInfo infoFromFacts(std::string_view path, const BodyFacts& body) {
  RequestInfo info;
  info.protocol = protocolFromPath(normalisePath(path));
  if (info.protocol == Protocol::Unknown) info.protocol = protocolFromBody(body);
  if (body.model) info.model = *body.model;
  info.message_count = body.messages_size;
  if (!info.message_count) info.message_count = body.input_size;
  return info;
}

// Collects BodyFacts while the library's parser checks the text, without
// building the document: the messages themselves are the bulk of a request.
// A root that is not an object leaves every fact unset.
class FactsReader {
 public:
  explicit FactsReader(BodyFacts& facts) : facts_(facts) {}

  bool null() { return scalar(false); }
  bool boolean(bool) { return scalar(false); }
  bool number_integer(nlohmann::json::number_integer_t) { return scalar(false); }
  bool number_unsigned(nlohmann::json::number_unsigned_t) { return scalar(false); }
  bool number_float(nlohmann::json::number_float_t, const nlohmann::json::string_t&) { return scalar(false); }
  bool binary(nlohmann::json::binary_t&) { return scalar(false); }
  bool string(nlohmann::json::string_t& value) {
    if (depth_ == 1 && member_ == Member::Model) facts_.model = value;
    return scalar(true);
  }

  bool start_object(std::size_t) { return container(false); }
  bool start_array(std::size_t) { return container(true); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }

  bool key(nlohmann::json::string_t& name) {
    if (depth_ != 1) return true;
    member_ = Member::Other;
    if (name == "messages") {
      member_ = Member::Messages;
      facts_.messages = true;
    } else if (name == "input") {
      member_ = Member::Input;
      facts_.input = true;
    } else if (name == "system") {
      facts_.system = true;
    } else if (name == "model") {
      member_ = Member::Model;
    } else if (name == "prompt") {
      member_ = Member::Prompt;
    } else if (name == "rendering_mode" || name == "parent_message_uuid" || name == "timezone") {
      facts_.web_marker = true;
    }
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

 private:
  enum class Member { Other, Messages, Input, Model, Prompt };

  // A value at the top level replaces what an earlier member of that name said.
  void memberValue(bool is_string, bool is_array) {
    switch (member_) {
      case Member::Messages:
        facts_.messages_size = is_array ? std::optional<int64_t>(0) : std::nullopt;
        break;
      case Member::Input:
        facts_.input_size = is_array ? std::optional<int64_t>(0) : std::nullopt;
        break;
      case Member::Model:
        if (!is_string) facts_.model.reset();
        break;
      case Member::Prompt:
        facts_.prompt_is_string = is_string;
        break;
      case Member::Other:
        break;
    }
  }

  void element() {
    if (depth_ != 2 || !counted_) return;
    ++**counted_;
  }

  bool scalar(bool is_string) {
    if (depth_ == 1) memberValue(is_string, false);
    element();
    return true;
  }

  bool container(bool is_array) {
    if (depth_ == 1) {
      memberValue(false, is_array);
      if (is_array && member_ == Member::Messages) counted_ = &facts_.messages_size;
      if (is_array && member_ == Member::Input) counted_ = &facts_.input_size;
    }
    element();
    ++depth_;
    return true;
  }

  bool close() {
    --depth_;
    if (depth_ == 1) counted_ = nullptr;
    return true;
  }

  BodyFacts& facts_;
  int64_t depth_ = 0;
  Member member_ = Member::Other;
  std::optional<int64_t>* counted_ = nullptr;  // the array whose elements are being counted
};

}  // namespace

RequestInfo classifyRequest(std::string_view path, const nlohmann::json& body) {
  BodyFacts facts;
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

RequestInfo inspectRequest(std::string_view path, std::string_view body) {
  BodyFacts facts;
  const bool parsed = saxParseStrict(body, [&] {
    facts = BodyFacts();
    return FactsReader(facts);
  });
  // Text that is not JSON counts as an empty object.
  if (!parsed) facts = BodyFacts();
  RequestInfo info = infoFromFacts(path, facts);
  info.request_bytes = static_cast<int64_t>(body.size());
  return info;
}

}  // namespace velmora
