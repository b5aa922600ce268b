/*
 * Maps each Protocol value to its dotted wire name; a value outside the enumerators leaves the
 * switch and gets "unknown" at the end.
 */
#include "observe/protocol.h"

namespace velmora {

std::string_view protocolName(Protocol protocol) {
  switch (protocol) {
    case Protocol::Unknown:
      return "unknown";
    case Protocol::AnthropicMessages:
      return "anthropic.messages";
    case Protocol::OpenAiChat:
      return "openai.chat";
    case Protocol::OpenAiResponses:
      return "openai.responses";
    case Protocol::ClaudeWebCompletion:
      return "claude_ai.completion";
  }
  return "unknown";
}

}  // namespace velmora
