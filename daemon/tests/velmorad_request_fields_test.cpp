// What a request carries besides its messages' text, against the real
// velmorad --protect --names and a fake provider on 127.0.0.1. A card or a
// phone number that stands as a JSON number in a tool call goes out as a
// number of its length, comes back as the value, whole and streamed, and
// the conversation goes on. What the provider reads or keeps beside the
// messages (who the user is, a Chat message's name, tool and schema texts,
// a response schema's choices, stop sequences) goes out with the messages'
// pseudonyms. A URL the provider fetches that holds a known value is
// refused in the protocol's own error shape.

#include <gtest/gtest.h>

#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "daemon/tests/request_fields_exchange.h"
#include "daemon/tests/tool_json_exchange.h"
#include "daemon/tests/velmorad_process.h"

namespace velmora {
namespace velmorad_request_fields_test {

using namespace velmora::daemon_test;
using namespace velmora::proxy_test;
using nlohmann::json;
using records_test::TempDir;
using namespace velmora::request_fields_exchange;
using tool_json_exchange::WireProtocol;

const std::string kCard = "4111111111111111";
const std::string kPhone = "4915123456789";  // the user's own value, of type PHONE
const std::string kArguments = R"({"card": 4111111111111111, "phone": 4915123456789, "amount": 12})";
const std::string kResult = R"({"status": "paid"})";
const std::string kAsk = "Bitte bezahl die Rechnung.";

// A daemon protecting with the name lists in front of a provider that
// answers as `answer` says; the user's phone number is one of their own
// values.
struct Relay {
  explicit Relay(std::function<std::string(const Request&)> answer)
      : upstream(answerEach(std::move(answer))),
        daemon(dir, daemonArgs(dir, upstream.port(), {"--protect", "--names"})),
        running(readRunning(daemon, dir, kProtectEnd)) {
    const json settings = {
        {"user_values", json::array({{{"id", "uv-1"}, {"value", kPhone}, {"label", "phone"}, {"type", "PHONE"}}})}};
    const auto saved = control(running, http::verb::put, "/v1/settings", settings.dump());
    if (!saved || saved->result_int() != 200) ADD_FAILURE() << (saved ? saved->body() : "no answer");
  }

  std::optional<Response> send(const std::string& target, const std::string& body) {
    TestClient client(target == "/v1/messages" ? running.anthropic : running.openai);
    client.send(makePost(target, body));
    return client.receive();
  }
  json lastSent() const { return json::parse(upstream.requests().back().body()); }

  TempDir dir;
  FakeUpstream upstream;
  Daemon daemon;
  Running running;
};

bool isAnthropic(const WireProtocol& protocol) { return protocol.name == std::string("anthropic"); }

// The user's ask, then each tool call with these arguments (JSON texts),
// each answered with kResult.
std::string conversation(const WireProtocol& protocol, const std::vector<std::string>& calls, bool stream) {
  if (isAnthropic(protocol)) {
    // A tool_use input is an object of the body itself, spelled as the
    // client spelled it.
    std::string body = R"({"model": "claude-sonnet-4-5", "max_tokens": 64, "stream": )" +
                       std::string(stream ? "true" : "false") + R"(, "messages": [)" +
                       json{{"role", "user"}, {"content", kAsk}}.dump();
    for (size_t k = 0; k < calls.size(); ++k) {
      const std::string id = "toolu_" + std::to_string(k);
      body += R"(, {"role": "assistant", "content": [{"type": "tool_use", "id": ")" + id +
              R"(", "name": "pay", "input": )" + calls[k] + "}]}, ";
      body += json{{"role", "user"},
                   {"content", json::array({{{"type", "tool_result"}, {"tool_use_id", id}, {"content", kResult}}})}}
                  .dump();
    }
    return body + "]}";
  }
  const bool chat = protocol.name == std::string("chat");
  json items = json::array({{{"role", "user"}, {"content", kAsk}}});
  for (size_t k = 0; k < calls.size(); ++k) {
    const std::string id = "call_" + std::to_string(k);
    if (chat) {
      items.push_back({{"role", "assistant"},
                       {"content", nullptr},
                       {"tool_calls",
                        {{{"id", id}, {"type", "function"}, {"function", {{"name", "pay"}, {"arguments", calls[k]}}}}}}});
      items.push_back({{"role", "tool"}, {"tool_call_id", id}, {"content", kResult}});
    } else {
      items.push_back({{"type", "function_call"}, {"call_id", id}, {"name", "pay"}, {"arguments", calls[k]}});
      items.push_back({{"type", "function_call_output"}, {"call_id", id}, {"output", kResult}});
    }
  }
  return json{{"model", "gpt-4o"}, {"stream", stream}, {chat ? "messages" : "input", items}}.dump();
}

