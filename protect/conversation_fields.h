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
    std::string_view first;  // its first element's text, when size > 0
  };
  bool object = false;  // the body is a JSON object
  std::optional<std::string> model;   // only when it is a string
  std::optional<std::string_view> system;  // its text, whatever it holds
  Candidate messages;
  Candidate input;
  // "input" as one string, its text as it stands in the body (quotes and
  // escapes included): a Responses request of one message.
  std::optional<std::string_view> inputText;
  // The provider's response the request continues, only when a string.
  std::optional<std::string> previousResponseId;
};

// Reads the fields without building the body's document; the texts are views
// into the body. Text the library's strict parser rejects reads as no fields
// at all (not an object).
ConversationFields readConversationFields(std::string_view body);

// The library's document of one value's text as the fields give it.
nlohmann::json parseFieldValue(std::string_view text);

}  // namespace velmora
