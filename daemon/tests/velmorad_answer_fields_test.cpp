// Against the real velmorad --protect --names and a fake provider on
// 127.0.0.1: every field of an answer that carries text comes back with the
// real values, whole and streamed (a legacy function call's arguments, a
// search result's title, the instructions a Responses object repeats), and
// what the client sends back of the answer, or copies from what the
// provider read, goes out with the very pseudonyms the provider wrote.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "daemon/tests/protocol_exchange.h"
#include "daemon/tests/tool_json_exchange.h"
#include "daemon/tests/velmorad_process.h"

namespace velmora {
namespace velmorad_answer_fields_test {

using namespace velmora::daemon_test;
using namespace velmora::proxy_test;
using nlohmann::json;
using records_test::TempDir;
using tool_json_exchange::characters;
using tool_json_exchange::eventData;
using tool_json_exchange::sseEvent;

// The provider lambdas find the name and mail again by the fixed words around them ("Schreib an ",
// " unter ", " wegen der Rechnung."), so rewording kAsk also means changing seenIn.
const std::string kName = "Hans Schmidt";
const std::string kMail = "hans.schmidt@example.com";
const std::string kAsk = "Schreib an " + kName + " unter " + kMail + " wegen der Rechnung.";

// The name and the mail of kAsk as the provider read them.
struct Seen {
  std::string name;
  std::string mail;
};

// Cuts the two values out of the provider's copy of kAsk by the words around them. The result
// holds pseudonyms only if the daemon replaced the name and mail in place and left those words as
// they are.
Seen seenIn(const std::string& text) {
  return {between(text, "Schreib an ", " unter "), between(text, " unter ", " wegen der Rechnung.")};
}

// Frames the events as a chunked event-stream answer, one chunk per event. The zero-length chunk
// at the end closes the body; without it the daemon would keep waiting for more.
std::string streamOf(const std::vector<std::string>& events) {
  std::string out = "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nTransfer-Encoding: chunked\r\n\r\n";
  for (const std::string& event : events) out += chunk(event);
  return out + "0\r\n\r\n";
}

// A daemon protecting with the name lists in front of a provider that
// answers as `answer` says.
struct Relay {
  // Members are built in the order they are declared (dir, upstream, daemon, running), not the
  // order of this list. The daemon needs the directory and the provider's port, and running reads
  // the daemon's banner, so reordering the fields would hand them objects not yet built.
  explicit Relay(std::function<std::string(const Request&)> answer)
      : upstream(answerEach(std::move(answer))),
        daemon(dir, daemonArgs(dir, upstream.port(), {"--protect", "--names"})),
        running(readRunning(daemon, dir, kProtectEnd)) {}

  // Only /v1/messages goes to the Anthropic listener; every other target goes to the OpenAI one.
  std::optional<Response> send(const std::string& target, const json& body) {
    TestClient client(target == "/v1/messages" ? running.anthropic : running.openai);
    client.send(makePost(target, body.dump()));
    return client.receive();
  }
  // The request the fake provider received last, which is what the daemon forwarded after putting
  // pseudonyms in place of real values.
  json lastSent() const { return json::parse(upstream.requests().back().body()); }

