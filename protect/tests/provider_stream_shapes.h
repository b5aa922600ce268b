/*
 * Builds the streamed answers of three provider protocols, Anthropic messages, OpenAI chat and
 * OpenAI responses, from text and tool-argument pieces, and reads them back into the text and
 * arguments a client would assemble. Each Shape holds one protocol's per-piece event builders and
 * the framing around them, so answerOf turns a list of pieces into a whole stream. assemble parses
 * that stream as server-sent events and sums the deltas. readData lets it read data that is not
 * valid UTF-8 or holds lone surrogate escapes by marking such bytes before parsing and restoring
 * them afterwards.
 */
#pragma once

// Streamed answers as providers write them, with the bytes they choose (a
// character cut across events, a byte that is not UTF-8), and the text a
// client assembles from them: shared by the restorer's tests and the
// daemon's.

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "observe/protocol.h"
#include "observe/sse_codec.h"
#include "observe/utf8_sequence.h"

namespace velmora::provider_stream_test {

using json = nlohmann::json;

// A JSON string literal as a provider writes it: quotes and backslashes
// escaped, control characters as \u escapes, every other byte as it is,
// UTF-8 or not.
inline std::string literal(std::string_view text) {
  std::string out = "\"";
  for (const char c : text) {
    if (static_cast<unsigned char>(c) < 0x20) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\u%04x", static_cast<unsigned>(c));
      out += escaped;
      continue;
    }
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

// The text in pieces of `size` bytes, characters cut wherever that falls.
inline std::vector<std::string> piecesOf(std::string_view text, size_t size) {
  std::vector<std::string> pieces;
  // The last piece holds whatever remains, so 10 bytes in pieces of 4 give 4, 4 and 2. An empty
  // text gives no pieces, and size must be above zero.
  for (size_t at = 0; at < text.size(); at += size) pieces.emplace_back(text.substr(at, size));
  return pieces;
}

// How one protocol streams a message text and one tool call's arguments.
struct Shape {
  const char* name;
  Protocol protocol;
  // Builds the event for one piece; the piece goes in as a JSON string via literal.
  std::function<std::string(std::string_view piece)> text;
  std::function<std::string(std::string_view piece)> arguments;
  // The whole answer around the pieces' events.
  std::function<std::string(const std::vector<std::string>& textEvents, std::string_view wholeText,
                            const std::vector<std::string>& argumentEvents, std::string_view wholeArguments)>
      answer;
};

inline std::string joined(const std::vector<std::string>& parts) {
  std::string out;
  for (const std::string& part : parts) out += part;
  return out;
}

inline Shape anthropic() {
  // The text is content block 0 and the tool call is block 1 of type tool_use, and each delta
  // names its block by that index.
  return {"anthropic", Protocol::AnthropicMessages,
          [](std::string_view piece) {
            return "event: content_block_delta\ndata: {\"type\":\"content_block_delta\",\"index\":0,\"delta\":"
                   "{\"type\":\"text_delta\",\"text\":" +
                   literal(piece) + "}}\n\n";
          },
          [](std::string_view piece) {
            return "event: content_block_delta\ndata: {\"type\":\"content_block_delta\",\"index\":1,\"delta\":"
                   "{\"type\":\"input_json_delta\",\"partial_json\":" +
                   literal(piece) + "}}\n\n";
          },
          [](const std::vector<std::string>& text, std::string_view, const std::vector<std::string>& arguments,
             std::string_view) {
            return "event: message_start\ndata: {\"type\":\"message_start\",\"message\":{\"id\":\"msg_1\"}}\n\n"
                   "event: content_block_start\ndata: {\"type\":\"content_block_start\",\"index\":0,"
                   "\"content_block\":{\"type\":\"text\",\"text\":\"\"}}\n\n" +
                   joined(text) +
                   "event: content_block_stop\ndata: {\"type\":\"content_block_stop\",\"index\":0}\n\n"
                   "event: content_block_start\ndata: {\"type\":\"content_block_start\",\"index\":1,"
                   "\"content_block\":{\"type\":\"tool_use\",\"id\":\"toolu_1\",\"name\":\"go\",\"input\":{}}}\n\n" +
                   joined(arguments) +
                   "event: content_block_stop\ndata: {\"type\":\"content_block_stop\",\"index\":1}\n\n"
                   "event: message_stop\ndata: {\"type\":\"message_stop\"}\n\n";
          }};
}

inline Shape chat() {
  // Chat events carry no type or event line. Text goes in delta.content and arguments in
  // tool_calls[0].function.arguments, and a final choice with finish_reason tool_calls is followed
  // by the [DONE] sentinel.
  return {"chat", Protocol::OpenAiChat,
          [](std::string_view piece) {
            return "data: {\"id\":\"c1\",\"choices\":[{\"index\":0,\"delta\":{\"content\":" + literal(piece) +
                   "},\"finish_reason\":null}]}\n\n";
          },
          [](std::string_view piece) {
            return "data: {\"id\":\"c1\",\"choices\":[{\"index\":0,\"delta\":{\"tool_calls\":[{\"index\":0,"
                   "\"function\":{\"arguments\":" +
                   literal(piece) + "}}]},\"finish_reason\":null}]}\n\n";
          },
          [](const std::vector<std::string>& text, std::string_view, const std::vector<std::string>& arguments,
             std::string_view) {
            return joined(text) + joined(arguments) +
                   "data: {\"id\":\"c1\",\"choices\":[{\"index\":0,\"delta\":{},\"finish_reason\":\"tool_calls\"}]}"
                   "\n\ndata: [DONE]\n\n";
          }};
}

inline Shape responses() {
  return {"responses", Protocol::OpenAiResponses,
          [](std::string_view piece) {
            return "event: response.output_text.delta\ndata: {\"type\":\"response.output_text.delta\","
                   "\"item_id\":\"msg_1\",\"output_index\":0,\"content_index\":0,\"delta\":" +
                   literal(piece) + "}\n\n";
          },
          [](std::string_view piece) {
            return "event: response.function_call_arguments.delta\ndata: {\"type\":"
                   "\"response.function_call_arguments.delta\",\"item_id\":\"fc_1\",\"output_index\":1,\"delta\":" +
                   literal(piece) + "}\n\n";
          },
          [](const std::vector<std::string>& text, std::string_view wholeText,
             const std::vector<std::string>& arguments, std::string_view wholeArguments) {
            // The done events repeat the whole text and arguments. assemble reads only the delta
            // events, so these are not counted twice.
            return "event: response.created\ndata: {\"type\":\"response.created\",\"response\":{\"id\":\"r1\"}}\n\n" +
                   joined(text) +
                   "event: response.output_text.done\ndata: {\"type\":\"response.output_text.done\",\"item_id\":"
                   "\"msg_1\",\"output_index\":0,\"content_index\":0,\"text\":" +
                   literal(wholeText) + "}\n\n" + joined(arguments) +
                   "event: response.function_call_arguments.done\ndata: {\"type\":"
                   "\"response.function_call_arguments.done\",\"item_id\":\"fc_1\",\"output_index\":1,"
                   "\"arguments\":" +
                   literal(wholeArguments) +
                   "}\n\nevent: response.completed\ndata: {\"type\":\"response.completed\",\"response\":"
                   "{\"id\":\"r1\",\"status\":\"completed\"}}\n\n";
          }};
}

inline std::vector<Shape> shapes() { return {anthropic(), chat(), responses()}; }

inline std::string answerOf(const Shape& shape, const std::vector<std::string>& textPieces,
                            const std::vector<std::string>& argumentPieces) {
  std::vector<std::string> text;
  std::vector<std::string> arguments;
  for (const std::string& piece : textPieces) text.push_back(shape.text(piece));
  for (const std::string& piece : argumentPieces) arguments.push_back(shape.arguments(piece));
  // The whole text is the pieces joined, so the done events match the deltas byte for byte.
  return shape.answer(text, joined(textPieces), arguments, joined(argumentPieces));
}

// Half a surrogate pair escaped on its own, as a lenient reader takes it:
// the three bytes UTF-8's form for such halves gives it, each marked as
// readData marks a byte.
inline std::string markedLoneSurrogates(std::string_view line) {
  const auto unitAt = [&](size_t at) -> long {
    if (at + 6 > line.size() || line[at] != '\\' || line[at + 1] != 'u') return -1;
    return std::strtol(std::string(line.substr(at + 2, 4)).c_str(), nullptr, 16);
  };
  std::string out;
  for (size_t i = 0; i < line.size();) {
    // Any other byte is copied unchanged.
    if (line[i] != '\\') {
      out += line[i++];
      continue;
    }
    const long unit = unitAt(i);
    const bool high = unit >= 0xD800 && unit <= 0xDBFF;
    const long next = unitAt(i + 6);
    // A high half followed by a low half is a valid pair and is kept as its twelve characters.
    if (high && next >= 0xDC00 && next <= 0xDFFF) {
      out.append(line.substr(i, 12));
      i += 12;
    } else if (unit >= 0xD800 && unit <= 0xDFFF) {
      char escape[40];
      std::snprintf(escape, sizeof escape, "\\u0001ed\\u0001%02lx\\u0001%02lx", 0x80 | ((unit >> 6) & 0x3F),
                    0x80 | (unit & 0x3F));
      out += escape;
      i += 6;
    } else {
      out.append(line.substr(i, 2));
      i += 2;
    }
  }
  return out;
}

// An event's data as a client reads it, bytes that are not UTF-8 and halves
// of surrogate pairs included: the test reads such a byte as the control
// character 0x01 and two hex digits, which none of its texts hold.
inline json readData(std::string_view given) {
  json data = json::parse(given, nullptr, false);
  // Strictly valid data is returned as the parser gives it, with no marking.
  if (!data.is_discarded()) return data;
  const std::string unpaired = markedLoneSurrogates(given);
  const std::string_view line = unpaired;
  std::string marked;
  const auto* p = reinterpret_cast<const unsigned char*>(line.data());
  for (size_t i = 0; i < line.size();) {
    const size_t length = utf8SequenceLength(p + i, line.size() - i);
    if (length > 0) {
      marked.append(line.substr(i, length));
      i += length;
      continue;
    }
    char escape[16];
    std::snprintf(escape, sizeof escape, "\\u0001%02x", p[i++]);
    marked += escape;
  }
  data = json::parse(marked, nullptr, false);
  // Walks every array and object and, in each string, turns each 0x01 and the two hex digits after
  // it back into the one byte they name. Searching resumes at the restored byte, which is never
  // 0x01.
  const std::function<void(json&)> unmark = [&](json& value) {
    if (value.is_structured()) {
      for (json& inner : value) unmark(inner);
    } else if (value.is_string()) {
      std::string& text = value.get_ref<std::string&>();
      for (size_t at = text.find('\x01'); at != std::string::npos; at = text.find('\x01', at)) {
        text.replace(at, 3, 1, static_cast<char>(std::stoi(text.substr(at + 1, 2), nullptr, 16)));
      }
    }
  };
  // If the marked text still does not parse, the discarded value is returned, and assemble skips
  // it as a non-object.
  if (!data.is_discarded()) unmark(data);
  return data;
}

// The stream with each event's JSON broken over several data lines, after
// every comma outside its strings, as the event-stream format allows.
inline std::string dataOverSeveralLines(std::string_view stream) {
  std::string out;
  while (!stream.empty()) {
    const size_t end = std::min(stream.find('\n'), stream.size());
    const std::string_view line = stream.substr(0, end);
    stream.remove_prefix(std::min(end + 1, stream.size()));
    // Event lines, blank separator lines and data lines that are not objects, such as [DONE], are
    // copied unchanged.
    if (!line.starts_with("data: {")) {
      out.append(line).push_back('\n');
      continue;
    }
    out += "data: ";
    bool inString = false;
    // Copying starts after "data: ", and a new "data: " line begins after each comma outside a
    // string. A reader joins the lines with newlines, which JSON takes as whitespace, so the
    // parsed value is the same.
    for (size_t i = 6; i < line.size(); ++i) {
      const char c = line[i];
      out.push_back(c);
      // The character after a backslash is copied at once, so an escaped quote does not end the
      // string.
      if (inString && c == '\\') {
        out.push_back(line[++i]);
      } else if (c == '"') {
        inString = !inString;
      } else if (!inString && c == ',') {
        out += "\ndata: ";
      }
    }
    // Each line is written back with a newline, so the blank line that ends an event stays in
    // place.
    out.push_back('\n');
  }
  return out;
}

// The message text and the tool call's arguments a client assembles.
struct Assembled {
  std::string text;
  std::string arguments;
  bool allUtf8 = true;  // every event's data was JSON to a strict reader, UTF-8 throughout
};

inline Assembled assemble(std::string_view stream) {
  Assembled out;
  SseParser parser;
  std::vector<SseBlock> blocks = parser.feed(stream);
  // finish may yield one more block, for a stream that ends without a closing blank line.
  if (auto last = parser.finish()) blocks.push_back(std::move(*last));
  for (const SseBlock& block : blocks) {
    const SseEvent event = parseSseBlock(block);
    std::string joined;
    const std::string_view given = sseData(event, joined);
    // Events with no data, and the chat [DONE] sentinel, carry nothing to assemble.
    if (event.data.empty() || given == "[DONE]") continue;
    // allUtf8 records only whether strict parsing failed. The data is still read leniently below.
    if (json::parse(given, nullptr, false).is_discarded()) out.allUtf8 = false;
    const json data = readData(given);
    if (!data.is_object()) continue;
    // Chat events have no type and get an empty string here, so only the choices loop below reads
    // them.
    const std::string type = data.value("type", "");
    if (type == "content_block_delta") {
      const json& delta = data["delta"];
      // A text_delta holds text and an input_json_delta holds partial_json. The missing key
      // defaults to empty, so each delta adds to just one of the two.
      out.text += delta.value("text", "");
      out.arguments += delta.value("partial_json", "");
    } else if (type == "response.output_text.delta") {
      out.text += data.value("delta", "");
    } else if (type == "response.function_call_arguments.delta") {
      out.arguments += data.value("delta", "");
    }
    // This loop runs for every event, and events without choices iterate an empty array.
    for (const json& choice : data.value("choices", json::array())) {
      const json delta = choice.value("delta", json::object());
      // The string check skips content that is null or missing, as in the final chat event.
      if (delta.contains("content") && delta["content"].is_string()) out.text += delta["content"].get<std::string>();
      for (const json& call : delta.value("tool_calls", json::array())) {
        out.arguments += call["function"].value("arguments", "");
      }
    }
  }
  return out;
}

}  // namespace velmora::provider_stream_test
