#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace velmora {

// What the conversation key and the message count read from a request body:
// its own top-level members, a repeated one standing for its last occurrence,
// exactly as in the library's document of the body.
struct ConversationFields {
  // A candidate message array: "messages", then "input".
  struct Candidate {
    bool array = false;  // the member holds an array
    uint64_t size = 0;
    nlohmann::json first;  // its first element, when size > 0
  };
  bool object = false;  // the body is a JSON object
  std::optional<std::string> model;   // only when it is a string
  std::optional<nlohmann::json> system;  // whatever it holds
  Candidate messages;
  Candidate input;
};

// Reads the fields without building the body's document: only the system
// prompt and the first message are. Text the library's strict parser
// rejects reads as no fields at all (not an object).
ConversationFields readConversationFields(std::string_view body);

}  // namespace velmora
