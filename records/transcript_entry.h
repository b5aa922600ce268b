#pragma once

#include <cstdint>
#include <string>

namespace velmora {

// One exchange as the RAM transcript keeps it. The member names are also the
// member names of the transcript document.
struct TranscriptEntry {
  int64_t started_at_ms = 0;  // wall clock
  std::string app;
  std::string method;
  std::string host;
  std::string path;  // masked by shapePath
  std::string protocol;
  std::string model;
  int32_t status = 0;
  int64_t duration_ms = 0;
  int64_t request_bytes = 0;
  int64_t response_bytes = 0;
  std::string outcome;
  std::string reason;
  std::string error_message;  // an error answer's message, one line; empty when none
  int64_t entities_protected = 0;
  std::string sent_body;  // bytes as sent upstream, capped by the transcript
  bool body_truncated = false;
  bool body_protected = false;
};

}  // namespace velmora