// The arguments of the body's k-th tool call as the provider read them.
std::string sentCall(const WireProtocol& protocol, const json& body, size_t k) {
  if (isAnthropic(protocol)) return body["messages"][1 + 2 * k]["content"][0]["input"].dump();
  if (protocol.name == std::string("chat")) {
    return body["messages"][1 + 2 * k]["tool_calls"][0]["function"]["arguments"];
  }
  return body["input"][1 + 2 * k]["arguments"];
}

// A number that stands in for `original`: a number of as many digits,
// another one.
void expectStandIn(const json& value, const std::string& original) {
  ASSERT_TRUE(value.is_number_unsigned()) << value;
  const std::string digits = std::to_string(value.get<uint64_t>());
  EXPECT_EQ(digits.size(), original.size()) << digits;
  EXPECT_NE(digits, original);
}

// A card or a phone number that stands as a JSON number in a tool
// call's arguments (a JSON text in a string for OpenAI, an object of the
// body for Anthropic) leaves as a number of its length; the model's call
// with that number comes back as the value, whole and streamed; the next
// turn, which sends the first call again, goes out, the first call as it
// went before and the model's call as the model wrote it.
TEST(VelmoradRequestFields, CardsAndPhoneNumbersAsJsonNumbersLeaveAsNumbersAndComeBack) {
  const WireProtocol* protocol = nullptr;
  bool stream = false;
  std::string written;  // the arguments of the provider's last tool call
  Relay setup([&](const Request& request) {
    // The model calls the tool again with what it read.
    written = sentCall(*protocol, json::parse(request.body()), 0);
    return tool_json_exchange::toolCallAnswer(*protocol, written, stream);
  });
  ASSERT_NE(setup.running.anthropic, 0) << setup.running.banner;

  const WireProtocol protocols[] = {tool_json_exchange::anthropic(), tool_json_exchange::chat(),
                                    tool_json_exchange::responses()};
  for (const WireProtocol& p : protocols) {
    for (const bool streamed : {false, true}) {
      SCOPED_TRACE(std::string(p.name) + (streamed ? ", streamed" : ", whole"));
      protocol = &p;
      stream = streamed;
      const auto answer = setup.send(p.target, conversation(p, {kArguments}, streamed));
      ASSERT_TRUE(answer);
      ASSERT_EQ(answer->result_int(), 200) << answer->body();
      const std::string firstBody = setup.upstream.requests().back().body();
      EXPECT_EQ(firstBody.find(kCard), std::string::npos) << firstBody;
      EXPECT_EQ(firstBody.find(kPhone), std::string::npos) << firstBody;
      const std::string firstCall = sentCall(p, json::parse(firstBody), 0);
      const json sentArguments = json::parse(firstCall);
      expectStandIn(sentArguments["card"], kCard);
      expectStandIn(sentArguments["phone"], kPhone);
      EXPECT_EQ(sentArguments["amount"], 12);

      // Every place of the answer that carries the call's arguments.
      const std::vector<std::string> places = p.arguments(answer->body(), streamed);
      for (const std::string& got : places) {
        EXPECT_EQ(json::parse(got, nullptr, false), json::parse(kArguments)) << got;
      }
      ASSERT_FALSE(places.empty());

      const std::string model = written;
      const auto next = setup.send(p.target, conversation(p, {kArguments, places.front()}, streamed));
      ASSERT_TRUE(next);
      ASSERT_EQ(next->result_int(), 200) << next->body();
      const json nextBody = setup.lastSent();
      EXPECT_EQ(sentCall(p, nextBody, 0), firstCall);
      EXPECT_EQ(json::parse(sentCall(p, nextBody, 1)), json::parse(model));
      const std::string raw = setup.upstream.requests().back().body();
      EXPECT_EQ(raw.find(kCard), std::string::npos) << raw;
      EXPECT_EQ(raw.find(kPhone), std::string::npos) << raw;
    }
  }
  EXPECT_EQ(setup.daemon.terminate(), 0);
}

// The name and the mail of kWrite as the provider read them.
struct Seen {
  std::string name;
  std::string mail;
};

Seen seenIn(const std::string& text) {
  const size_t mailAt = text.find(", ") + 2;
  // Less the sentence's full stop.
  return {between(text, "Bitte schreib an ", ", "), text.substr(mailAt, text.size() - mailAt - 1)};
}

