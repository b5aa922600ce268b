#pragma once

// Tool calls and tool results in the three wire protocols, as the tests of
// a protecting velmorad send and answer them: requests carrying a tool
// call's arguments and its result as JSON texts, a provider's answers with
// a tool call, whole and streamed, and what a client reads back.

#include <cstdint>
#include <cstdio>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "daemon/tests/velmorad_process.h"
#include "observe/sse_codec.h"

namespace velmora {
namespace tool_json_exchange {

using namespace velmora::daemon_test;
using namespace velmora::proxy_test;
using nlohmann::json;

inline const std::string kCity = "M\xC3\xBCnchen";
inline const std::string kName = "Hans Schmidt";
inline const std::string kMail = "hans.schmidt@example.com";
inline const std::string kAsk = "Ich wohne in " + kCity + " und heisse " + kName + ", Mail " + kMail + ".";

// How a serialiser writes the strings of a JSON text.
enum class Spelling {
  Raw,      // UTF-8 as it is
  Ascii,    // every non-ASCII character as a lower-case \u escape
  Letters,  // upper-case \u escapes, and the second letter of each word and the @ escaped too
};

inline const char* nameOf(Spelling spelling) {
  switch (spelling) {
    case Spelling::Raw: return "raw";
    case Spelling::Ascii: return "ascii";
    case Spelling::Letters: return "letters";
  }
  return "";
}

inline void appendEscape(std::string& out, uint32_t unit, bool upper) {
  char text[8];
  std::snprintf(text, sizeof text, upper ? "\\u%04X" : "\\u%04x", unit);
  out += text;
}

// A JSON string literal holding `value`, quotes included.
inline std::string literal(std::string_view value, Spelling spelling) {
  std::string out = "\"";
  size_t inWord = 0;  // letters of the current word so far
  for (size_t i = 0; i < value.size();) {
    const auto c = static_cast<unsigned char>(value[i]);
    if (c < 0x80) {
      const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
      if (spelling == Spelling::Letters && ((letter && inWord == 1) || c == '@')) {
        appendEscape(out, c, true);
      } else if (c == '"' || c == '\\') {
        out += '\\';
        out += static_cast<char>(c);
      } else {
        out += static_cast<char>(c);
      }
      inWord = letter ? inWord + 1 : 0;
      ++i;
      continue;
    }
    const size_t length = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2;
    if (spelling == Spelling::Raw) {
      out.append(value.substr(i, length));
    } else {
      uint32_t cp = c & (0xFFu >> (length + 1));
      for (size_t k = 1; k < length; ++k) cp = cp << 6 | (static_cast<unsigned char>(value[i + k]) & 0x3F);
      const bool upper = spelling == Spelling::Letters;
      if (cp > 0xFFFF) {
        appendEscape(out, 0xD800 + ((cp - 0x10000) >> 10), upper);
        appendEscape(out, 0xDC00 + ((cp - 0x10000) & 0x3FF), upper);
      } else {
        appendEscape(out, cp, upper);
      }
    }
    ++inWord;
    i += length;
  }
  return out + "\"";
}

// An object of string members, written as the spelling has it.
inline std::string objectText(const std::vector<std::pair<std::string, std::string>>& members, Spelling spelling) {
  std::string out = "{";
  for (const auto& [key, value] : members) {
    if (out.size() > 1) out += ", ";
    out += "\"" + key + "\": " + literal(value, spelling);
  }
  return out + "}";
}

inline bool isAscii(std::string_view text) {
  for (const char c : text) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

// Every string of a JSON value, member names included, and every string of
// the JSON texts it holds, as a reader of the inner texts decodes them.
inline void collectStrings(const json& value, std::vector<std::string>& out) {
  if (value.is_object()) {
    for (const auto& [key, member] : value.items()) {
      out.push_back(key);
      collectStrings(member, out);
    }
  } else if (value.is_array()) {
    for (const json& element : value) collectStrings(element, out);
  } else if (value.is_string()) {
    const std::string& text = value.get_ref<const std::string&>();
    out.push_back(text);
    const json inner = json::parse(text, nullptr, false);
    if (inner.is_object() || inner.is_array()) collectStrings(inner, out);
  }
}

// Fails for every original left in a string of `body`, member names and
// the strings of inner JSON texts included.
inline void expectNoOriginalIn(const json& body, const std::vector<std::string>& originals) {
  std::vector<std::string> strings;
  collectStrings(body, strings);
  for (const std::string& text : strings) {
    for (const std::string& original : originals) {
      EXPECT_EQ(text.find(original), std::string::npos) << original << " left in " << text;
    }
  }
}

// The three wire protocols: the request a client sends with a tool call
// and its result spelled one way, the answer a provider gives with a tool
// call, and what a client makes of that answer.
struct WireProtocol {
  const char* name;
  const char* target;
  // The request: the user's message, an earlier tool call with these
  // arguments (as JSON text) and its result (as JSON text).
  std::function<std::string(const std::string& arguments, const std::string& result, bool stream)> request;
  // The user's message as the provider received it.
  std::function<std::string(const json& body)> userText;
  // A whole answer holding one tool call with these arguments.
  std::function<std::string(const std::string& arguments)> whole;
  // A streamed answer whose tool-call arguments arrive in these pieces.
  std::function<std::vector<std::string>(const std::vector<std::string>& pieces)> events;
  // The arguments of the answer's tool call as the client reads them; for
  // a stream, every place that carries them, the joined deltas first.
  std::function<std::vector<std::string>(const std::string& body, bool stream)> arguments;
};

inline std::string sseEvent(const std::string& name, const json& data) {
  return "event: " + name + "\ndata: " + data.dump() + "\n\n";
}

inline std::vector<json> eventData(std::string_view stream) {
  SseParser parser;
  std::vector<SseBlock> blocks = parser.feed(stream);
  if (auto last = parser.finish()) blocks.push_back(std::move(*last));
  std::vector<json> out;
  for (const SseBlock& block : blocks) {
    const SseEvent event = parseSseBlock(block);
    if (event.data.empty() || event.data.front() == "[DONE]") continue;
    out.push_back(json::parse(event.data.front()));
  }
  return out;
}

inline WireProtocol anthropic() {
  WireProtocol p;
  p.name = "anthropic";
  p.target = "/v1/messages";
  p.request = [](const std::string& arguments, const std::string& result, bool stream) {
    // A tool_use input is an object in the body itself: its spelling is the
    // body's own.
    std::string body = R"({"model": "claude-sonnet-4-5", "max_tokens": 64, "stream": )" +
                       std::string(stream ? "true" : "false") + R"(, "messages": [)";
    body += json{{"role", "user"}, {"content", kAsk}}.dump() + ", ";
    body += R"({"role": "assistant", "content": [{"type": "tool_use", "id": "toolu_1", "name": "lookup", "input": )" +
            arguments + "}]}, ";
    body += json{{"role", "user"},
                 {"content", json::array({{{"type", "tool_result"}, {"tool_use_id", "toolu_1"}, {"content", result}}})}}
                .dump();
    return body + "]}";
  };
  p.userText = [](const json& body) { return body["messages"][0]["content"].get<std::string>(); };
  p.whole = [](const std::string& arguments) {
    const std::string body =
        R"({"id": "msg_2", "type": "message", "role": "assistant", "model": "claude-sonnet-4-5", "content": [)"
        R"({"type": "tool_use", "id": "toolu_2", "name": "lookup", "input": )" +
        arguments +
        R"(}], "stop_reason": "tool_use", "usage": {"input_tokens": 12, "output_tokens": 7}})";
    return rawResponse(200, "application/json", body);
  };
  p.events = [](const std::vector<std::string>& pieces) {
    std::vector<std::string> events;
    events.push_back(sseEvent("message_start", {{"type", "message_start"},
                                                {"message",
                                                 {{"id", "msg_2"},
                                                  {"type", "message"},
                                                  {"role", "assistant"},
                                                  {"model", "claude-sonnet-4-5"},
                                                  {"content", json::array()},
                                                  {"usage", {{"input_tokens", 12}, {"output_tokens", 1}}}}}}));
    events.push_back(sseEvent(
        "content_block_start",
        {{"type", "content_block_start"},
         {"index", 0},
         {"content_block", {{"type", "tool_use"}, {"id", "toolu_2"}, {"name", "lookup"}, {"input", json::object()}}}}));
    for (const std::string& piece : pieces) {
      events.push_back(sseEvent("content_block_delta",
                                {{"type", "content_block_delta"},
                                 {"index", 0},
                                 {"delta", {{"type", "input_json_delta"}, {"partial_json", piece}}}}));
    }
    events.push_back(sseEvent("content_block_stop", {{"type", "content_block_stop"}, {"index", 0}}));
    events.push_back(sseEvent("message_delta", {{"type", "message_delta"},
                                                {"delta", {{"stop_reason", "tool_use"}}},
                                                {"usage", {{"output_tokens", 7}}}}));
    events.push_back(sseEvent("message_stop", {{"type", "message_stop"}}));
    return events;
  };
  p.arguments = [](const std::string& body, bool stream) -> std::vector<std::string> {
    if (!stream) return {json::parse(body)["content"][0]["input"].dump()};
    std::string joined;
    for (const json& data : eventData(body)) {
      if (data["type"] == "content_block_delta") joined += data["delta"]["partial_json"].get<std::string>();
    }
    return {joined};
  };
  return p;
}

inline WireProtocol chat() {
  WireProtocol p;
  p.name = "chat";
  p.target = "/v1/chat/completions";
  p.request = [](const std::string& arguments, const std::string& result, bool stream) {
    const json call = {{"id", "call_1"}, {"type", "function"}, {"function", {{"name", "lookup"}, {"arguments", arguments}}}};
    return json{{"model", "gpt-4o"},
                {"stream", stream},
                {"messages", json::array({{{"role", "user"}, {"content", kAsk}},
                                          {{"role", "assistant"}, {"content", nullptr}, {"tool_calls", {call}}},
                                          {{"role", "tool"}, {"tool_call_id", "call_1"}, {"content", result}}})}}
        .dump();
  };
  p.userText = [](const json& body) { return body["messages"][0]["content"].get<std::string>(); };
  p.whole = [](const std::string& arguments) {
    const json call = {{"id", "call_2"}, {"type", "function"}, {"function", {{"name", "lookup"}, {"arguments", arguments}}}};
    const json body = {
        {"id", "chatcmpl-2"},
        {"object", "chat.completion"},
        {"model", "gpt-4o"},
        {"choices", {{{"index", 0},
                      {"message", {{"role", "assistant"}, {"content", nullptr}, {"tool_calls", {call}}}},
                      {"finish_reason", "tool_calls"}}}},
        {"usage", {{"prompt_tokens", 12}, {"completion_tokens", 7}, {"total_tokens", 19}}}};
    return rawResponse(200, "application/json", body.dump());
  };
  p.events = [](const std::vector<std::string>& pieces) {
    const auto chunkOf = [](const json& delta, const json& finish) {
      const json data = {{"id", "chatcmpl-2"},
                         {"object", "chat.completion.chunk"},
                         {"model", "gpt-4o"},
                         {"choices", {{{"index", 0}, {"delta", delta}, {"finish_reason", finish}}}}};
      return "data: " + data.dump() + "\n\n";
    };
    std::vector<std::string> events;
    events.push_back(chunkOf({{"role", "assistant"},
                              {"tool_calls",
                               {{{"index", 0},
                                 {"id", "call_2"},
                                 {"type", "function"},
                                 {"function", {{"name", "lookup"}, {"arguments", ""}}}}}}},
                             nullptr));
    for (const std::string& piece : pieces) {
      events.push_back(chunkOf({{"tool_calls", {{{"index", 0}, {"function", {{"arguments", piece}}}}}}}, nullptr));
    }
    events.push_back(chunkOf(json::object(), "tool_calls"));
    events.push_back("data: [DONE]\n\n");
    return events;
  };
  p.arguments = [](const std::string& body, bool stream) -> std::vector<std::string> {
    if (!stream) {
      return {json::parse(body)["choices"][0]["message"]["tool_calls"][0]["function"]["arguments"].get<std::string>()};
    }
    std::string joined;
    for (const json& data : eventData(body)) {
      for (const json& choice : data["choices"]) {
        if (!choice["delta"].contains("tool_calls")) continue;
        for (const json& call : choice["delta"]["tool_calls"]) {
          joined += call["function"].value("arguments", "");
        }
      }
    }
    return {joined};
  };
  return p;
}

inline WireProtocol responses() {
  WireProtocol p;
  p.name = "responses";
  p.target = "/v1/responses";
  p.request = [](const std::string& arguments, const std::string& result, bool stream) {
    return json{{"model", "gpt-4o"},
                {"stream", stream},
                {"input", json::array({{{"role", "user"}, {"content", kAsk}},
                                       {{"type", "function_call"},
                                        {"call_id", "call_1"},
                                        {"name", "lookup"},
                                        {"arguments", arguments}},
                                       {{"type", "function_call_output"}, {"call_id", "call_1"}, {"output", result}}})}}
        .dump();
  };
  p.userText = [](const json& body) { return body["input"][0]["content"].get<std::string>(); };
  const auto item = [](const std::string& arguments, const char* status) {
    return json{{"type", "function_call"}, {"id", "fc_2"},           {"call_id", "call_2"},
                {"name", "lookup"},        {"arguments", arguments}, {"status", status}};
  };
  p.whole = [item](const std::string& arguments) {
    const json body = {{"id", "resp_2"},
                       {"object", "response"},
                       {"status", "completed"},
                       {"model", "gpt-4o"},
                       {"output", {item(arguments, "completed")}},
                       {"usage", {{"input_tokens", 12}, {"output_tokens", 7}, {"total_tokens", 19}}}};
    return rawResponse(200, "application/json", body.dump());
  };
  p.events = [item](const std::vector<std::string>& pieces) {
    std::string whole;
    for (const std::string& piece : pieces) whole += piece;
    int sequence = 0;
    const auto event = [&](const std::string& type, json data) {
      data["type"] = type;
      data["sequence_number"] = sequence++;
      return sseEvent(type, data);
    };
    std::vector<std::string> events;
    events.push_back(event("response.created", {{"response", {{"id", "resp_2"}, {"output", json::array()}}}}));
    events.push_back(event("response.output_item.added", {{"output_index", 0}, {"item", item("", "in_progress")}}));
    for (const std::string& piece : pieces) {
      events.push_back(
          event("response.function_call_arguments.delta", {{"item_id", "fc_2"}, {"output_index", 0}, {"delta", piece}}));
    }
    events.push_back(
        event("response.function_call_arguments.done", {{"item_id", "fc_2"}, {"output_index", 0}, {"arguments", whole}}));
    events.push_back(event("response.output_item.done", {{"output_index", 0}, {"item", item(whole, "completed")}}));
    events.push_back(event("response.completed",
                           {{"response",
                             {{"id", "resp_2"},
                              {"status", "completed"},
                              {"output", {item(whole, "completed")}},
                              {"usage", {{"input_tokens", 12}, {"output_tokens", 7}, {"total_tokens", 19}}}}}}));
    return events;
  };
  p.arguments = [](const std::string& body, bool stream) -> std::vector<std::string> {
    if (!stream) return {json::parse(body)["output"][0]["arguments"].get<std::string>()};
    std::vector<std::string> out(1);
    for (const json& data : eventData(body)) {
      const std::string type = data["type"];
      if (type == "response.function_call_arguments.delta") out[0] += data["delta"].get<std::string>();
      if (type == "response.function_call_arguments.done") out.push_back(data["arguments"]);
      if (type == "response.output_item.done") out.push_back(data["item"]["arguments"]);
      if (type == "response.completed") out.push_back(data["response"]["output"][0]["arguments"]);
    }
    return out;
  };
  return p;
}

// The pieces a provider streams a text in: one character each, so that
// every escape is cut at every byte.
inline std::vector<std::string> characters(std::string_view text) {
  std::vector<std::string> pieces;
  for (size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    const size_t length = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
    pieces.emplace_back(text.substr(i, length));
    i += length;
  }
  return pieces;
}

// The values of kAsk as the provider read them: the pseudonyms it was sent.
struct AskedValues {
  std::string city;
  std::string name;
  std::string mail;
};

inline AskedValues askedValues(const std::string& seen) {
  const size_t mailAt = seen.find(", Mail ") + 7;
  return {between(seen, "Ich wohne in ", " und heisse "), between(seen, " und heisse ", ", Mail "),
          seen.substr(mailAt, seen.size() - mailAt - 1)};  // less the sentence's full stop
}

// The client's answer to `request`, sent to the daemon's port for the
// protocol; the provider is asked once for it.
inline std::optional<Response> sendThrough(const Running& running, const FakeUpstream& upstream,
                                           const WireProtocol& protocol, const std::string& request) {
  const size_t before = upstream.requests().size();
  TestClient client(protocol.target == std::string("/v1/messages") ? running.anthropic : running.openai);
  client.send(makePost(protocol.target, request));
  std::optional<Response> answer = client.receive();
  EXPECT_EQ(upstream.requests().size(), before + 1);
  return answer;
}

// The provider's answer holding one tool call with these arguments, whole,
// or streamed one character an event.
inline std::string toolCallAnswer(const WireProtocol& protocol, const std::string& arguments, bool stream) {
  if (!stream) return protocol.whole(arguments);
  std::string out = "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nTransfer-Encoding: chunked\r\n\r\n";
  for (const std::string& event : protocol.events(characters(arguments))) out += chunk(event);
  return out + "0\r\n\r\n";
}

}  // namespace tool_json_exchange
}  // namespace velmora
