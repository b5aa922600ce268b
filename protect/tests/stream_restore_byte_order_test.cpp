// Some providers cut a UTF-8 character across events, one byte per event
// even, and some send bytes that are not UTF-8 at all. Whatever they send,
// the client must read the provider's text in the provider's order, with
// the real values put back wherever the events can be read.

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "observe/utf8_sequence.h"
#include "protect/stream_event_json.h"
#include "protect/stream_restorer.h"
#include "protect/tests/stream_restore_support.h"

namespace velmora {
namespace stream_restore_byte_order_test {

using json = nlohmann::json;
using namespace stream_restore_test;

const RestoreAutomaton& people() {
  static const RestoreAutomaton automaton = automatonOf({
      {"J\xC3\xBCrgen Br\xC3\xBC" "cke", "Hans Schmidt", false},
      {"Tarn Ltd", "Acme Ltd", false},
  });
  return automaton;
}

// Two-, three- and four-byte characters, and a pseudonym with two-byte ones;
// "T" may begin a pseudonym, so it is held where "Tübingen" is cut.
const std::string kText =
    "Wir fahren nach T\xC3\xBC" "bingen \xE2\x80\x93 \xE6\x9D\xB1\xE4\xBA\xAC \xF0\x9F\x9A\x97, mit J\xC3\xBCrgen "
    "Br\xC3\xBC" "cke von Tarn Ltd.";
const std::string kRestoredText =
    "Wir fahren nach T\xC3\xBC" "bingen \xE2\x80\x93 \xE6\x9D\xB1\xE4\xBA\xAC \xF0\x9F\x9A\x97, mit Hans Schmidt von "
    "Acme Ltd.";
const std::string kArguments = "{\"city\": \"T\xC3\xBC" "bingen\", \"to\": \"J\xC3\xBCrgen Br\xC3\xBC" "cke\"}";
const std::string kRestoredArguments = "{\"city\": \"T\xC3\xBC" "bingen\", \"to\": \"Hans Schmidt\"}";

// A JSON string literal as a provider writes it: quotes and backslashes
// escaped, every other byte as it is, UTF-8 or not.
std::string literal(std::string_view text) {
  std::string out = "\"";
  for (const char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

// The text in pieces of `size` bytes, characters cut wherever that falls.
std::vector<std::string> piecesOf(std::string_view text, size_t size) {
  std::vector<std::string> pieces;
  for (size_t at = 0; at < text.size(); at += size) pieces.emplace_back(text.substr(at, size));
  return pieces;
}

// How one protocol streams a message text and one tool call's arguments.
struct Shape {
  const char* name;
  Protocol protocol;
  std::function<std::string(std::string_view piece)> text;
  std::function<std::string(std::string_view piece)> arguments;
  // The whole answer around the pieces' events.
  std::function<std::string(const std::vector<std::string>& textEvents, std::string_view wholeText,
                            const std::vector<std::string>& argumentEvents, std::string_view wholeArguments)>
      answer;
};

std::string joined(const std::vector<std::string>& parts) {
  std::string out;
  for (const std::string& part : parts) out += part;
  return out;
}

Shape anthropic() {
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

Shape chat() {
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

Shape responses() {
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

std::vector<Shape> shapes() { return {anthropic(), chat(), responses()}; }

std::string answerOf(const Shape& shape, const std::vector<std::string>& textPieces,
                     const std::vector<std::string>& argumentPieces) {
  std::vector<std::string> text;
  std::vector<std::string> arguments;
  for (const std::string& piece : textPieces) text.push_back(shape.text(piece));
  for (const std::string& piece : argumentPieces) arguments.push_back(shape.arguments(piece));
  return shape.answer(text, joined(textPieces), arguments, joined(argumentPieces));
}

// An event's data as a client reads it, bytes that are not UTF-8 included:
// the test reads such a byte as the control character 0x01 and two hex
// digits, which none of its texts hold.
json readData(std::string_view line) {
  json data = json::parse(line, nullptr, false);
  if (!data.is_discarded()) return data;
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
  if (!data.is_discarded()) unmark(data);
  return data;
}

// The message text and the tool call's arguments a client assembles.
struct Assembled {
  std::string text;
  std::string arguments;
  bool allUtf8 = true;  // every event's data was UTF-8
};

Assembled assemble(std::string_view stream) {
  Assembled out;
  for (const SseBlock& block : blocksOf(stream)) {
    const SseEvent event = parseSseBlock(block);
    if (event.data.empty() || event.data.front() == "[DONE]") continue;
    if (json::parse(event.data.front(), nullptr, false).is_discarded()) out.allUtf8 = false;
    const json data = readData(event.data.front());
    if (!data.is_object()) continue;
    const std::string type = data.value("type", "");
    if (type == "content_block_delta") {
      const json& delta = data["delta"];
      out.text += delta.value("text", "");
      out.arguments += delta.value("partial_json", "");
    } else if (type == "response.output_text.delta") {
      out.text += data.value("delta", "");
    } else if (type == "response.function_call_arguments.delta") {
      out.arguments += data.value("delta", "");
    }
    for (const json& choice : data.value("choices", json::array())) {
      const json delta = choice.value("delta", json::object());
      if (delta.contains("content") && delta["content"].is_string()) out.text += delta["content"].get<std::string>();
      for (const json& call : delta.value("tool_calls", json::array())) {
        out.arguments += call["function"].value("arguments", "");
      }
    }
  }
  return out;
}

TEST(StreamRestoreByteOrder, CharactersCutAcrossEventsAreJoinedBeforeMatching) {
  for (const Shape& shape : shapes()) {
    for (const size_t size : {1, 2, 3}) {
      SCOPED_TRACE(std::string(shape.name) + ", " + std::to_string(size) + " bytes per event");
      const std::string stream = answerOf(shape, piecesOf(kText, size), piecesOf(kArguments, size));
      uint64_t restored = 0;
      const Assembled got = assemble(relay(shape.protocol, people(), stream, {}, &restored));
      EXPECT_EQ(got.text, kRestoredText);
      EXPECT_EQ(got.arguments, kRestoredArguments);
      // Whole characters only: the pieces of each were joined.
      EXPECT_TRUE(got.allUtf8);
      EXPECT_EQ(restored, 3u);
    }
  }
}

// The event that cannot be read goes out as it came, after what the
// restorer held from the events before it, and the text after it is
// restored again.
TEST(StreamRestoreByteOrder, AnEventThatCannotBeReadFollowsWhatWasHeldBeforeIt) {
  for (const Shape& shape : shapes()) {
    for (const bool strayByte : {true, false}) {
      SCOPED_TRACE(std::string(shape.name) + (strayByte ? ", stray byte" : ", not JSON"));
      std::string unreadable = shape.text("cke Tarn Ltd \xFF ");
      if (!strayByte) unreadable.erase(unreadable.rfind('}'), 1);
      const std::string before = shape.text("Hallo ") + shape.text("J\xC3\xBCrgen Br\xC3\xBC");
      const std::string after = shape.text("und J\xC3\xBCrgen Br\xC3\xBC" "cke.");
      const std::string stream = shape.answer({before + unreadable + after}, "", {}, "");

      const std::string out = relay(shape.protocol, people(), stream);
      const size_t at = out.find(unreadable);
      ASSERT_NE(at, std::string::npos) << out;
      // Held text goes out as at a block's end, a whole name part restored,
      // unless the event was read and could not be written back: then as
      // the provider sent it, like the event.
      EXPECT_EQ(assemble(out.substr(0, at)).text,
                strayByte ? "Hallo J\xC3\xBCrgen Br\xC3\xBC" : "Hallo Hans Br\xC3\xBC");
      EXPECT_EQ(assemble(out.substr(at + unreadable.size())).text, "und Hans Schmidt.");
    }
  }
}

// Bytes the restorer held that are no whole character still go out, in
// their place: a block ending inside a character, a character's start
// followed by a stray byte.
TEST(StreamRestoreByteOrder, HeldBytesThatAreNoCharacterStillGoOutInOrder) {
  struct Case {
    std::vector<std::string> pieces;
    std::string text;  // what the client reads
  };
  const Case cases[] = {
      {{"Tarn Ltd sits in T", "\xC3"}, "Acme Ltd sits in T\xC3"},
      {{"Tarn Ltd, T\xC3", "\xFF."}, "Acme Ltd, T\xC3\xFF."},
      {{"T\xC3", "\xBC", "\xFF T\xE2\x80", "\x93 T"}, "T\xC3\xBC\xFF T\xE2\x80\x93 T"},
  };
  for (const Shape& shape : shapes()) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(shape.name) + ", " + c.text);
      const std::string out = relay(shape.protocol, people(), answerOf(shape, c.pieces, {}));
      EXPECT_EQ(assemble(out).text, c.text) << out;
    }
  }
}

TEST(StreamEventJson, StrayBytesInStringsAreReadAndWrittenAsTheyCame) {
  struct Case {
    std::string line;
    bool readable;
  };
  const Case cases[] = {
      {"{\"a\":[\"x\xFF\",{\"b\":\"\xC3\"}],\"c\":\"\xE2\x80\xF0\x9F\x9A\x97\"}", true},
      {"{\"a\":\"\x80\xBF\xC0\xAF\xED\xA0\x80\"}", true},
      // A character that could be taken for a stray byte here, as it is or
      // escaped: the line cannot be read.
      {"{\"a\":\"\xFF\",\"b\":\"\xF4\x8F\xBE\x80\"}", false},
      {"{\"a\":\"\xFF\",\"b\":\"\\udbff\\udf80\"}", false},
      // Member names are never stray bytes.
      {"{\"a\xFF\":\"x\"}", false},
      {"{\"a\":\"\xFF\"", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    const json data = parseEventData(c.line);
    ASSERT_EQ(!data.is_discarded(), c.readable);
    if (!c.readable) continue;
    EXPECT_EQ(dumpKeepingBytes(data), c.line);
    EXPECT_THROW(dumpStrict(data), json::type_error);
  }
  // A real character of that plane beside a stray byte cannot be written.
  const json mixed = {{"a", "\xFF"}, {"b", "\xF4\x8F\xBE\x80"}};
  EXPECT_THROW(dumpKeepingBytes(mixed), json::type_error);
  EXPECT_EQ(dumpKeepingBytes(json{{"b", "\xF4\x8F\xBE\x80"}}), "{\"b\":\"\xF4\x8F\xBE\x80\"}");
}

}  // namespace stream_restore_byte_order_test
}  // namespace velmora
