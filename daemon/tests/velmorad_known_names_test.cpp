// The real velmorad in protect mode with values a conversation already
// knows: values that overlap, words of a name standing alone, a name in
// other writings, and a request that is refused in the middle of a
// conversation. The detection engine is a stub on 127.0.0.1 that finds
// exactly what each test tells it to.

#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "daemon/tests/velmorad_process.h"
#include "records/sqlite_handle.h"

namespace velmora {
namespace velmorad_known_names_test {

using namespace velmora::daemon_test;
using namespace velmora::proxy_test;
using nlohmann::json;
using records_test::TempDir;

// A detection engine that, asked about a text it was told about, reports
// each of the names given for it as PERSON at its first occurrence, with
// offsets, as a named-entity model does; any other text holds nothing.
class StubEngine {
 public:
  void finds(const std::string& text, std::vector<std::string> names) {
    std::lock_guard<std::mutex> lock(mutex_);
    names_[text] = std::move(names);
  }
  uint16_t port() const { return server_.port(); }

 private:
  std::string answer(const Request& request) {
    if (request.method() == http::verb::get) {
      return rawResponse(200, "application/json", R"({"status":"ok","precision":"int8"})");
    }
    const std::string text = json::parse(request.body())["text"].get<std::string>();
    json found = json::array();
    std::lock_guard<std::mutex> lock(mutex_);
    if (const auto it = names_.find(text); it != names_.end()) {
      for (const std::string& name : it->second) {
        const size_t at = text.find(name);
        if (at == std::string::npos) continue;
        // The texts here are ASCII, so bytes count as code points.
        found.push_back({{"type", "PERSON"},
                         {"text", name},
                         {"startIndex", at},
                         {"endIndex", at + name.size()},
                         {"confidence", 0.95}});
      }
    }
    return rawResponse(200, "application/json", json{{"results", json::array({{{"entities", found}}})}}.dump());
  }

  mutable std::mutex mutex_;
  std::map<std::string, std::vector<std::string>> names_;
  // Last: its thread calls answer until it is gone.
  FakeUpstream server_{answerEach([this](const Request& request) { return answer(request); })};
};

std::string messageAnswer(const std::string& text) {
  const json answer = {{"id", "msg_1"},
                       {"type", "message"},
                       {"role", "assistant"},
                       {"model", "claude-sonnet-4-5"},
                       {"content", json::array({{{"type", "text"}, {"text", text}}})},
                       {"stop_reason", "end_turn"},
                       {"usage", {{"input_tokens", 12}, {"output_tokens", 7}}}};
  return rawResponse(200, "application/json", answer.dump());
}

// The last user message's text as the provider received it.
std::string lastUserText(const Request& request) {
  const json body = json::parse(request.body());
  const json& content = body["messages"].back()["content"];
  return content.is_string() ? content.get<std::string>() : content[0]["text"].get<std::string>();
}

// A provider that answers with the last user message as it received it,
// whole or as an event stream in pieces of up to 7 bytes, so that pseudonyms
// reach the client split across events.
std::string echoAnswer(const Request& request) {
  const std::string text = lastUserText(request);
  if (!json::parse(request.body()).value("stream", false)) return messageAnswer(text);
  std::string out = "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nTransfer-Encoding: chunked\r\n\r\n";
  for (const std::string& event : anthropicEvents(textPieces(text, 7))) out += chunk(event);
  return out + "0\r\n\r\n";
}

enum class Detection { StubEngine, Names };

// A protect-mode daemon in front of `provider` that detects with the stub
// engine, or with the name lists on the device.
struct ProtectingDaemon {
  explicit ProtectingDaemon(std::function<std::string(const Request&)> provider,
                            Detection detection = Detection::StubEngine)
      : upstream(answerEach(std::move(provider))), daemon(dir, argsFor(detection)) {
    running = readRunning(daemon, dir,
                          detection == Detection::Names ? kProtectEnd : "Endpoint healthy: precision=int8\n");
  }
  std::vector<std::string> argsFor(Detection detection) {
    if (detection == Detection::Names) return daemonArgs(dir, upstream.port(), {"--protect", "--names"});
    return daemonArgs(dir, upstream.port(),
                      {"--protect", "--model-endpoint", "http://127.0.0.1:" + std::to_string(engine.port())});
  }

