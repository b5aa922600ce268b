#include "proxy/answer_outcome.h"

#include "observe/provider_error.h"

namespace velmora {

std::optional<std::string> answerFailure(const AnswerEnd& end) {
  const UsageExtractor& read = *end.read;
  if (end.clientGone) {
    // Cut by the client (a cancel): what the provider sent till then is no
    // whole answer. One that came whole and was lost on the way out is.
    const bool whole = !end.streamed || finalEventName(end.protocol).empty() || read.final_event;
    return whole ? std::nullopt : std::optional<std::string>(std::string(kCutByClient));
  }
  // An error object is a failure whatever status came with it.
  if (read.error_message || read.error_type) {
    std::string said = read.error_message ? oneLineMessage(*read.error_message) : std::string();
    return said.empty() ? oneLineMessage(read.error_type.value_or("error")) : said;
  }
  if (end.stopped) return "velmora: " + std::string(kStoppedByDaemon);
  if (end.streamCut) return oneLineMessage("velmora: " + *end.streamCut);
  if (end.eventTooLarge) return "velmora: answer cut at an event too large to restore";
  if (end.brokenContent) return oneLineMessage("velmora: " + *end.brokenContent);
  // An answer to a turn, that is: an unknown request's stream may be empty.
  if (end.eventStream && !end.streamed && end.protocol != Protocol::Unknown) return "stream ended without any event";
  const std::string_view last = finalEventName(end.protocol);
  if (end.streamed && end.protocolFromPath && !end.codedUnread && !last.empty() && !read.final_event) {
    return "stream ended without its final event " + std::string(last);
  }
  return std::nullopt;
}

}  // namespace velmora
