// Against the real velmorad --protect --names and a fake OpenAI Responses
// provider on 127.0.0.1 that keeps its conversations itself: a request that
// names the response it continues goes on in that response's conversation
// (across a restart too), so the provider quoting an earlier turn reaches
// the user with the real values; and requests whose input is one string
// are conversations of their own.

#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "daemon/tests/tool_json_exchange.h"
#include "daemon/tests/velmorad_process.h"

namespace velmora {
namespace velmorad_responses_conversations_test {

using namespace velmora::daemon_test;
using namespace velmora::proxy_test;
using nlohmann::json;
using records_test::TempDir;
using tool_json_exchange::eventData;
using tool_json_exchange::sseEvent;

const std::string kQuote = "You said before: ";

// The text of the first user message of a Responses input, as a list or
// as one string.
std::string firstText(const json& input) {
  if (input.is_string()) return input;
  return input[0]["content"];
}

// Keeps the first text of the conversation each of its responses answered,
// and answers a request that continues one by quoting it; any other with "ok", or with what
// `answerText` is set to. Whole or streamed, as the request asks.
struct Provider {
  std::mutex mutex;
  std::map<std::string, std::string> asked;  // response id -> the text it answered
  int next = 0;
  std::string answerText = "ok";

  std::string answer(const Request& request) {
    const json body = json::parse(request.body());
    std::string text;
    std::string id;
    {
      const std::lock_guard lock(mutex);
      id = "resp_" + std::to_string(++next);
      if (const auto previous = body.find("previous_response_id"); previous != body.end()) {
        text = kQuote + asked[previous->get<std::string>()];
      } else {
        text = answerText;
      }
      // A response answers its conversation's first text.
      asked[id] = body.contains("previous_response_id") ? asked[body["previous_response_id"].get<std::string>()]
                                                        : firstText(body["input"]);
    }
    const json output = {{{"type", "message"},
                          {"id", "msg_" + id},
                          {"role", "assistant"},
                          {"content", {{{"type", "output_text"}, {"text", text}}}}}};
    json response = {{"id", id},           {"object", "response"}, {"status", "completed"},
                     {"model", "gpt-4o"},  {"output", output},
                     {"usage", {{"input_tokens", 9}, {"output_tokens", 9}, {"total_tokens", 18}}}};
    if (!body.value("stream", false)) return rawResponse(200, "application/json", response.dump());
    json created = response;
    created["status"] = "in_progress";
    created["output"] = json::array();
    std::string out = "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nTransfer-Encoding: chunked\r\n\r\n";
    int sequence = 0;
    const auto event = [&](const std::string& type, json data) {
      data["type"] = type;
      data["sequence_number"] = sequence++;
      out += chunk(sseEvent(type, data));
    };
    event("response.created", {{"response", created}});
    event("response.output_text.delta",
          {{"item_id", "msg_" + id}, {"output_index", 0}, {"content_index", 0}, {"delta", text}});
    event("response.output_text.done",
          {{"item_id", "msg_" + id}, {"output_index", 0}, {"content_index", 0}, {"text", text}});
    event("response.completed", {{"response", response}});
    return out + "0\r\n\r\n";
  }
};

// The answer's text as a client reads it: the joined deltas of a stream.
std::string answerText(const Response& answer, bool stream) {
  if (!stream) return json::parse(answer.body())["output"][0]["content"][0]["text"];
  std::string text;
  for (const json& data : eventData(answer.body())) {
    if (data["type"] == "response.output_text.delta") text += data["delta"].get<std::string>();
  }
  return text;
}

struct Relay {
  Relay() { start(); }
  void start() {
    daemon.emplace(dir, daemonArgs(dir, upstream.port(), {"--protect", "--names"}));
    running = readRunning(*daemon, dir, kProtectEnd);
  }
  void restart() {
    ASSERT_EQ(daemon->terminate(), 0);
    daemon.reset();
    start();
  }
  // The id of the response and its text as the client read them.
  std::pair<std::string, std::string> send(const json& body) {
    TestClient client(running.openai);
    client.send(makePost("/v1/responses", body.dump()));
    const auto answer = client.receive();
    if (!answer || answer->result_int() != 200) {
      ADD_FAILURE() << (answer ? answer->body() : std::string("no answer"));
      return {};
    }
    const bool stream = body.value("stream", false);
    const std::string id = stream ? eventData(answer->body()).front()["response"]["id"].get<std::string>()
                                  : json::parse(answer->body())["id"].get<std::string>();
    return {id, answerText(*answer, stream)};
  }

