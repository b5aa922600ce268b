#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "observe/protocol.h"
#include "observe/usage_extractor.h"

namespace velmora {

// Why an answer ended early when the daemon's own stop ended it.
inline constexpr std::string_view kStoppedByDaemon = "stopped by velmorad before the answer ended";
// Why a stream ended early when its client left.
inline constexpr std::string_view kCutByClient = "velmora: cut by the client before the answer ended";

// What an exchange knows of how its answer ended, once the client has its
// status: enough to tell an answer that came whole from one that did not.
struct AnswerEnd {
  const UsageExtractor* read = nullptr;  // what the meter read of the answer
  Protocol protocol = Protocol::Unknown;
  // The protocol was named by the path: only then is a final event due.
  bool protocolFromPath = false;
  // The answer was an event stream, and bytes of it reached the meter.
  bool eventStream = false;
  bool streamed = false;
  // A stream that went out in a coding not read here: its events are unknown.
  bool codedUnread = false;
  // A whole answer whose coded data was broken: why.
  std::optional<std::string> brokenContent;
  // Why the stream was cut, and whether it was cut at an event too large to
  // restore.
  std::optional<std::string> streamCut;
  bool eventTooLarge = false;
  // The daemon's stop recorded the exchange before its answer ended.
  bool stopped = false;
  bool clientGone = false;
};

// Why an answer the client was sent with a success status failed, as one
// line: the provider's own error (an error object in place of a whole
// answer, or an error event in a stream), the stop or the cut that ended it,
// a coded answer that could not be decoded, a turn's stream with no event at
// all or without its protocol's final event, a stream its client left. Nothing
// for an answer that ended whole.
std::optional<std::string> answerFailure(const AnswerEnd& end);

}  // namespace velmora
