// The real velmorad with the name lists on the device (--protect --names):
// every message a client sends again goes out byte for byte as it went the
// first time, across restarts too, though values in it are met or named in
// full only later; a person's pseudonym never changes once it went out.

#include <gtest/gtest.h>

#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "daemon/tests/names_daemon.h"
#include "detect/letter_case.h"

namespace velmora {
namespace velmorad_unchanged_history_test {

using namespace velmora::daemon_test;

// A lone surname that left in clear stays as it left when its full name
// arrives later (and so does a hyphenated name's part met first alone); the
// full names are protected from their turn on, and every answer, whole and
// streamed, gives its turn back as written. An answer goes back as the
// client holds it, rewritten with the pairs known when it first comes back:
// a turn between lets the echo of a lone word go back before its full name
// arrives.
TEST(VelmoradUnchangedHistory, EarlierMessagesGoOutAsTheyWentWhateverLaterTurnsName) {
  NamesDaemon setup;
  ASSERT_NE(setup.running.anthropic, 0) << setup.running.banner;
  const std::vector<std::string> first =
      playConversation(setup,
                       {
                           "Müller meldet sich morgen.",
                           "Gut.",
                           "Karl-Heinz Müller ruft an.",
                           "",  // the daemon restarts here
                           "Weber kommt später.",
                           "Gut.",
                           "Anna Schmidt-Weber bringt die Akten.",
                           "Schmidt fragt nach dem Termin.",
                           "Herr Wagner ist krank.",
                           "Petra Wagner vertritt ihn.",
                           "",  // and here
                           "Müller und Wagner treffen sich.",
                           "Bitte Karl-Heinz Müller anrufen.",
                           "Danke, Anna. Grüße an Petra.",
                       },
                       {"Karl-Heinz", "Anna", "Petra", "Schmidt-Weber"}, true);
  EXPECT_EQ(first.size(), 24u);
  EXPECT_EQ(setup.daemon->terminate(), 0);
}

// A part of a known hyphenated surname alone is written with the matching
// part of the person's pseudonym, in every writing, and comes back as
// written.
TEST(VelmoradUnchangedHistory, APartOfAHyphenatedSurnameTakesThePartOfThePseudonym) {
  NamesDaemon setup;
  ASSERT_NE(setup.running.anthropic, 0) << setup.running.banner;
  const std::vector<std::string> first = playConversation(setup,
                                                          {
                                                              "Anna Schmidt-Weber bringt die Akten.",
                                                              "Weber kommt später, Frau Schmidt auch.",
                                                              "",  // the daemon restarts here
                                                              "WEBER und Frau Schmidt-Weber?",
                                                          },
                                                          {"Anna", "Schmidt", "Weber", "WEBER"}, true);
  ASSERT_EQ(first.size(), 6u);
  std::smatch m;
  ASSERT_TRUE(std::regex_match(first[0], m, std::regex("(\\S+) (\\S+)-(\\S+) bringt die Akten\\."))) << first[0];
  const std::string schmidt = m[2], weber = m[3];
  EXPECT_EQ(first[2], weber + " kommt später, Frau " + schmidt + " auch.");
  EXPECT_EQ(first[4], upperCase(weber) + " und Frau " + schmidt + "-" + weber + "?");
  EXPECT_EQ(setup.daemon->terminate(), 0);
}

// A person in capitals with SS for ß and as written with ß in the same
// message is one person, and each writing comes back as the user wrote it.
TEST(VelmoradUnchangedHistory, CapitalsWithSsAndTheNameWithSharpSInOneMessageAreOnePerson) {
  const std::vector<std::string> texts = {
      "JÜRGEN WEISS schreibt, Jürgen Weiß antwortet.",
      "Jürgen Weiß schreibt, JÜRGEN WEISS antwortet.",
  };
  for (const std::string& text : texts) {
    SCOPED_TRACE(text);
    NamesDaemon setup;
    ASSERT_NE(setup.running.anthropic, 0) << setup.running.banner;
    const std::vector<std::string> first =
        playConversation(setup, {text}, {"Jürgen", "JÜRGEN", "Weiß", "WEISS"}, true);
    ASSERT_EQ(first.size(), 2u);
    std::smatch m;
    ASSERT_TRUE(std::regex_match(first[0], m, std::regex("(\\S+) (\\S+) schreibt, (\\S+) (\\S+) antwortet\\.")))
        << first[0];
    EXPECT_EQ(upperCase(m[1].str()), upperCase(m[3].str())) << first[0];
    EXPECT_EQ(upperCase(m[2].str()), upperCase(m[4].str())) << first[0];
    EXPECT_EQ(setup.daemon->terminate(), 0);
  }
}

// A turn that adds no pair keeps how its message went out over a clean
// stop too: once the surname's pseudonym is named as a person of its own,
// a fresh rewrite would give the lone surname a pair of its own, yet the
// message goes out as it went.
TEST(VelmoradUnchangedHistory, AMessageThatAddedNoPairGoesOutAsItWentAfterAStop) {
  NamesDaemon setup;
  ASSERT_NE(setup.running.anthropic, 0) << setup.running.banner;
  std::vector<std::string> texts = {"Anna Schmidt ruft an."};
  EXPECT_EQ(setup.send(texts), texts.back());
  std::smatch m;
  const std::string firstSent = setup.sentMessages().back();
  ASSERT_TRUE(std::regex_match(firstSent, m, std::regex("(\\S+) (\\S+) ruft an\\."))) << firstSent;
  const std::string schmidt = m[2];
  texts.insert(texts.end(), {texts.back(), "Schmidt kommt morgen."});
  EXPECT_EQ(setup.send(texts), texts.back());
  const std::string secondSent = setup.sentMessages().back();
  EXPECT_EQ(secondSent, schmidt + " kommt morgen.");
  setup.restart();
  ASSERT_NE(setup.running.anthropic, 0) << setup.running.banner;
  texts.insert(texts.end(), {texts.back(), "Frau " + schmidt + " ist neu."});
  EXPECT_EQ(setup.send(texts), texts.back());
  const std::vector<std::string> sent = setup.sentMessages();
  ASSERT_EQ(sent.size(), 5u);
  EXPECT_EQ(sent[0], firstSent);
  EXPECT_EQ(sent[2], secondSent);
  EXPECT_FALSE(holdsWord(sent[4], schmidt)) << sent[4];
  EXPECT_EQ(setup.daemon->terminate(), 0);
}

// A request shape of a protocol: its path, its body for the system prompt
// and the messages, and the texts the provider read, the system prompt first.
struct Shape {
  std::string name;
  std::string path;
  bool openai = false;
  std::function<json(const std::string& system, const std::vector<std::string>& texts)> body;
  std::function<std::vector<std::string>(const json& body)> texts;
};

json roles(const std::vector<std::string>& texts) {
  json messages = json::array();
  for (size_t k = 0; k < texts.size(); ++k) {
    messages.push_back({{"role", k % 2 == 0 ? "user" : "assistant"}, {"content", texts[k]}});
  }
  return messages;
}

std::vector<std::string> contents(const json& system, const json& messages) {
  std::vector<std::string> out{system.get<std::string>()};
  for (const json& m : messages) out.push_back(m["content"]);
  return out;
}

std::vector<Shape> shapes() {
  return {
      {"anthropic messages", "/v1/messages", false,
       [](const std::string& system, const std::vector<std::string>& texts) {
         return json{{"model", "claude-sonnet-4-5"}, {"max_tokens", 64}, {"system", system}, {"messages", roles(texts)}};
       },
       [](const json& body) { return contents(body["system"], body["messages"]); }},
      {"openai chat", "/v1/chat/completions", true,
       [](const std::string& system, const std::vector<std::string>& texts) {
         json messages = roles(texts);
         messages.insert(messages.begin(), json::object({{"role", "system"}, {"content", system}}));
         return json{{"model", "gpt-4.1"}, {"messages", messages}};
       },
       [](const json& body) {
         json rest = body["messages"];
         rest.erase(rest.begin());
         return contents(body["messages"][0]["content"], rest);
       }},
      {"openai responses", "/v1/responses", true,
       [](const std::string& system, const std::vector<std::string>& texts) {
         return json{{"model", "gpt-4.1"}, {"instructions", system}, {"input", roles(texts)}};
       },
       [](const json& body) { return contents(body["instructions"], body["input"]); }},
  };
}

// The system prompt and every message go out as they went first in each
// protocol, though a later turn names in full a person they hold a word of
// (a coding agent's system prompt read the same every turn keeps the
// provider's prompt cache); the turn that names the person goes out
// protected. The provider's answer is not read.
TEST(VelmoradUnchangedHistory, SystemPromptAndMessagesGoOutAsTheyWentInEveryProtocol) {
  const std::string system = "Du planst die Termine von Müller und Weber.";
  const std::vector<std::string> turns = {"Hallo.", "Karl-Heinz Müller ruft an.", "", "Und Weber?",
                                          "Anna Schmidt-Weber kommt.", "Danke."};
  for (const Shape& shape : shapes()) {
    SCOPED_TRACE(shape.name);
    TempDir dir;
    FakeUpstream upstream{answerEach([](const Request&) { return rawResponse(200, "application/json", "{}"); })};
    std::optional<Daemon> daemon;
    Running running;
    const auto start = [&] {
      daemon.emplace(dir, daemonArgs(dir, upstream.port(), {"--protect", "--names"}));
      running = readRunning(*daemon, dir, kProtectEnd);
    };
    start();
    ASSERT_NE(running.anthropic, 0) << running.banner;
    std::vector<std::string> texts;
    std::vector<std::string> first;  // the system prompt and each message as they went first
    for (const std::string& turn : turns) {
      if (turn.empty()) {
        ASSERT_EQ(daemon->terminate(), 0);
        daemon.reset();
        start();
        ASSERT_NE(running.anthropic, 0) << running.banner;
        continue;
      }
      SCOPED_TRACE(turn);
      texts.push_back(turn);
      TestClient client(shape.openai ? running.openai : running.anthropic);
      client.send(makePost(shape.path, shape.body(system, texts).dump()));
      const auto answer = client.receive();
      ASSERT_TRUE(answer && answer->result_int() == 200) << (answer ? answer->body() : "no answer");
      const std::vector<std::string> sent = shape.texts(json::parse(upstream.requests().back().body()));
      ASSERT_EQ(sent.size(), texts.size() + 1);
      for (size_t k = 0; k < first.size(); ++k) EXPECT_EQ(sent[k], first[k]) << "text " << k;
      first.insert(first.end(), sent.begin() + static_cast<std::ptrdiff_t>(first.size()), sent.end());
      texts.push_back("Gut.");
      first.push_back("Gut.");
    }
    EXPECT_FALSE(holdsWord(first[3], "Karl-Heinz")) << first[3];
    EXPECT_FALSE(holdsWord(first[7], "Anna")) << first[7];
    EXPECT_EQ(daemon->terminate(), 0);
  }
}

}  // namespace velmorad_unchanged_history_test
}  // namespace velmora