// `value` with the name, its given name alone and the mail as the provider
// was to read them, in every string.
json withPseudonyms(const json& value, const Seen& seen) {
  if (value.is_object() || value.is_array()) {
    json out = value;
    for (auto it = out.begin(); it != out.end(); ++it) *it = withPseudonyms(*it, seen);
    return out;
  }
  if (!value.is_string()) return value;
  std::string text = value;
  if (text == "Anna") return seen.name.substr(0, seen.name.find(' '));
  for (const auto& [from, to] : {std::pair{kName, seen.name}, std::pair{kMail, seen.mail}}) {
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
      text.replace(at, from.size(), to);
    }
  }
  return text;
}

// Every field that names the person goes out with the pseudonyms
// the message went out with, everything else of the body as it came; the
// schema's choice the model answers with and the stop sequence that ended
// the answer come back as the client wrote them, whole and streamed; the
// turn is no unprotected one.
TEST(VelmoradRequestFields, FieldsTheProviderReadsGoOutWithTheMessagesPseudonyms) {
  const FieldProtocol* protocol = nullptr;
  bool stream = false;
  Relay setup([&](const Request& request) {
    const json sent = json::parse(request.body());
    const std::string stop = sent.contains("stop_sequences") ? sent["stop_sequences"][0].get<std::string>() : "";
    return protocol->answer(protocol->reply(sent), stop, stream);
  });
  ASSERT_NE(setup.running.anthropic, 0) << setup.running.banner;

  for (const FieldProtocol& p : fieldProtocols()) {
    for (const bool streamed : {false, true}) {
      SCOPED_TRACE(std::string(p.name) + (streamed ? ", streamed" : ", whole"));
      protocol = &p;
      stream = streamed;
      json request = p.request;
      request["stream"] = streamed;
      const auto answer = setup.send(p.target, request.dump());
      ASSERT_TRUE(answer);
      ASSERT_EQ(answer->result_int(), 200) << answer->body();

      const json sent = setup.lastSent();
      const std::string message =
          sent[p.name == std::string("responses") ? "input" : "messages"][0]["content"].get<std::string>();
      const Seen seen = seenIn(message);
      ASSERT_NE(seen.name, kName) << message;
      ASSERT_NE(seen.mail, kMail) << message;
      for (const char* field : p.fields) {
        SCOPED_TRACE(field);
        const json::json_pointer pointer(field);
        EXPECT_EQ(sent.at(pointer), withPseudonyms(request.at(pointer), seen));
      }
      EXPECT_EQ(sent, withPseudonyms(request, seen));
      EXPECT_EQ(setup.upstream.requests().back().body().find("Anna"), std::string::npos);

      const auto [text, stop] = p.read(answer->body(), streamed);
      EXPECT_EQ(text, p.reply(request));
      if (p.name == std::string("anthropic")) {
        EXPECT_EQ(stop, kName);
      }
    }
  }
  const json turns = controlJson(setup.running, "/v1/turns");
  ASSERT_EQ(turns["turns"].size(), 6u) << turns.dump();
  for (const json& turn : turns["turns"]) EXPECT_EQ(turn["unprotected"], false) << turn.dump();
  EXPECT_EQ(setup.daemon.terminate(), 0);
}

