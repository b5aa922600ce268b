#pragma once

#include <cstdint>
#include <string_view>

namespace velmora {

// Wire protocol of one exchange. The numeric values are stable: they cross
// into the protection code and the records.
enum class Protocol : int32_t {
  Unknown = 0,
  AnthropicMessages = 1,
  OpenAiChat = 2,
  OpenAiResponses = 3,
  ClaudeWebCompletion = 4,
};

// "unknown", "anthropic.messages", "openai.chat", "openai.responses",
// "claude_ai.completion"; "unknown" for any value out of range.
std::string_view protocolName(Protocol protocol);

}  // namespace velmora
