#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "observe/protocol.h"
#include "observe/token_usage.h"

namespace velmora {

// Everything recorded about one exchange. The turn meter fills the first
// part; the proxy sets the protection fields before handing it to the sink.
// Sizes are signed 64-bit like every size the records carry.
struct TurnRecord {
  int64_t started_at_ms = 0;  // wall clock
  std::string app;
  std::string model;
  Protocol protocol = Protocol::Unknown;
  int64_t request_bytes = 0;
  int64_t response_bytes = 0;
  std::optional<int64_t> message_count;
  TokenUsage usage;
  int64_t tool_call_count = 0;
  int64_t tool_argument_bytes = 0;
  int64_t ttft_ms = -1;  // -1: no response byte came
  int64_t duration_ms = 0;
  int64_t cost_micros = 0;
  int64_t cache_savings_micros = 0;
  bool cost_complete = false;

  int64_t entities_protected = 0;
  int64_t pseudonyms_restored = 0;
  bool blocked = false;
  bool detector_degraded = false;
  bool unprotected = false;
  std::optional<std::string> degrade_reason;
  // The status the client was answered with, 0 when it got no answer; and
  // for an error status, what the provider (or the daemon, when it could not
  // reach the provider) said, as one line.
  int32_t status = 0;
  std::optional<std::string> error_message;
};

}  // namespace velmora
