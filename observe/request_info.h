#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "observe/protocol.h"

namespace velmora {

// What the request itself tells about an exchange.
struct RequestInfo {
  Protocol protocol = Protocol::Unknown;
  std::string model;
  int64_t request_bytes = 0;
  std::optional<int64_t> message_count;
  // The path named the protocol (an API's own path); otherwise the body's
  // members suggested it, as for a web app's own requests.
  bool protocol_from_path = false;
};

// Recognises the protocol of a request from its target (path and query as the
// client sent it) and its body. A body that is not JSON counts as an empty
// object; never throws on bad input.
RequestInfo inspectRequest(std::string_view path, std::string_view body);

// The same from an already parsed body; request_bytes stays 0.
RequestInfo classifyRequest(std::string_view path, const nlohmann::json& body);

// Where a target lies among the web app's conversations.
struct WebConversationPath {
  bool inApp = false;   // the path is the list of conversations or below it
  std::string_view id;  // the conversation the path names; empty for none
};

// Reads the target's path (its query left out): "/chat_conversations"
// ending it, or "/chat_conversations/" followed by the id up to the next "/".
WebConversationPath webConversationPath(std::string_view target);

}  // namespace velmora
