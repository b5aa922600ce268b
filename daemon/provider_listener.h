#pragma once

#include <cstdint>
#include <string>

namespace velmora {

// Start-up's description of one provider listener.
struct ListenerSpec {
  uint16_t port = 0;
  std::string upstreamHost;     // used when the upstream option names no host
  std::string clientLabel;      // "anthropic-client", "openai-client", "compat-client"
  std::string baseUrlVariable;  // the variable the banner tells tools to set
  // What follows the port in that variable: the OpenAI SDKs append
  // "/chat/completions" to their base URL, so theirs carries the version,
  // while the Anthropic SDK appends "/v1/messages" itself.
  std::string baseUrlPath;
};

}  // namespace velmora