  TempDir dir;
  FakeUpstream upstream;
  Daemon daemon;
  Running running;
};

// A legacy chat function call: the client reads it with the real values,
// whole and streamed, and sends it back to go out byte for byte as the
// provider wrote it.
TEST(VelmoradAnswerFields, LegacyFunctionCallComesBackRestoredAndGoesOutAsTheModelWroteIt) {
  // The provider lambda captures this by reference and reads it on each request; the loop sets it
  // before sending to pick a whole or a streamed answer.
  bool stream = false;
  std::string written;  // the arguments of the provider's last call
  Relay setup([&](const Request& request) {
    const json body = json::parse(request.body());
    // messages[0] is the user's ask as the daemon forwarded it, so seen holds the pseudonyms.
    const Seen seen = seenIn(body["messages"][0]["content"].get<std::string>());
    // The arguments are JSON serialized into a string, so the daemon has to restore values inside
    // a string that is itself encoded JSON.
    written = json{{"to", seen.name}, {"mail", seen.mail}}.dump();
    if (!stream) {
      const json answer = {
          {"id", "chatcmpl-1"},
          {"object", "chat.completion"},
          {"model", "gpt-4o"},
          {"choices",
           {{{"index", 0},
             {"message",
              {{"role", "assistant"}, {"content", nullptr}, {"function_call", {{"name", "send"}, {"arguments", written}}}}},
             {"finish_reason", "function_call"}}}}};
      return rawResponse(200, "application/json", answer.dump());
    }
    // Builds one chat.completion.chunk data line; finish_reason stays null until the last chunk.
    const auto chunkOf = [](const json& delta, const json& finish) {
      return "data: " +
             json{{"id", "chatcmpl-1"},
                  {"object", "chat.completion.chunk"},
                  {"model", "gpt-4o"},
                  {"choices", {{{"index", 0}, {"delta", delta}, {"finish_reason", finish}}}}}
                 .dump() +
             "\n\n";
    };
    // The first chunk opens the call with empty arguments, then each piece from
    // characters(written) goes out in a chunk of its own, so the pseudonyms arrive spread over
    // several events.
    std::vector<std::string> events = {
        chunkOf({{"role", "assistant"}, {"content", nullptr}, {"function_call", {{"name", "send"}, {"arguments", ""}}}},
                nullptr)};
    for (const std::string& piece : characters(written)) {
      events.push_back(chunkOf({{"function_call", {{"arguments", piece}}}}, nullptr));
    }
    events.push_back(chunkOf(json::object(), "function_call"));
    events.push_back("data: [DONE]\n\n");
    return streamOf(events);
  });
  // A zero port means the OpenAI listener never came up; the banner is printed to show why.
  ASSERT_NE(setup.running.openai, 0) << setup.running.banner;

  for (const bool streamed : {false, true}) {
    SCOPED_TRACE(streamed ? "streamed" : "whole");
    stream = streamed;
    json messages = json::array({{{"role", "user"}, {"content", kAsk}}});
    const auto answer =
        setup.send("/v1/chat/completions", {{"model", "gpt-4o"}, {"stream", streamed}, {"messages", messages}});
    ASSERT_TRUE(answer);
    ASSERT_EQ(answer->result_int(), 200) << answer->body();
    std::string arguments;
    if (streamed) {
      // The streamed arguments are the argument fragments of every delta joined in order; events
      // without choices, such as the [DONE] line, are skipped.
      for (const json& data : eventData(answer->body())) {
        if (!data.contains("choices") || data["choices"].empty()) continue;
        const json& delta = data["choices"][0]["delta"];
        if (delta.contains("function_call")) arguments += delta["function_call"].value("arguments", "");
      }
    } else {
      arguments = json::parse(answer->body())["choices"][0]["message"]["function_call"]["arguments"];
    }
    // With exceptions off, malformed arguments parse to a discarded value instead of throwing, so
    // the failure shows as a mismatch with the text printed.
    EXPECT_EQ(json::parse(arguments, nullptr, false), (json{{"to", kName}, {"mail", kMail}})) << arguments;

    // Copied before the next send, because that request runs the provider lambda again, which
    // reassigns written.
    const std::string model = written;
    // The client sends the restored arguments back as the assistant turn. The forwarded text is
    // compared to the provider's string byte for byte, so the daemon must return exactly the
    // pseudonyms it handed out, with the same key order and spacing.
    messages.push_back({{"role", "assistant"},
                        {"content", nullptr},
                        {"function_call", {{"name", "send"}, {"arguments", arguments}}}});
    messages.push_back({{"role", "function"}, {"name", "send"}, {"content", "sent"}});
    ASSERT_TRUE(setup.send("/v1/chat/completions", {{"model", "gpt-4o"}, {"stream", streamed}, {"messages", messages}}));
    EXPECT_EQ(setup.lastSent()["messages"][1]["function_call"]["arguments"], model);
  }
  EXPECT_EQ(setup.daemon.terminate(), 0);
}

// The client copies the name and the mail as the provider read them into
// a later message: they go out as they are, in each protocol.
TEST(VelmoradAnswerFields, PseudonymCopiedBackByTheClientGoesOutAsItself) {
  // Read by the lambda, so the provider answers in the shape of the protocol the loop is testing.
  Protocol protocol = Protocol::AnthropicMessages;
  Relay setup([&](const Request&) { return rawResponse(200, "application/json", wholeAnswer(protocol, "ok")); });
  ASSERT_NE(setup.running.anthropic, 0) << setup.running.banner;

  for (const Protocol p : {Protocol::AnthropicMessages, Protocol::OpenAiChat, Protocol::OpenAiResponses}) {
    SCOPED_TRACE(protocolName(p));
    protocol = p;
    // A conversation of its own for each protocol.
    const std::string ask = kAsk + " (" + std::string(protocolName(p)) + ")";
    json body = json::parse(requestOf(p, ask, false));
    ASSERT_TRUE(setup.send(targetOf(p), body));
    // The ASSERT_NE checks below make sure the daemon really replaced both values; otherwise
    // copying them back would prove nothing.
    const Seen seen = seenIn(userTextOf(p, setup.lastSent()));
    ASSERT_NE(seen.name, kName);
    ASSERT_NE(seen.mail, kMail);

    // Both texts are written by the client and already contain pseudonyms. They must go out
    // unchanged, not be pseudonymized a second time.
    const std::vector<std::string> copies = {
        "Schreib auch an " + seen.name + " unter " + seen.mail + ".",
        "Ist " + seen.name + " noch da?",
    };
    // Responses keeps the conversation under "input", the others under "messages". Taking a
    // reference means the pushes grow the body that is sent next.
    json& messages = body[p == Protocol::OpenAiResponses ? "input" : "messages"];
    for (const std::string& copy : copies) {
      SCOPED_TRACE(copy);
      // Each copy follows an assistant "ok" so the roles alternate, and the whole growing history
      // is sent again on every call.
      messages.push_back({{"role", "assistant"}, {"content", "ok"}});
      messages.push_back({{"role", "user"}, {"content", copy}});
      ASSERT_TRUE(setup.send(targetOf(p), body));
      const json sent = setup.lastSent();
      EXPECT_EQ(sent[p == Protocol::OpenAiResponses ? "input" : "messages"].back()["content"], copy);
    }
  }
  EXPECT_EQ(setup.daemon.terminate(), 0);
}

// Anthropic web search results carry their titles whole, in the answer and
// in the start event of their block.
TEST(VelmoradAnswerFields, SearchResultTitleComesBackRestored) {
  bool stream = false;
  Relay setup([&](const Request& request) {
    // The title is built from the pseudonym the provider saw; the client must get back the real
    // name followed by " - Profil".
    const Seen seen = seenIn(userTextOf(Protocol::AnthropicMessages, json::parse(request.body())));
    // The same result block goes into both shapes. In the stream it arrives whole in
    // content_block_start, with no delta events.
    const json results = {{"type", "web_search_tool_result"},
                          {"tool_use_id", "srvtoolu_1"},
                          {"content",
                           {{{"type", "web_search_result"},
                             {"url", "https://example.com/profile"},
                             {"title", seen.name + " - Profil"},
                             {"encrypted_content", "EqgfCioIARgBIiQ"},
                             {"page_age", nullptr}}}}};
    if (!stream) {
      const json answer = {{"id", "msg_1"},
                           {"type", "message"},
                           {"role", "assistant"},
                           {"model", "claude-sonnet-4-5"},
                           {"content", {results, {{"type", "text"}, {"text", "Gefunden."}}}},
                           {"stop_reason", "end_turn"},
                           {"usage", {{"input_tokens", 9}, {"output_tokens", 9}}}};
      return rawResponse(200, "application/json", answer.dump());
    }
    return streamOf({
        sseEvent("message_start", {{"type", "message_start"},
                                   {"message",
                                    {{"id", "msg_1"},
                                     {"type", "message"},
                                     {"role", "assistant"},
                                     {"model", "claude-sonnet-4-5"},
                                     {"content", json::array()},
                                     {"usage", {{"input_tokens", 9}, {"output_tokens", 1}}}}}}),
        sseEvent("content_block_start", {{"type", "content_block_start"}, {"index", 0}, {"content_block", results}}),
        sseEvent("content_block_stop", {{"type", "content_block_stop"}, {"index", 0}}),
        sseEvent("message_delta", {{"type", "message_delta"},
                                   {"delta", {{"stop_reason", "end_turn"}}},
                                   {"usage", {{"output_tokens", 9}}}}),
        sseEvent("message_stop", {{"type", "message_stop"}}),
    });
  });
  ASSERT_NE(setup.running.anthropic, 0) << setup.running.banner;

  for (const bool streamed : {false, true}) {
    SCOPED_TRACE(streamed ? "streamed" : "whole");
    stream = streamed;
    const auto answer = setup.send("/v1/messages", json::parse(requestOf(Protocol::AnthropicMessages, kAsk, streamed)));
    ASSERT_TRUE(answer);
    ASSERT_EQ(answer->result_int(), 200) << answer->body();
    json block;
    if (streamed) {
      for (const json& data : eventData(answer->body())) {
        // Only one block is started, so the last content_block_start seen is that block.
        if (data["type"] == "content_block_start") block = data["content_block"];
      }
    } else {
      block = json::parse(answer->body())["content"][0];
    }
    ASSERT_TRUE(block.is_object()) << answer->body();
    EXPECT_EQ(block["content"][0]["title"], kName + " - Profil");
    // The daemon has to relay this field exactly as the provider sent it.
    EXPECT_EQ(block["content"][0]["encrypted_content"], "EqgfCioIARgBIiQ");
  }
  EXPECT_EQ(setup.daemon.terminate(), 0);
}

// A Responses object repeats the request's instructions as the provider
// read them: in the whole answer and in every event that carries it.
TEST(VelmoradAnswerFields, EchoedInstructionsComeBackRestored) {
  bool stream = false;
  Relay setup([&](const Request& request) {
    const json body = json::parse(request.body());
    // The provider repeats the instructions as it received them, which means with the pseudonym in
    // place of the name.
    const std::string instructions = body["instructions"];
    json response = {{"id", "resp_1"},
                     {"object", "response"},
                     {"status", "completed"},
                     {"model", "gpt-4o"},
                     {"instructions", instructions},
                     {"output",
                      {{{"type", "message"},
                        {"id", "msg_1"},
                        {"role", "assistant"},
                        {"content", {{{"type", "output_text"}, {"text", "ok"}}}}}}},
                     {"usage", {{"input_tokens", 9}, {"output_tokens", 9}, {"total_tokens", 18}}}};
    if (!stream) return rawResponse(200, "application/json", response.dump());
    // The created event carries a copy of the response with in_progress status and no output, but
    // with the same instructions, so both events have to be restored.
    json created = response;
    created["status"] = "in_progress";
    created["output"] = json::array();
    return streamOf({
        sseEvent("response.created", {{"type", "response.created"}, {"sequence_number", 0}, {"response", created}}),
        sseEvent("response.completed", {{"type", "response.completed"}, {"sequence_number", 1}, {"response", response}}),
    });
  });
  ASSERT_NE(setup.running.openai, 0) << setup.running.banner;

  const std::string instructions = "Du schreibst im Auftrag von " + kName + ".";
  for (const bool streamed : {false, true}) {
    SCOPED_TRACE(streamed ? "streamed" : "whole");
    stream = streamed;
    json body = json::parse(requestOf(Protocol::OpenAiResponses, kAsk, streamed));
    body["instructions"] = instructions;
    const auto answer = setup.send("/v1/responses", body);
    ASSERT_TRUE(answer);
    ASSERT_EQ(answer->result_int(), 200) << answer->body();
    // Confirms the daemon replaced the name in the instructions before forwarding them.
    ASSERT_NE(setup.lastSent()["instructions"], instructions);
    std::vector<json> objects;
    if (streamed) {
      for (const json& data : eventData(answer->body())) objects.push_back(data["response"]);
    } else {
      objects.push_back(json::parse(answer->body()));
    }
    // Streamed gives one response object per event (created and completed); whole gives the single
    // answer object.
    ASSERT_EQ(objects.size(), streamed ? 2u : 1u);
    for (const json& object : objects) EXPECT_EQ(object["instructions"], instructions);
  }
  EXPECT_EQ(setup.daemon.terminate(), 0);
}

}  // namespace velmorad_answer_fields_test
}  // namespace velmora