// A URL the provider fetches cannot be rewritten: one that holds a value
// the request protects is refused with an error in the protocol's shape,
// and nothing goes upstream; one without goes out as it is.
TEST(VelmoradRequestFields, FetchedUrlHoldingAKnownValueIsRefusedInTheProtocolsShape) {
  Relay setup([](const Request& request) {
    const json body = json::parse(request.body());
    const bool anthropic = body.contains("max_tokens");
    return rawResponse(200, "application/json",
                       anthropic ? json{{"id", "msg_1"},
                                        {"type", "message"},
                                        {"role", "assistant"},
                                        {"content", {{{"type", "text"}, {"text", "ok"}}}},
                                        {"usage", {{"input_tokens", 1}, {"output_tokens", 1}}}}
                                       .dump()
                                 : json{{"id", "x"}, {"object", "chat.completion"}, {"choices", json::array()}}.dump());
  });
  ASSERT_NE(setup.running.anthropic, 0) << setup.running.banner;

  struct Case {
    const char* protocol;
    const char* target;
    std::string url;
    bool refused;
  };
  const std::string clean = "https://images.example.net/letter.png";
  const std::string named = "https://images.example.net/letter.png?for=anna.schmidt%40example.org";
  const Case cases[] = {
      {"anthropic", "/v1/messages", named, true},
      {"chat", "/v1/chat/completions", named, true},
      {"responses", "/v1/responses", named, true},
      {"chat", "/v1/chat/completions", "https://images.example.net/" + kMail + "/letter.png", true},
      {"anthropic", "/v1/messages", clean, false},
      {"chat", "/v1/chat/completions", clean, false},
      {"responses", "/v1/responses", clean, false},
  };
  for (const Case& c : cases) {
    for (const bool streamed : {false, true}) {
      SCOPED_TRACE(std::string(c.protocol) + " " + c.url + (streamed ? ", streamed" : ", whole"));
      const size_t before = setup.upstream.requests().size();
      const auto answer = setup.send(c.target, withImage(c.protocol, kWrite, c.url, streamed));
      ASSERT_TRUE(answer);
      if (!c.refused) {
        EXPECT_EQ(answer->result_int(), 200) << answer->body();
        ASSERT_EQ(setup.upstream.requests().size(), before + 1);
        EXPECT_NE(setup.upstream.requests().back().body().find(c.url), std::string::npos);
        EXPECT_EQ(setup.upstream.requests().back().body().find(kMail), std::string::npos);
        continue;
      }
      ASSERT_EQ(answer->result_int(), 400) << answer->body();
      EXPECT_EQ(setup.upstream.requests().size(), before);
      const json error = json::parse(answer->body(), nullptr, false);
      ASSERT_TRUE(error.is_object() && error.contains("error")) << answer->body();
      std::string message;
      if (std::string(c.protocol) == "anthropic") {
        EXPECT_EQ(error["type"], "error") << answer->body();
        EXPECT_EQ(error["error"]["type"], "invalid_request_error") << answer->body();
        message = error["error"].value("message", "");
      } else {
        EXPECT_EQ(error["error"]["type"], "invalid_request_error") << answer->body();
        EXPECT_EQ(error["error"]["code"], "velmora_blocked") << answer->body();
        message = error["error"].value("message", "");
      }
      EXPECT_NE(message.find("image or file URL"), std::string::npos) << message;
      EXPECT_EQ(message.find(kMail), std::string::npos) << message;
    }
  }
  EXPECT_EQ(setup.daemon.terminate(), 0);
}

// A URL that went out before the value in it was known goes on as it went:
// the provider has fetched it, and the conversation is not stopped for it.
TEST(VelmoradRequestFields, FetchedUrlSentBeforeTheValueWasKnownGoesOn) {
  Relay setup([](const Request&) {
    return rawResponse(200, "application/json",
                       json{{"id", "x"}, {"object", "chat.completion"}, {"choices", json::array()}}.dump());
  });
  ASSERT_NE(setup.running.openai, 0) << setup.running.banner;
  const std::string url = "https://images.example.net/letter.png?for=anna.schmidt%40example.org";
  json messages = json::parse(withImage("chat", "Schau dir das an.", url, false))["messages"];
  const auto first = setup.send("/v1/chat/completions", json{{"model", "gpt-4o"}, {"messages", messages}}.dump());
  ASSERT_TRUE(first);
  ASSERT_EQ(first->result_int(), 200) << first->body();

  messages.push_back({{"role", "assistant"}, {"content", "Ein Brief."}});
  messages.push_back({{"role", "user"}, {"content", kWrite}});
  const auto next = setup.send("/v1/chat/completions", json{{"model", "gpt-4o"}, {"messages", messages}}.dump());
  ASSERT_TRUE(next);
  ASSERT_EQ(next->result_int(), 200) << next->body();
  const json sent = setup.lastSent();
  EXPECT_EQ(sent["messages"][0]["content"][1]["image_url"]["url"], url);
  EXPECT_EQ(sent["messages"][2]["content"].get<std::string>().find(kMail), std::string::npos);

  // The same URL in a new message is refused.
  messages.push_back({{"role", "assistant"}, {"content", "Gern."}});
  messages.push_back(json::parse(withImage("chat", "Und das?", url, false))["messages"][0]);
  const auto again = setup.send("/v1/chat/completions", json{{"model", "gpt-4o"}, {"messages", messages}}.dump());
  ASSERT_TRUE(again);
  EXPECT_EQ(again->result_int(), 400) << again->body();
  EXPECT_EQ(setup.daemon.terminate(), 0);
}

}  // namespace velmorad_request_fields_test
}  // namespace velmora