  TempDir dir;
  StubEngine engine;
  FakeUpstream upstream;
  Daemon daemon;
  Running running;
};

// Messages alternating user and assistant, with a system text when one is
// given.
std::string conversationBody(const std::vector<std::string>& texts, const std::string& system = "") {
  json messages = json::array();
  for (size_t k = 0; k < texts.size(); ++k) {
    messages.push_back({{"role", k % 2 == 0 ? "user" : "assistant"}, {"content", texts[k]}});
  }
  json body = {{"model", "claude-sonnet-4-5"}, {"max_tokens", 64}, {"messages", messages}};
  if (!system.empty()) body["system"] = system;
  return body.dump();
}

std::optional<Response> sendMessages(const Running& running, const std::string& body) {
  TestClient client(running.anthropic);
  client.send(makePost("/v1/messages", body));
  return client.receive();
}

// Every string value of a request body as the provider read it.
std::string sentStrings(const Request& request) {
  std::string all;
  const json body = json::parse(request.body());
  if (body.contains("system")) all += body["system"].get<std::string>() + "\n";
  for (const json& message : body["messages"]) {
    const json& content = message["content"];
    if (content.is_string()) {
      all += content.get<std::string>() + "\n";
    } else {
      for (const json& block : content) all += block.value("text", "") + "\n";
    }
  }
  return all;
}

// Where known values overlap in a text, the provider gets one pseudonym for
// their union: no part of either value goes out, whether the values were
// found in the same text, in two texts of one request or in two turns, and
// the answer comes back as the user wrote it.
TEST(VelmoradKnownNames, OverlappingKnownValuesLeaveAsOne) {
  ProtectingDaemon setup(echoAnswer);
  ASSERT_NE(setup.running.anthropic, 0) << setup.running.banner;
  StubEngine& engine = setup.engine;
  struct Case {
    const char* name;
    std::string system;
    std::vector<std::string> turns;  // each turn's request carries the texts up to it
  };
  const std::vector<Case> cases = {
      {"one request", "Her name is Ada Lovelace.", {"Her full name: Ada Lovelace-Byron."}},
      {"two turns", "", {"Her name is Ada Lovelace.", "Noted.", "Her full name: Ada Lovelace-Byron."}},
      {"one text", "", {"Ada Lovelace, Ada Lovelace-Byron und Lovelace."}},
  };
  engine.finds("Her name is Ada Lovelace.", {"Ada Lovelace"});
  engine.finds("Her full name: Ada Lovelace-Byron.", {"Lovelace-Byron"});
  engine.finds("Ada Lovelace, Ada Lovelace-Byron und Lovelace.", {"Ada Lovelace", "Lovelace-Byron"});

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (size_t upTo = 1; upTo <= c.turns.size(); upTo += 2) {
      const std::vector<std::string> texts(c.turns.begin(), c.turns.begin() + static_cast<std::ptrdiff_t>(upTo));
      const auto answer = sendMessages(setup.running, conversationBody(texts, c.system));
      ASSERT_TRUE(answer);
      ASSERT_EQ(answer->result_int(), 200) << answer->body();
      EXPECT_EQ(messageText(answer->body()), texts.back());
      const std::string sent = sentStrings(setup.upstream.requests().back());
      for (const char* word : {"Ada", "Lovelace", "Byron"}) EXPECT_EQ(sent.find(word), std::string::npos) << sent;
    }
  }
  EXPECT_EQ(setup.daemon.terminate(), 0);
}

// The answer names the person by the surname's pseudonym, which the user
// reads as the real surname. When a later message brings a real person of
// that very name, the earlier answer must not be sent with that name in it:
// the request goes out, with neither person in clear.
TEST(VelmoradKnownNames, AnswerWordThatLaterBecomesAValueDoesNotBlockTheConversation) {
  // The provider answers with the last word of the user's message.
  ProtectingDaemon setup([](const Request& request) {
    std::string text = lastUserText(request);
    if (!text.empty() && text.back() == '.') text.pop_back();
    return messageAnswer(text.substr(text.rfind(' ') + 1));
  });
  ASSERT_NE(setup.running.anthropic, 0) << setup.running.banner;
  const std::string first = "Erzaehl von Ada Lovelace.";
  setup.engine.finds(first, {"Ada Lovelace"});

  const auto turn1 = sendMessages(setup.running, conversationBody({first}));
  ASSERT_TRUE(turn1);
  ASSERT_EQ(turn1->result_int(), 200) << turn1->body();
  EXPECT_EQ(messageText(turn1->body()), "Lovelace");
  const std::string pseudonym = lastUserText(setup.upstream.requests().back());
  const std::string surname = pseudonym.substr(pseudonym.rfind(' ') + 1, pseudonym.size() - pseudonym.rfind(' ') - 2);
  ASSERT_FALSE(surname.empty());
  ASSERT_NE(surname, "Lovelace");

  const std::string neighbour = "Mein Nachbar heisst " + surname + ".";
  setup.engine.finds(neighbour, {surname});
  for (int again = 0; again < 2; ++again) {
    SCOPED_TRACE(again);
    const auto turn2 = sendMessages(setup.running, conversationBody({first, "Lovelace", neighbour}));
    ASSERT_TRUE(turn2);
    ASSERT_EQ(turn2->result_int(), 200) << turn2->body();
    EXPECT_EQ(messageText(turn2->body()), surname);
    const json messages = json::parse(setup.upstream.requests().back().body())["messages"];
    const std::string answerSent = messages[1]["content"];
    const std::string neighbourSent = messages[2]["content"];
    EXPECT_EQ(answerSent.find("Lovelace"), std::string::npos) << answerSent;
    EXPECT_EQ(answerSent.find(surname), std::string::npos) << answerSent;
    EXPECT_EQ(neighbourSent.find(surname), std::string::npos) << neighbourSent;
  }
  EXPECT_EQ(setup.daemon.terminate(), 0);
}

int64_t storedPairs(const std::string& path) {
  sqlite3* raw = nullptr;
  sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READONLY, nullptr);
  const SqliteConnection db(raw);
  const SqliteStatement count = prepareStatement(db.get(), "SELECT COUNT(*) FROM vault_entries");
  if (!count || sqlite3_step(count.get()) != SQLITE_ROW) return -1;
  return sqlite3_column_int64(count.get(), 0);
}

