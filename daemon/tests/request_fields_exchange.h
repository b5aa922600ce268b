/*
 * Describes three wire protocols, each with a request whose fields besides the messages name a
 * person, the JSON pointers to those fields, and three callbacks. The callbacks say how the fake
 * provider answers (whole or streamed), how a client reads the text and any stop sequence back,
 * and what text the model replies with given the request it read. fieldProtocols builds the three
 * descriptions. withImage builds a request carrying an image URL in the same three shapes, keyed
 * by the same protocol names.
 */
#pragma once

// Requests whose fields besides the messages name a person, in the three
// wire protocols, and the answers a provider gives them, for the tests of
// a protecting velmorad: each protocol's fields the provider reads or keeps
// (who the user is, tool and schema texts, response schemas, stop
// sequences), a text answer naming the stop sequence that ended it, and a
// message with an image the provider fetches.

#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "daemon/tests/tool_json_exchange.h"
#include "daemon/tests/velmorad_process.h"

namespace velmora {
namespace request_fields_exchange {

using namespace velmora::daemon_test;
using namespace velmora::proxy_test;
using nlohmann::json;
using tool_json_exchange::eventData;
using tool_json_exchange::sseEvent;

// The name and address appear in the message and in each listed field; kWrite names both of them.
inline const std::string kName = "Anna Schmidt";
inline const std::string kMail = "anna.schmidt@example.org";
inline const std::string kWrite = "Bitte schreib an " + kName + ", " + kMail + ".";

// A chunked event-stream response with each event in its own chunk, closed by the zero-length
// chunk.
inline std::string streamOf(const std::vector<std::string>& events) {
  std::string out = "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nTransfer-Encoding: chunked\r\n\r\n";
  for (const std::string& event : events) out += chunk(event);
  return out + "0\r\n\r\n";
}

// A schema whose descriptions, default, examples and choices name the
// person; its property names and types are the schema's own.
inline json personSchema() {
  // Only the strings under properties/to hold the name. The enum's second choice, "nobody", does
  // not, and the reply callbacks read enum[0].
  return {{"type", "object"},
          {"properties",
           {{"to",
             {{"type", "string"},
              {"description", "the person, e.g. " + kName},
              {"enum", {kName, "nobody"}},
              {"default", kName},
              {"examples", {kName}}}}}},
          {"required", {"to"}}};
}

// One protocol's case. Each pointer in `fields` must resolve inside `request`.
struct FieldProtocol {
  const char* name;
  const char* target;
  json request;  // every field that names the person, and the message that does
  std::vector<const char*> fields;  // JSON pointers of those fields
  // The model's answer with the text, whole or streamed; `stop` is the stop
  // sequence that ended it.
  std::function<std::string(const std::string& text, const std::string& stop, bool stream)> answer;
  // What the client reads: the answer's text and the stop sequence.
  std::function<std::pair<std::string, std::string>(const std::string& body, bool stream)> read;
  // The text the model answers with, from what it read: a choice of the
  // response schema where there is one.
  std::function<std::string(const json& sent)> reply;
};

inline std::vector<FieldProtocol> fieldProtocols() {
  std::vector<FieldProtocol> out;

  FieldProtocol anthropic;
  anthropic.name = "anthropic";
  anthropic.target = "/v1/messages";
  // The address goes in metadata.user_id. The name goes in stop_sequences, the tool description
  // and four places of the input schema.
  anthropic.request = {
      {"model", "claude-sonnet-4-5"},
      {"max_tokens", 64},
      {"metadata", {{"user_id", kMail}}},
      {"stop_sequences", {kName}},
      {"tools", {{{"name", "send"}, {"description", "Sends a letter to " + kName}, {"input_schema", personSchema()}}}},
      {"messages", {{{"role", "user"}, {"content", kWrite}}}}};
  // enum/0 and examples/0 point at the name; enum/1 is left out because it never holds it.
  anthropic.fields = {"/metadata/user_id",
                      "/stop_sequences/0",
                      "/tools/0/description",
                      "/tools/0/input_schema/properties/to/description",
                      "/tools/0/input_schema/properties/to/enum/0",
                      "/tools/0/input_schema/properties/to/default",
                      "/tools/0/input_schema/properties/to/examples/0"};
  // The whole answer names the stop in stop_sequence, with stop_reason stop_sequence.
  anthropic.answer = [](const std::string& text, const std::string& stop, bool stream) {
    if (!stream) {
      return rawResponse(200, "application/json",
                         json{{"id", "msg_1"},
                              {"type", "message"},
                              {"role", "assistant"},
                              {"model", "claude-sonnet-4-5"},
                              {"content", {{{"type", "text"}, {"text", text}}}},
                              {"stop_reason", "stop_sequence"},
                              {"stop_sequence", stop},
                              {"usage", {{"input_tokens", 9}, {"output_tokens", 9}}}}
                             .dump());
    }
    // Pieces of up to 3 bytes make the text, and any pseudonym in it, arrive split across events.
    std::vector<std::string> events = anthropicEvents(textPieces(text, 3));
    // The message_delta names the stop sequence that ended the answer.
    for (std::string& event : events) {
      // Only the message_delta event is replaced; every other generated event stays as built.
      if (event.find("\"message_delta\"") == std::string::npos) continue;
      event = sseEvent("message_delta", {{"type", "message_delta"},
                                         {"delta", {{"stop_reason", "stop_sequence"}, {"stop_sequence", stop}}},
                                         {"usage", {{"output_tokens", 7}}}});
    }
    return streamOf(events);
  };
  // For a stream, the stop sequence is taken from the last message_delta; when none is present it
  // reads as empty.
  anthropic.read = [](const std::string& body, bool stream) -> std::pair<std::string, std::string> {
    if (!stream) {
      const json answer = json::parse(body);
      return {answer["content"][0]["text"], answer.value("stop_sequence", "")};
    }
    std::string stop;
    for (const json& data : eventData(body)) {
      if (data["type"] == "message_delta") stop = data["delta"].value("stop_sequence", "");
    }
    return {assembledText(body), stop};
  };
  // The model answers with the schema's first choice as it reached the provider, so whatever the
  // daemon put there comes back in the answer.
  anthropic.reply = [](const json& sent) {
    return "Geschrieben an " + sent["tools"][0]["input_schema"]["properties"]["to"]["enum"][0].get<std::string>() + ".";
  };
  out.push_back(anthropic);

  // With chat true this builds the chat answer, with false the responses answer. Both ignore
  // `stop`, because neither answer carries a stop sequence.
  const auto openAiAnswer = [](bool chat) {
    return [chat](const std::string& text, const std::string&, bool stream) {
      if (!stream) {
        const json body =
            chat ? json{{"id", "chatcmpl-1"},
                        {"object", "chat.completion"},
                        {"model", "gpt-4o"},
                        {"choices",
                         {{{"index", 0}, {"message", {{"role", "assistant"}, {"content", text}}}, {"finish_reason", "stop"}}}}}
                 : json{{"id", "resp_1"},
                        {"object", "response"},
                        {"status", "completed"},
                        {"model", "gpt-4o"},
                        {"output",
                         {{{"type", "message"},
                           {"id", "msg_1"},
                           {"role", "assistant"},
                           {"content", {{{"type", "output_text"}, {"text", text}}}}}}}};
        return rawResponse(200, "application/json", body.dump());
      }
      // Chat events are bare data lines ending with [DONE]. Responses events are named events
      // ending with response.completed.
      std::vector<std::string> events;
      for (const std::string& piece : textPieces(text, 3)) {
        if (chat) {
          events.push_back("data: " +
                           json{{"id", "chatcmpl-1"},
                                {"object", "chat.completion.chunk"},
                                {"model", "gpt-4o"},
                                {"choices", {{{"index", 0}, {"delta", {{"content", piece}}}, {"finish_reason", nullptr}}}}}
                               .dump() +
                           "\n\n");
        } else {
          events.push_back(sseEvent("response.output_text.delta", {{"type", "response.output_text.delta"},
                                                                   {"item_id", "msg_1"},
                                                                   {"output_index", 0},
                                                                   {"content_index", 0},
                                                                   {"delta", piece}}));
        }
      }
      events.push_back(chat ? "data: [DONE]\n\n"
                            : sseEvent("response.completed",
                                       {{"type", "response.completed"}, {"response", {{"id", "resp_1"}}}}));
      return streamOf(events);
    };
  };
  // Reads the text back from either OpenAI-style shape; the stop sequence is always empty because
  // these answers carry none.
  const auto openAiRead = [](bool chat) {
    return [chat](const std::string& body, bool stream) -> std::pair<std::string, std::string> {
      if (!stream) {
        const json answer = json::parse(body);
        return {chat ? answer["choices"][0]["message"]["content"] : answer["output"][0]["content"][0]["text"], ""};
      }
      std::string text;
      for (const json& data : eventData(body)) {
        // value("content", "") skips chunks whose delta holds no content.
        if (chat && data.contains("choices")) text += data["choices"][0]["delta"].value("content", "");
        if (!chat && data["type"] == "response.output_text.delta") text += data["delta"].get<std::string>();
      }
      return {text, ""};
    };
  };

  FieldProtocol chat;
  chat.name = "chat";
  chat.target = "/v1/chat/completions";
  // The address goes in user and safety_identifier. The name goes in stop, the message's own name
  // field, the tool and the strict response schema.
  chat.request = {
      {"model", "gpt-4o"},
      {"user", kMail},
      {"safety_identifier", kMail},
      {"stop", {kName}},
      {"tools",
       {{{"type", "function"},
         {"function", {{"name", "send"}, {"description", "Sends a letter to " + kName}, {"parameters", personSchema()}}}}}},
      {"response_format",
       {{"type", "json_schema"},
        {"json_schema", {{"name", "recipient"}, {"strict", true}, {"schema", personSchema()}}}}},
      {"messages", {{{"role", "user"}, {"name", "Anna"}, {"content", kWrite}}}}};
  // The same schema is checked under two roots: the tool parameters and response_format.
  chat.fields = {"/user",
                 "/safety_identifier",
                 "/stop/0",
                 "/messages/0/name",
                 "/tools/0/function/description",
                 "/tools/0/function/parameters/properties/to/enum/0",
                 "/tools/0/function/parameters/properties/to/default",
                 "/response_format/json_schema/schema/properties/to/enum/0",
                 "/response_format/json_schema/schema/properties/to/description"};
  chat.answer = openAiAnswer(true);
  chat.read = openAiRead(true);
  // Answers with a JSON object whose "to" is the response schema's first choice, the shape a
  // strict json_schema format asks for.
  chat.reply = [](const json& sent) {
    return json{{"to", sent["response_format"]["json_schema"]["schema"]["properties"]["to"]["enum"][0]}}.dump();
  };
  out.push_back(chat);

  FieldProtocol responses;
  responses.name = "responses";
  responses.target = "/v1/responses";
  // This request has no stop field, so no stop sequence is listed for it.
  responses.request = {
      {"model", "gpt-4o"},
      {"user", kMail},
      {"safety_identifier", kMail},
      {"tools",
       {{{"type", "function"}, {"name", "send"}, {"description", "Sends a letter to " + kName}, {"parameters", personSchema()}}}},
      {"text", {{"format", {{"type", "json_schema"}, {"name", "recipient"}, {"strict", true}, {"schema", personSchema()}}}}},
      {"input", {{{"role", "user"}, {"content", kWrite}}}}};
  responses.fields = {"/user",
                      "/safety_identifier",
                      "/tools/0/description",
                      "/tools/0/parameters/properties/to/enum/0",
                      "/tools/0/parameters/properties/to/examples/0",
                      "/text/format/schema/properties/to/enum/0",
                      "/text/format/schema/properties/to/default"};
  responses.answer = openAiAnswer(false);
  responses.read = openAiRead(false);
  // Like chat, but the schema is read from text.format instead of response_format.
  responses.reply = [](const json& sent) {
    return json{{"to", sent["text"]["format"]["schema"]["properties"]["to"]["enum"][0]}}.dump();
  };
  out.push_back(responses);
  return out;
}

// A user message with an image the provider fetches from `url`.
inline std::string withImage(const char* protocol, const std::string& text, const std::string& url, bool stream) {
  // Any protocol string other than the first two names gets the responses shape.
  const std::string name = protocol;
  if (name == "anthropic") {
    return json{{"model", "claude-sonnet-4-5"},
                {"max_tokens", 64},
                {"stream", stream},
                {"messages",
                 {{{"role", "user"},
                   {"content",
                    {{{"type", "text"}, {"text", text}},
                     {{"type", "image"}, {"source", {{"type", "url"}, {"url", url}}}}}}}}}}
        .dump();
  }
  // Chat puts the image in an image_url part whose url is nested one level deeper.
  if (name == "chat") {
    return json{{"model", "gpt-4o"},
                {"stream", stream},
                {"messages",
                 {{{"role", "user"},
                   {"content",
                    {{{"type", "text"}, {"text", text}}, {{"type", "image_url"}, {"image_url", {{"url", url}}}}}}}}}}
        .dump();
  }
  // Responses parts are input_text and input_image, and image_url is a plain string.
  return json{{"model", "gpt-4o"},
              {"stream", stream},
              {"input",
               {{{"role", "user"},
                 {"content",
                  {{{"type", "input_text"}, {"text", text}}, {{"type", "input_image"}, {"image_url", url}}}}}}}}
      .dump();
}

}  // namespace request_fields_exchange
}  // namespace velmora
