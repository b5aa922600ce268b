#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "observe/protocol.h"
#include "observe/sse_codec.h"
#include "observe/token_usage.h"

namespace velmora {

struct ToolCall {
  std::string name;            // empty until a name is seen
  int64_t argument_bytes = 0;  // size of the arguments as the response carries them
};

// Tool indices come from the provider; calls at or beyond this index are not
// recorded so a hostile index cannot make the slot table huge.
inline constexpr int64_t kMaxToolSlots = 1024;

// The event that ends a complete stream of the protocol: "message_stop",
// "[DONE]", "response.completed" (or "response.incomplete", an answer cut at
// the caller's own limit, as a "max_tokens" stop is); empty where none is known.
std::string_view finalEventName(Protocol protocol);

// Reads model, token counts, tool calls, stop reason and error type from one
// response, streamed or whole. Only reads; bad input is skipped, never thrown.
class UsageExtractor {
 public:
  explicit UsageExtractor(Protocol protocol);

  void feedSseBlock(const SseBlock& block);
  // A whole response body; anything but an object is ignored.
  void feedJson(const nlohmann::json& value);
  // The same from the text of a whole body or event; invalid JSON is ignored.
  void feedJsonText(std::string_view text);

  // The call of a tool index, created on first use. An index outside
  // [0, kMaxToolSlots) gives a scratch call that is never recorded.
  ToolCall& toolCallAt(int64_t index);

  void readAnthropicEvent(const nlohmann::json& event);
  void readOpenAiChat(const nlohmann::json& object);
  void readOpenAiResponses(const nlohmann::json& object);
  void readClaudeWebEvent(const nlohmann::json& event);

  Protocol protocol;
  std::string model;
  TokenUsage usage;
  std::vector<ToolCall> tool_calls;  // in the order first seen
  std::optional<std::string> stop_reason;
  std::optional<std::string> error_type;
  // What the provider's error said, in its own words, when it said anything.
  std::optional<std::string> error_message;
  // The protocol's last event of a complete stream was read (see
  // finalEventName); a stream without it did not end as a whole answer.
  bool final_event = false;
  // The id of the first Responses object the answer carried.
  std::optional<std::string> response_id;

 private:
  void readData(std::string_view data);

  std::vector<int64_t> tool_slots_;  // tool index -> position in tool_calls, -1 for none
  ToolCall scratch_call_;
};

}  // namespace velmora