// A request refused after it found a new value leaves the conversation as
// it was: the next request goes out, and the value's pair, which never left
// the machine, is neither kept nor saved.
TEST(VelmoradKnownNames, RefusedRequestLeavesNoPairBehind) {
  ProtectingDaemon setup(echoAnswer);
  ASSERT_NE(setup.running.anthropic, 0) << setup.running.banner;
  const std::string first = "Erzaehl von Ada Lovelace.";
  const std::string grace = "Sie heisst \"Grace Hopper\".";
  setup.engine.finds(first, {"Ada Lovelace"});
  // An engine's find may take in a quote; replaced inside a tool's JSON
  // arguments, it would break them, so they would have to go out as they
  // are, and the request is refused.
  setup.engine.finds(grace, {"Hopper\""});
  const std::string vault = setup.dir.path("state/vault.sqlite");

  const auto turn1 = sendMessages(setup.running, conversationBody({first}));
  ASSERT_TRUE(turn1);
  ASSERT_EQ(turn1->result_int(), 200) << turn1->body();
  ASSERT_EQ(storedPairs(vault), 1);

  json refused = json::parse(conversationBody({first, "Gern.", grace}));
  refused["messages"][2]["content"] =
      json::array({{{"type", "text"}, {"text", grace}, {"arguments", R"({"name":"Grace Hopper"})"}}});
  const auto turn2 = sendMessages(setup.running, refused.dump());
  ASSERT_TRUE(turn2);
  EXPECT_EQ(turn2->result_int(), 400) << turn2->body();
  EXPECT_NE(turn2->body().find("egress guard"), std::string::npos) << turn2->body();

  const auto clean = sendMessages(setup.running, conversationBody({first, "Gern.", "Egal, weiter."}));
  ASSERT_TRUE(clean);
  ASSERT_EQ(clean->result_int(), 200) << clean->body();
  EXPECT_EQ(messageText(clean->body()), "Egal, weiter.");
  EXPECT_EQ(setup.upstream.requests().size(), 2u);
  EXPECT_EQ(storedPairs(vault), 1);
  EXPECT_EQ(setup.daemon.terminate(), 0);
}

