/*
 * Builds a one-message exchange for each wire protocol: the target path, the client request, the
 * provider's whole text answer, and readers that pull the user text and the answer text back out.
 * With these a test can run the same exchange through every protocol. Each switch gives any
 * protocol other than the messages and chat cases the responses shape.
 */
#pragma once

// One user message and one whole text answer in each provider protocol, as a
// client sends it and as a provider answers it, for the real daemon's tests.

#include <nlohmann/json.hpp>
#include <string>

#include "observe/protocol.h"

namespace velmora::daemon_test {

// The path the daemon serves for each protocol; any other enum value gets the responses path.
inline std::string targetOf(Protocol protocol) {
  switch (protocol) {
    case Protocol::AnthropicMessages:
      return "/v1/messages";
    case Protocol::OpenAiChat:
      return "/v1/chat/completions";
    default:
      return "/v1/responses";
  }
}

// The body always holds "stream", false included. The responses protocol carries the message list
// under "input" instead of "messages".
inline std::string requestOf(Protocol protocol, const std::string& text, bool stream) {
  using nlohmann::json;
  const json messages = {{{"role", "user"}, {"content", text}}};
  switch (protocol) {
    case Protocol::AnthropicMessages:
      return json{{"model", "claude-sonnet-4-5"}, {"max_tokens", 64}, {"stream", stream}, {"messages", messages}}
          .dump();
    case Protocol::OpenAiChat:
      return json{{"model", "gpt-4o"}, {"stream", stream}, {"messages", messages}}.dump();
    default:
      return json{{"model", "gpt-4o"}, {"stream", stream}, {"input", messages}}.dump();
  }
}

// The first user message's text as the provider read it.
inline std::string userTextOf(Protocol protocol, const nlohmann::json& body) {
  // Reads only the first entry, so it expects the shape requestOf builds: "input" for responses
  // and "messages" for the other two.
  return body[protocol == Protocol::OpenAiResponses ? "input" : "messages"][0]["content"].get<std::string>();
}

// The provider's non-streamed answer, with `text` as its single text part and fixed ids and token
// counts.
inline std::string wholeAnswer(Protocol protocol, const std::string& text) {
  using nlohmann::json;
  switch (protocol) {
    case Protocol::AnthropicMessages:
      return json{{"id", "msg_1"},
                  {"type", "message"},
                  {"role", "assistant"},
                  {"model", "claude-sonnet-4-5"},
                  {"content", {{{"type", "text"}, {"text", text}}}},
                  {"stop_reason", "end_turn"},
                  {"usage", {{"input_tokens", 9}, {"output_tokens", 9}}}}
          .dump();
    case Protocol::OpenAiChat:
      return json{{"id", "chatcmpl-1"},
                  {"object", "chat.completion"},
                  {"model", "gpt-4o"},
                  {"choices",
                   {{{"index", 0}, {"message", {{"role", "assistant"}, {"content", text}}}, {"finish_reason", "stop"}}}},
                  {"usage", {{"prompt_tokens", 9}, {"completion_tokens", 9}, {"total_tokens", 18}}}}
          .dump();
    default:
      return json{{"id", "resp_1"},
                  {"object", "response"},
                  {"status", "completed"},
                  {"model", "gpt-4o"},
                  {"output",
                   {{{"type", "message"},
                     {"id", "msg_1"},
                     {"role", "assistant"},
                     {"content", {{{"type", "output_text"}, {"text", text}}}}}}},
                  {"usage", {{"input_tokens", 9}, {"output_tokens", 9}, {"total_tokens", 18}}}}
          .dump();
  }
}

// The text a client reads from a whole answer.
inline std::string wholeTextOf(Protocol protocol, const nlohmann::json& body) {
  // Follows the same paths wholeAnswer writes, so wholeTextOf(p, parse(wholeAnswer(p, t))) gives
  // back t.
  switch (protocol) {
    case Protocol::AnthropicMessages:
      return body["content"][0]["text"].get<std::string>();
    case Protocol::OpenAiChat:
      return body["choices"][0]["message"]["content"].get<std::string>();
    default:
      return body["output"][0]["content"][0]["text"].get<std::string>();
  }
}

}  // namespace velmora::daemon_test