  TempDir dir;
  Provider provider;
  FakeUpstream upstream{answerEach([this](const Request& request) { return provider.answer(request); })};
  std::optional<Daemon> daemon;
  Running running;
};

TEST(VelmoradResponsesConversations, FollowUpNamingThePreviousResponseRestoresTheEarlierTurn) {
  struct Case {
    const char* name;
    bool stream;
    bool listInput;  // the follow-up's new input as a list of messages, else one string
    bool restart;    // the daemon restarts between the turns
  };
  const Case cases[] = {
      {"whole, list", false, true, false},     {"streamed, list", true, true, false},
      {"whole, string", false, false, false},  {"streamed, string", true, false, false},
      {"whole, list, restart", false, true, true}, {"streamed, string, restart", true, false, true},
  };
  Relay setup;
  ASSERT_NE(setup.running.openai, 0) << setup.running.banner;
  int turn = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A first message of its own, so that each case is a conversation of its own.
    const std::string first =
        "Write to hans.schmidt@example.com about invoice " + std::to_string(++turn) + ", says Hans Schmidt.";
    const auto [id, ok] = setup.send({{"model", "gpt-4o"},
                                      {"stream", c.stream},
                                      {"input", json::array({{{"role", "user"}, {"content", first}}})}});
    ASSERT_EQ(ok, "ok");
    if (c.restart) {
      setup.restart();
      ASSERT_NE(setup.running.openai, 0) << setup.running.banner;
    }
    const std::string next = "What did I ask before?";
    const json input = c.listInput ? json::array({{{"role", "user"}, {"content", next}}}) : json(next);
    const auto [laterId, quoted] =
        setup.send({{"model", "gpt-4o"}, {"stream", c.stream}, {"previous_response_id", id}, {"input", input}});
    EXPECT_EQ(quoted, kQuote + first);
    // The chain goes on from the follow-up too.
    const auto [lastId, again] = setup.send(
        {{"model", "gpt-4o"}, {"stream", c.stream}, {"previous_response_id", laterId}, {"input", "And before that?"}});
    EXPECT_EQ(again, kQuote + first);
  }
  EXPECT_EQ(setup.daemon->terminate(), 0);
}

// Two unrelated requests of one model, each with its input as one string:
// the second answer's mention of the first one's pseudonym is not the
// second conversation's to restore.
TEST(VelmoradResponsesConversations, UnrelatedStringInputsDoNotSharePairs) {
  Relay setup;
  ASSERT_NE(setup.running.openai, 0) << setup.running.banner;
  const std::string mail = "hans.schmidt@example.com";
  for (const bool stream : {false, true}) {
    SCOPED_TRACE(stream ? "streamed" : "whole");
    setup.provider.answerText = "ok";
    const std::string first = std::string("Write to ") + mail + (stream ? " soon." : " today.");
    setup.send({{"model", "gpt-4o"}, {"stream", stream}, {"input", first}});
    const std::string sent = json::parse(setup.upstream.requests().back().body())["input"];
    const std::string pseudonym = between(sent, "Write to ", stream ? " soon." : " today.");
    ASSERT_FALSE(pseudonym.empty()) << sent;
    ASSERT_NE(pseudonym, mail);

    setup.provider.answerText = "Someone wrote to " + pseudonym + ".";
    const auto [id, text] =
        setup.send({{"model", "gpt-4o"}, {"stream", stream}, {"input", "What is the capital of France?"}});
    EXPECT_EQ(text, "Someone wrote to " + pseudonym + ".");
    // The first request sent again is still its own conversation.
    setup.provider.answerText = "Noted for " + pseudonym + ".";
    const auto [againId, again] = setup.send({{"model", "gpt-4o"}, {"stream", stream}, {"input", first}});
    EXPECT_EQ(again, "Noted for " + mail + ".");
  }
  EXPECT_EQ(setup.daemon->terminate(), 0);
}

}  // namespace velmorad_responses_conversations_test
}  // namespace velmora