// Only a person's name stands for its words alone: a word of a place or of
// the user's own values, met elsewhere as an ordinary word, goes out as it
// is, while the surname of a person found in full is replaced on its own.
TEST(VelmoradKnownNames, LoneWordsAreReplacedForPeopleOnly) {
  ProtectingDaemon setup(echoAnswer, Detection::Names);
  ASSERT_NE(setup.running.anthropic, 0) << setup.running.banner;
  const json settings = {
      {"user_values", json::array({{{"id", "uv-1"}, {"value", "Deutsche Bank AG"}, {"label", "bank"}},
                                   {{"id", "uv-2"}, {"value", "Before Value"}, {"label", "project"}}})}};
  const auto saved = control(setup.running, http::verb::put, "/v1/settings", settings.dump());
  ASSERT_TRUE(saved);
  ASSERT_EQ(saved->result_int(), 200) << saved->body();

  struct Case {
    std::string text;
    std::string gone;  // the value found
    std::string kept;  // words of it used otherwise, which must reach the provider
  };
  const std::vector<Case> cases = {
      {"Wir wohnen in Bad Homburg. Das Bad ist neu.", "Homburg", "Das Bad ist neu."},
      {"Flug nach Los Angeles. Los geht's!", "Angeles", "Los geht's!"},
      {"Wir fliegen nach New York. New ideas come there.", "York", "New ideas come there."},
      {"Pay Deutsche Bank AG, not my Bank and Deutsche friends.", "Deutsche Bank AG", "my Bank and Deutsche friends"},
      {"Before Value is ours. Before we start, read it.", "Before Value", "Before we start, read it."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const auto answer = sendMessages(setup.running, conversationBody({c.text}));
    ASSERT_TRUE(answer);
    ASSERT_EQ(answer->result_int(), 200) << answer->body();
    EXPECT_EQ(messageText(answer->body()), c.text);
    const std::string sent = lastUserText(setup.upstream.requests().back());
    EXPECT_EQ(sent.find(c.gone), std::string::npos) << sent;
    EXPECT_NE(sent.find(c.kept), std::string::npos) << sent;
  }

  const std::string person = "Hans Schmidt kommt morgen. Schmidt bringt Kuchen.";
  const auto answer = sendMessages(setup.running, conversationBody({person}));
  ASSERT_TRUE(answer);
  ASSERT_EQ(answer->result_int(), 200) << answer->body();
  EXPECT_EQ(messageText(answer->body()), person);
  const std::string sent = lastUserText(setup.upstream.requests().back());
  EXPECT_EQ(sent.find("Schmidt"), std::string::npos) << sent;
  EXPECT_NE(sent.find(" bringt Kuchen."), std::string::npos) << sent;
  EXPECT_EQ(setup.daemon.terminate(), 0);
}

// Latin-1 letters (what the names' languages here write) in capitals and in
// small letters.
std::string changeCase(std::string_view text, bool upper) {
  std::string out(text);
  for (size_t k = 0; k < out.size(); ++k) {
    auto& c = reinterpret_cast<unsigned char&>(out[k]);
    if (c < 0x80) {
      if (upper && c >= 'a' && c <= 'z') c = static_cast<unsigned char>(c - 32);
      if (!upper && c >= 'A' && c <= 'Z') c = static_cast<unsigned char>(c + 32);
    } else if (k > 0 && static_cast<unsigned char>(out[k - 1]) == 0xC3 && c != 0x97 && c != 0xB7 && c != 0x9F) {
      if (upper && c >= 0xA0 && c <= 0xBE) c = static_cast<unsigned char>(c - 0x20);
      if (!upper && c >= 0x80 && c <= 0x9E) c = static_cast<unsigned char>(c + 0x20);
    }
  }
  return out;
}

// After "Hans Schmidt" is found, the name in capitals, in small letters and
// with a genitive or possessive ending is replaced too, each in its own
// writing, and the answer gives every one back as the user wrote it.
TEST(VelmoradKnownNames, KnownNameIsReplacedInEveryWritingAndRestoredAlike) {
  ProtectingDaemon setup(echoAnswer);
  ASSERT_NE(setup.running.anthropic, 0) << setup.running.banner;
  const std::string first = "Hans Schmidt kommt morgen.";
  setup.engine.finds(first, {"Hans Schmidt"});
  const auto turn1 = sendMessages(setup.running, conversationBody({first}));
  ASSERT_TRUE(turn1);
  ASSERT_EQ(turn1->result_int(), 200) << turn1->body();
  const std::string sent1 = lastUserText(setup.upstream.requests().back());
  const std::string pseudonym = sent1.substr(0, sent1.find(" kommt morgen."));
  const size_t space = pseudonym.find(' ');
  ASSERT_NE(space, std::string::npos) << pseudonym;
  const std::string given = pseudonym.substr(0, space);
  const std::string surname = pseudonym.substr(space + 1);

  const std::string variants =
      "SCHMIDT, schmidt, HANS SCHMIDT, hans schmidt, Schmidts Haus, Schmidt's Auto, HANS kommt.";
  for (const bool stream : {false, true}) {
    SCOPED_TRACE(stream);
    json body = json::parse(conversationBody({first, "Gut.", variants}));
    if (stream) body["stream"] = true;
    const auto answer = sendMessages(setup.running, body.dump());
    ASSERT_TRUE(answer);
    ASSERT_EQ(answer->result_int(), 200) << answer->body();
    EXPECT_EQ(stream ? assembledText(answer->body()) : messageText(answer->body()), variants);
    const std::string sent = lastUserText(setup.upstream.requests().back());
    EXPECT_EQ(sent, changeCase(surname, true) + ", " + changeCase(surname, false) + ", " +
                        changeCase(pseudonym, true) + ", " + changeCase(pseudonym, false) + ", " + surname +
                        "s Haus, " + surname + "'s Auto, " + changeCase(given, true) + " kommt.");
  }
  EXPECT_EQ(setup.daemon.terminate(), 0);
}

}  // namespace velmorad_known_names_test
}  // namespace velmora
