/*
 * Turns a provider's error response into one short line of text. The body is first parsed as a
 * JSON document whose "error" member is either a string or an object with a string "message".
 * Failing that, it is read as an event stream, and each event's data is tried the same way. The
 * message found, or else the status text, goes through oneLineMessage. That keeps the first line
 * with content, collapses blanks, drops control characters, marks bad UTF-8 and caps the byte
 * length with an ellipsis.
 */
#include "observe/provider_error.h"

#include <nlohmann/json.hpp>
#include <optional>
#include <vector>

#include "observe/json_members.h"
#include "observe/sse_codec.h"
#include "observe/utf8_sequence.h"

namespace velmora {

namespace {

constexpr std::string_view kEllipsis = "\xE2\x80\xA6";
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

std::optional<std::string> messageOf(const nlohmann::json& document) {
  if (!document.is_object()) return std::nullopt;
  const auto error = document.find("error");
  if (error == document.end()) return std::nullopt;
  if (error->is_string()) return error->get<std::string>();
  if (auto message = jsonStringMember(*error, "message")) return message;
  return std::nullopt;
}

// The first event of an event stream whose data parses and says something.
std::optional<std::string> messageOfStream(std::string_view body) {
  SseParser parser;
  std::vector<SseBlock> blocks = parser.feed(body);
  // finish hands back any block still pending at the end of the body, so it is examined too.
  if (std::optional<SseBlock> last = parser.finish()) blocks.push_back(std::move(*last));
  std::string joined;
  for (const SseBlock& block : blocks) {
    const SseEvent event = parseSseBlock(block);
    if (event.data.empty()) continue;
    // joined is scratch storage for sseData, reused across events; the first event that yields a
    // message wins.
    if (auto message = messageOf(parseJsonStrict(sseData(event, joined)))) return message;
  }
  return std::nullopt;
}

bool isLineBreak(unsigned char c) { return c == '\n' || c == '\r'; }

}  // namespace

std::string providerErrorMessage(std::string_view body, std::string_view statusText) {
  std::optional<std::string> message = messageOf(parseJsonStrict(body));
  if (!message) message = messageOfStream(body);
  std::string line = message ? oneLineMessage(*message) : std::string();
  // A message that collapses to nothing falls back to the status text.
  return line.empty() ? oneLineMessage(statusText) : line;
}

std::string oneLineMessage(std::string_view text, size_t maxBytes) {
  // Leading breaks and blanks say nothing; the first line that does is kept.
  size_t from = 0;
  while (from < text.size() && (isLineBreak(text[from]) || text[from] == ' ' || text[from] == '\t')) ++from;
  text.remove_prefix(from);

  std::string out;
  // Where the text can be cut with the ellipsis still in bounds.
  size_t lastFit = 0;
  bool cut = false;
  const auto append = [&](std::string_view piece) {
    // A piece that would overflow is refused whole, so a multi-byte sequence is never split.
    if (out.size() + piece.size() > maxBytes) {
      cut = true;
      return false;
    }
    out.append(piece);
    // lastFit stays at the longest output that still leaves room for the ellipsis after it.
    if (out.size() + kEllipsis.size() <= maxBytes) lastFit = out.size();
    return true;
  };
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  for (size_t i = 0; i < text.size();) {
    const unsigned char c = bytes[i];
    if (isLineBreak(c)) break;
    size_t length = utf8SequenceLength(bytes + i, text.size() - i);
    // A byte that starts no valid sequence becomes one replacement character, and the scan moves
    // on by that single byte.
    if (length == 0) {
      if (!append(kReplacement)) break;
      ++i;
      continue;
    }
    const std::string_view sequence = text.substr(i, length);
    i += length;
    // C0 controls and DEL, and the C1 set (U+0080 to U+009F).
    const bool control = (length == 1 && (c < 0x20 || c == 0x7F)) || (length == 2 && c == 0xC2 && bytes[i - 1] <= 0x9F);
    if (control && c != '\t') continue;
    if (c == ' ' || c == '\t') {
      // Blanks collapse to one space, and never at the start.
      if (out.empty() || out.back() == ' ') continue;
      if (!append(" ")) break;
      continue;
    }
    if (!append(sequence)) break;
  }
  if (cut) {
    // If maxBytes is smaller than the ellipsis, lastFit stays 0 and the result is empty.
    out.resize(lastFit);
    while (!out.empty() && out.back() == ' ') out.pop_back();
    if (maxBytes >= kEllipsis.size()) out.append(kEllipsis);
    return out;
  }
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

}  // namespace velmora
