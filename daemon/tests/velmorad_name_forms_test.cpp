// The real velmorad with the name lists on the device (--protect --names):
// names as people write them (joined by hyphens, with an initial, in
// capitals, in small letters, in decomposed Unicode), and one pseudonym per
// person for the whole of a conversation, across a restart too.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <string_view>
#include <vector>

#include "daemon/tests/velmorad_process.h"
#include "detect/letter_case.h"
#include "detect/lexicon.h"

namespace velmora {
namespace velmorad_name_forms_test {

using namespace velmora::daemon_test;
using namespace velmora::proxy_test;
using nlohmann::json;
using records_test::TempDir;

// The last user message's text as the provider received it.
std::string lastUserText(const Request& request) {
  const json body = json::parse(request.body());
  return body["messages"].back()["content"].get<std::string>();
}

// Answers with the last user message as it arrived, so that the client gets
// it back restored: whole, or as an event stream in pieces of up to 5 bytes,
// so that pseudonyms reach the client split across events.
std::string echoAnswer(const Request& request) {
  const std::string text = lastUserText(request);
  if (json::parse(request.body()).value("stream", false)) {
    std::string out = "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nTransfer-Encoding: chunked\r\n\r\n";
    for (const std::string& event : anthropicEvents(textPieces(text, 5))) out += chunk(event);
    return out + "0\r\n\r\n";
  }
  const json answer = {{"id", "msg_1"},
                       {"type", "message"},
                       {"role", "assistant"},
                       {"model", "claude-sonnet-4-5"},
                       {"content", json::array({{{"type", "text"}, {"text", text}}})},
                       {"stop_reason", "end_turn"},
                       {"usage", {{"input_tokens", 12}, {"output_tokens", 7}}}};
  return rawResponse(200, "application/json", answer.dump());
}

// A daemon protecting with the name lists, in front of an echoing provider;
// it can be stopped and started again on the same state.
struct NamesDaemon {
  NamesDaemon() { start(); }

  void start() {
    daemon.emplace(dir, daemonArgs(dir, upstream.port(), {"--protect", "--names"}));
    running = readRunning(*daemon, dir, kProtectEnd);
  }
  void restart() {
    ASSERT_EQ(daemon->terminate(), 0);
    daemon.reset();
    start();
  }

  // Sends the messages (user and assistant alternating) and returns the
  // answer's text, asked for whole or streamed; the request as the provider
  // read it is the upstream's last.
  std::string send(const std::vector<std::string>& texts, bool stream = false) {
    json messages = json::array();
    for (size_t k = 0; k < texts.size(); ++k) {
      messages.push_back({{"role", k % 2 == 0 ? "user" : "assistant"}, {"content", texts[k]}});
    }
    json body = {{"model", "claude-sonnet-4-5"}, {"max_tokens", 64}, {"messages", messages}};
    if (stream) body["stream"] = true;
    TestClient client(running.anthropic);
    client.send(makePost("/v1/messages", body.dump()));
    const auto answer = client.receive();
    if (!answer || answer->result_int() != 200) {
      ADD_FAILURE() << (answer ? answer->body() : std::string("no answer"));
      return {};
    }
    return stream ? assembledText(answer->body()) : messageText(answer->body());
  }

  // Every message's text of the provider's last request.
  std::vector<std::string> sentMessages() const {
    std::vector<std::string> out;
    if (upstream.requests().empty()) return {""};
    const json body = json::parse(upstream.requests().back().body());
    for (const json& m : body["messages"]) out.push_back(m["content"]);
    return out;
  }

  TempDir dir;
  FakeUpstream upstream{answerEach(echoAnswer)};
  std::optional<Daemon> daemon;
  Running running;
};

// Whether `word` stands in `text` as a word of its own.
bool holdsWord(const std::string& text, const std::string& word) {
  for (size_t at = text.find(word); at != std::string::npos; at = text.find(word, at + 1)) {
    const auto letter = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || (c & 0x80) != 0; };
    const bool before = at > 0 && letter(text[at - 1]);
    const bool after = at + word.size() < text.size() && letter(text[at + word.size()]);
    if (!before && !after) return true;
  }
  return false;
}

struct FormCase {
  std::string text;
  std::vector<std::string> gone;  // words that must not reach the provider
};

// Each text opens a conversation of its own; none of the name's words goes
// out in any writing, and the answer gives the text back as written.
void expectProtected(NamesDaemon& setup, const std::vector<FormCase>& cases) {
  for (const FormCase& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(setup.send({c.text}), c.text);
    const std::string sent = setup.sentMessages().back();
    EXPECT_NE(sent, c.text);
    for (const std::string& word : c.gone) {
      for (const std::string& writing : {word, upperCase(word), lowerCase(word)}) {
        EXPECT_FALSE(holdsWord(sent, writing)) << writing << " in " << sent;
      }
    }
  }
}

// Hyphenated given names and surnames, the commonest German forms among
// them, and a listed surname after an initial.
TEST(VelmoradNameForms, HyphenatedNamesAndInitialsLeaveReplaced) {
  NamesDaemon setup;
  ASSERT_NE(setup.running.anthropic, 0) << setup.running.banner;
  expectProtected(setup, {
                             {"Hans-Peter Schmidt kommt morgen.", {"Hans", "Peter", "Schmidt"}},
                             {"Karl-Heinz Müller ruft an.", {"Karl", "Heinz", "Müller"}},
                             {"Marie-Luise Becker schreibt.", {"Marie", "Luise", "Becker"}},
                             {"Gruss an Anna-Lena Schmidt.", {"Anna", "Lena", "Schmidt"}},
                             {"Anna Schmidt-Weber schreibt.", {"Anna", "Schmidt", "Weber"}},
                             {"Mary-Jane Watson calls.", {"Mary", "Jane", "Watson"}},
                             {"J. Müller ruft an.", {"Müller"}},
                         });
  EXPECT_EQ(setup.daemon->terminate(), 0);
}

// A full name in capitals (with SS for ß), in small letters where neither
// word is an ordinary one, and in decomposed Unicode is found at its first
// mention; an ordinary word in small letters is left alone.
TEST(VelmoradNameForms, NamesInOtherWritingsAreFoundAtFirstMention) {
  NamesDaemon setup;
  ASSERT_NE(setup.running.anthropic, 0) << setup.running.banner;
  expectProtected(setup, {
                             {"JÜRGEN WEISS und ANNA BECKER kommen.", {"Jürgen", "Weiss", "Weiß", "Anna", "Becker"}},
                             {"Gezeichnet: JÜRGEN WEIß", {"Jürgen", "Weiß"}},
                             {"meet jürgen müller tomorrow", {"Jürgen", "Müller"}},
                             {"Ju\xCC\x88rgen Mu\xCC\x88ller kommt.", {"Ju\xCC\x88rgen", "Mu\xCC\x88ller"}},
                         });
  const std::string ordinary = "we will rose early";
  EXPECT_EQ(setup.send({ordinary}), ordinary);
  EXPECT_EQ(setup.sentMessages().back(), ordinary);
  EXPECT_EQ(setup.daemon->terminate(), 0);
}

// Once "Jürgen Weiß" is known, his name in capitals (SS for ß) goes out as
// the capitals of his pseudonym, and so does the surname alone.
TEST(VelmoradNameForms, KnownNameInCapitalsTakesTheCapitalsOfItsPseudonym) {
  NamesDaemon setup;
  ASSERT_NE(setup.running.anthropic, 0) << setup.running.banner;
  std::vector<std::string> texts = {"Jürgen Weiß kommt morgen."};
  ASSERT_EQ(setup.send(texts), texts[0]);
  const std::string first = setup.sentMessages()[0];
  const std::string pseudonym = first.substr(0, first.find(" kommt morgen."));
  ASSERT_EQ(std::count(pseudonym.begin(), pseudonym.end(), ' '), 1) << pseudonym;
  const std::string surname = pseudonym.substr(pseudonym.find(' ') + 1);

  texts.insert(texts.end(), {texts[0], "Unterschrift: JÜRGEN WEISS. Gruss, WEISS"});
  ASSERT_EQ(setup.send(texts), texts.back());
  const std::vector<std::string> sent = setup.sentMessages();
  EXPECT_EQ(sent[0], first);
  EXPECT_EQ(sent[2], "Unterschrift: " + upperCase(pseudonym) + ". Gruss, " + upperCase(surname));
  EXPECT_EQ(setup.daemon->terminate(), 0);
}

// The words of a pseudonym, split at spaces.
std::vector<std::string> wordsOf(const std::string& text) {
  std::vector<std::string> words;
  for (size_t from = 0; from <= text.size();) {
    const size_t space = std::min(text.find(' ', from), text.size());
    words.push_back(text.substr(from, space - from));
    from = space + 1;
  }
  return words;
}

// Plays the turns as one conversation, each answer (the echo of its turn)
// joining it; an empty turn restarts the daemon. Every message sent again
// goes out byte for byte as it went the first time, every answer gives its
// turn back as written (asked for streamed too where `stream`), and no word
// of `gone` met so far nor a numbered token goes out. Returns every message
// as it went out first.
std::vector<std::string> playConversation(NamesDaemon& setup, const std::vector<std::string>& turns,
                                          const std::vector<std::string>& gone, bool stream = false) {
  std::vector<std::string> texts;  // the conversation as the client holds it
  std::vector<std::string> first;  // each message as it went out first
  for (const std::string& turn : turns) {
    if (turn.empty()) {
      setup.restart();
      if (setup.running.anthropic == 0) ADD_FAILURE() << setup.running.banner;
      continue;
    }
    SCOPED_TRACE(turn);
    texts.push_back(turn);
    for (const bool streamed : {false, true}) {
      if (streamed && !stream) break;
      SCOPED_TRACE(streamed ? "streamed" : "whole");
      EXPECT_EQ(setup.send(texts, streamed), turn);
      const std::vector<std::string> sent = setup.sentMessages();
      if (sent.size() != texts.size()) {
        ADD_FAILURE() << sent.size() << " messages went out for " << texts.size();
        return first;
      }
      for (size_t k = 0; k < first.size(); ++k) EXPECT_EQ(sent[k], first[k]) << "message " << k;
      if (streamed) {
        EXPECT_EQ(sent.back(), first.back());
        continue;
      }
      // A pseudonym chosen before a name was met may happen to be a word
      // of it; only the names met so far are kept from the provider.
      for (const std::string& word : gone) {
        const bool met =
            std::any_of(texts.begin(), texts.end(), [&](const std::string& t) { return holdsWord(t, word); });
        if (met) {
          EXPECT_FALSE(holdsWord(sent.back(), word)) << sent.back();
        }
      }
      EXPECT_FALSE(std::regex_search(sent.back(), std::regex("-[0-9]"))) << sent.back();
      first.push_back(sent.back());
    }
    texts.push_back(turn);
    first.push_back(first.back());  // the answer is the echo of the last message
  }
  return first;
}

// One person keeps one pseudonym for the whole conversation: a later lone
// surname, honorific with surname, initial with surname or lone given name
// is written with the matching word of it, and every message the client
// sends again goes out byte for byte as it went the first time, across a
// restart too. A name of three words gets a pseudonym of three.
TEST(VelmoradNameForms, OnePersonKeepsOnePseudonymForTheWholeConversation) {
  NamesDaemon setup;
  ASSERT_NE(setup.running.anthropic, 0) << setup.running.banner;
  const std::vector<std::string> first =
      playConversation(setup,
                       {
                           "Anna Schmidt ruft an.",
                           "Schmidt sagt, sie kommt später.",
                           "Wie geht es Frau Schmidt?",
                           "",  // the daemon restarts here
                           "Anna bringt Kuchen mit.",
                           "Jürgen Müller kommt auch. Herr Müller bringt Wein.",
                           "Karl Heinz Weber fährt. Weber hat ein Auto.",
                           "J. Müller und Frau Weber kommen zusammen.",
                       },
                       {"Anna", "Schmidt", "Jürgen", "Müller", "Karl", "Heinz", "Weber"});
  ASSERT_EQ(first.size(), 14u);
  const std::vector<std::string> anna = wordsOf(first[0].substr(0, first[0].find(" ruft an.")));
  ASSERT_EQ(anna.size(), 2u) << first[0];
  EXPECT_EQ(first[2], anna[1] + " sagt, sie kommt später.");
  EXPECT_EQ(first[4], "Wie geht es Frau " + anna[1] + "?");
  EXPECT_EQ(first[6], anna[0] + " bringt Kuchen mit.");
  const std::vector<std::string> juergen = wordsOf(first[8].substr(0, first[8].find(" kommt auch.")));
  ASSERT_EQ(juergen.size(), 2u) << first[8];
  EXPECT_EQ(first[8], juergen[0] + " " + juergen[1] + " kommt auch. Herr " + juergen[1] + " bringt Wein.");
  const std::vector<std::string> karl = wordsOf(first[10].substr(0, first[10].find(" fährt.")));
  ASSERT_EQ(karl.size(), 3u) << first[10];
  EXPECT_EQ(first[10], karl[0] + " " + karl[1] + " " + karl[2] + " fährt. " + karl[2] + " hat ein Auto.");
  EXPECT_EQ(first[12], "J. " + juergen[1] + " und Frau " + karl[2] + " kommen zusammen.");
  EXPECT_EQ(setup.daemon->terminate(), 0);
}

// A name of hyphenated words gets a pseudonym whose words have as many
// parts, each a name of its own that holds no part of any original in any
// letter case; a later lone hyphenated given name or surname, with an
// honorific or without, takes the matching word of it, and the answers give
// the real names back, whole and streamed.
TEST(VelmoradNameForms, HyphenatedNamesGetPseudonymsOfAsManyParts) {
  NamesDaemon setup;
  ASSERT_NE(setup.running.anthropic, 0) << setup.running.banner;
  const std::vector<std::string> originals = {"Hans", "Peter", "Schmidt", "Anna", "Weber", "Karl", "Heinz", "Müller"};
  const std::vector<std::string> first = playConversation(
      setup,
      {
          "Hans-Peter Schmidt und Anna Schmidt-Weber kommen. Karl-Heinz Müller fährt.",
          "Frau Schmidt-Weber ruft an, Hans-Peter auch. Schmidt-Weber kommt spät.",
          "",  // the daemon restarts here
          "Karl-Heinz bringt Herrn Schmidt-Weber mit.",
          "HANS-PETER SCHMIDT und ANNA SCHMIDT-WEBER sind da.",
      },
      originals, true);
  ASSERT_EQ(first.size(), 8u);
  std::smatch names;
  ASSERT_TRUE(std::regex_match(first[0], names, std::regex("(.+) und (.+) kommen\\. (.+) fährt\\."))) << first[0];
  const std::string hansPeter = names[1], anna = names[2], karlHeinz = names[3];
  // Words by spaces, parts of them by hyphens.
  const auto shape = [](const std::string& name) {
    std::string out;
    for (const std::string& word : wordsOf(name)) {
      if (!out.empty()) out += ' ';
      out += std::to_string(std::count(word.begin(), word.end(), '-') + 1);
    }
    return out;
  };
  EXPECT_EQ(shape(hansPeter), "2 1") << hansPeter;
  EXPECT_EQ(shape(anna), "1 2") << anna;
  EXPECT_EQ(shape(karlHeinz), "2 1") << karlHeinz;
  // No part is a part of any name, in any letter case, nor holds a part of
  // its own name or lies inside one.
  const std::vector<std::vector<std::string>> own = {
      {"Hans", "Peter", "Schmidt"}, {"Anna", "Schmidt", "Weber"}, {"Karl", "Heinz", "Müller"}};
  const std::vector<std::string> pseudonyms = {hansPeter, anna, karlHeinz};
  for (size_t n = 0; n < pseudonyms.size(); ++n) {
    std::string parts = pseudonyms[n];
    std::replace(parts.begin(), parts.end(), '-', ' ');
    for (const std::string& part : wordsOf(parts)) {
      for (const std::string& original : originals) EXPECT_NE(lowerCase(part), lowerCase(original));
      for (const std::string& original : own[n]) {
        EXPECT_EQ(lowerCase(part).find(lowerCase(original)), std::string::npos) << part << " holds " << original;
        EXPECT_EQ(lowerCase(original).find(lowerCase(part)), std::string::npos) << part << " inside " << original;
      }
    }
  }
  const std::vector<std::string> hp = wordsOf(hansPeter), an = wordsOf(anna), kh = wordsOf(karlHeinz);
  ASSERT_EQ(hp.size(), 2u);
  ASSERT_EQ(an.size(), 2u);
  ASSERT_EQ(kh.size(), 2u);
  EXPECT_EQ(first[2], "Frau " + an[1] + " ruft an, " + hp[0] + " auch. " + an[1] + " kommt spät.");
  EXPECT_EQ(first[4], kh[0] + " bringt Herrn " + an[1] + " mit.");
  EXPECT_EQ(first[6], upperCase(hansPeter) + " und " + upperCase(anna) + " sind da.");
}

// An honorific in capitals takes a listed surname in capitals, whose
// replacement is in capitals too; the answer gives the surname back as
// written. Where both the honorific and the name are ordinary words ("DER
// HERR WEISS ES": the Lord knows it) nothing is taken.
TEST(VelmoradNameForms, HonorificAndSurnameInCapitalsAreFoundAtFirstMention) {
  NamesDaemon setup;
  ASSERT_NE(setup.running.anthropic, 0) << setup.running.banner;
  const std::vector<FormCase> cases = {
      {"HERR MÜLLER RUFT AN.", {"Müller"}},
      {"BITTE AN FRAU SCHMIDT.", {"Schmidt"}},
      {"DR. WEBER SCHREIBT.", {"Weber"}},
      {"GRUSS AN HERRN PROF. DR. MÜLLER", {"Müller"}},
  };
  for (const bool stream : {false, true}) {
    for (const FormCase& c : cases) {
      SCOPED_TRACE(c.text);
      EXPECT_EQ(setup.send({c.text}, stream), c.text);
      const std::string sent = setup.sentMessages().back();
      EXPECT_NE(sent, c.text);
      EXPECT_EQ(sent, upperCase(sent));
      for (const std::string& word : c.gone) {
        for (const std::string& writing : {word, upperCase(word), lowerCase(word)}) {
          EXPECT_FALSE(holdsWord(sent, writing)) << writing << " in " << sent;
        }
      }
    }
  }
  for (const std::string ordinary : {"DER HERR WEISS ES.", "FRAU KOCH KOCHT."}) {
    EXPECT_EQ(setup.send({ordinary}), ordinary);
    EXPECT_EQ(setup.sentMessages().back(), ordinary);
  }
  EXPECT_EQ(setup.daemon->terminate(), 0);
}

// A lone surname met before the full name lends the full name's pseudonym
// its surname, and a lone given name met first its given name: one person,
// one pseudonym, and the history goes out unchanged across a restart.
TEST(VelmoradNameForms, NameWordMetFirstKeepsItsPseudonymInTheFullName) {
  NamesDaemon setup;
  ASSERT_NE(setup.running.anthropic, 0) << setup.running.banner;
  const std::vector<std::string> first = playConversation(setup,
                                                          {
                                                              "Herr Schmidt ruft an.",
                                                              "Anna Schmidt kommt auch.",
                                                              "",  // the daemon restarts here
                                                              "Schmidt bringt Kuchen, Anna auch.",
                                                              "Petra ist neu.",
                                                              "Petra Wagner kommt mit Frau Schmidt.",
                                                              "Wagner und Anna Schmidt fahren.",
                                                          },
                                                          {"Schmidt", "Anna", "Petra", "Wagner"});
  ASSERT_EQ(first.size(), 12u);
  std::smatch m;
  ASSERT_TRUE(std::regex_match(first[0], m, std::regex("Herr (\\S+) ruft an\\."))) << first[0];
  const std::string schmidt = m[1];
  ASSERT_TRUE(std::regex_match(first[2], m, std::regex("(\\S+) (\\S+) kommt auch\\."))) << first[2];
  const std::string anna = m[1];
  EXPECT_EQ(m[2], schmidt) << first[2];
  EXPECT_EQ(first[4], schmidt + " bringt Kuchen, " + anna + " auch.");
  ASSERT_TRUE(std::regex_match(first[6], m, std::regex("(\\S+) ist neu\\."))) << first[6];
  const std::string petra = m[1];
  ASSERT_TRUE(std::regex_match(first[8], m, std::regex("(\\S+) (\\S+) kommt mit Frau (\\S+)\\."))) << first[8];
  EXPECT_EQ(m[1], petra) << first[8];
  EXPECT_EQ(m[3], schmidt) << first[8];
  const std::string wagner = m[2];
  EXPECT_EQ(first[10], wagner + " und " + anna + " " + schmidt + " fahren.");
  EXPECT_EQ(setup.daemon->terminate(), 0);
}

// A lone surname met first in capitals ("HERR SCHMIDT", "DR. WEISS" with
// SS for ß) lends the full name's pseudonym its surname in the full name's
// writing; every later writing of the person, alone or whole, takes the
// matching writing of that one pseudonym, the history goes out unchanged
// across a restart, and the answers, whole and streamed, give every
// writing back as written.
TEST(VelmoradNameForms, NameWordMetFirstInCapitalsKeepsItsPseudonymInTheFullName) {
  NamesDaemon setup;
  ASSERT_NE(setup.running.anthropic, 0) << setup.running.banner;
  const std::vector<std::string> first =
      playConversation(setup,
                       {
                           "HERR SCHMIDT ruft an.",
                           "Anna Schmidt kommt auch.",
                           "",  // the daemon restarts here
                           "Schmidt bringt Kuchen, Frau Schmidt auch.",
                           "DR. WEISS schreibt.",
                           "Jürgen Weiß antwortet SCHMIDT und ANNA SCHMIDT.",
                           "JÜRGEN WEISS und Anna Schmidt fahren, Frau Weiß auch.",
                       },
                       {"Schmidt", "SCHMIDT", "Anna", "ANNA", "Jürgen", "JÜRGEN", "Weiß", "WEISS"},
                       true);
  ASSERT_EQ(first.size(), 12u);
  std::smatch m;
  ASSERT_TRUE(std::regex_match(first[0], m, std::regex("HERR (\\S+) ruft an\\."))) << first[0];
  const std::string schmidt = m[1];
  ASSERT_EQ(schmidt, upperCase(schmidt));
  ASSERT_TRUE(std::regex_match(first[2], m, std::regex("(\\S+) (\\S+) kommt auch\\."))) << first[2];
  const std::string anna = std::string(m[1]) + " " + titleCase(schmidt);
  EXPECT_EQ(m[2], titleCase(schmidt)) << first[2];
  EXPECT_EQ(first[4], titleCase(schmidt) + " bringt Kuchen, Frau " + titleCase(schmidt) + " auch.");
  ASSERT_TRUE(std::regex_match(first[6], m, std::regex("DR\\. (\\S+) schreibt\\."))) << first[6];
  const std::string weiss = m[1];
  ASSERT_TRUE(std::regex_match(first[8], m, std::regex("(\\S+) (\\S+) antwortet (.+)\\."))) << first[8];
  EXPECT_EQ(m[2], titleCase(weiss)) << first[8];
  const std::string juergen = std::string(m[1]) + " " + titleCase(weiss);
  EXPECT_EQ(m[3], schmidt + " und " + upperCase(anna)) << first[8];
  EXPECT_EQ(first[10], upperCase(juergen) + " und " + anna + " fahren, Frau " + titleCase(weiss) + " auch.");
  EXPECT_EQ(setup.daemon->terminate(), 0);
}

// An honorific and surname in capitals met in the same message as the full
// name are the same person: the capitals go out as the surname word of the
// full name's pseudonym, and later turns in any writing keep it.
TEST(VelmoradNameForms, NameWordInCapitalsBesideTheFullNameTakesItsPseudonym) {
  NamesDaemon setup;
  ASSERT_NE(setup.running.anthropic, 0) << setup.running.banner;
  const std::vector<std::string> first = playConversation(setup,
                                                          {
                                                              "HERR SCHMIDT ruft an, Anna Schmidt auch.",
                                                              "Schmidt bringt Kuchen, Frau Schmidt auch.",
                                                              "",  // the daemon restarts here
                                                              "SCHMIDT und Anna kommen.",
                                                          },
                                                          {"Schmidt", "SCHMIDT", "Anna"}, true);
  ASSERT_EQ(first.size(), 6u);
  std::smatch m;
  ASSERT_TRUE(std::regex_match(first[0], m, std::regex("HERR (\\S+) ruft an, (\\S+) (\\S+) auch\\.")))
      << first[0];
  const std::string anna = m[2], schmidt = m[3];
  EXPECT_EQ(m[1], upperCase(schmidt)) << first[0];
  EXPECT_EQ(first[2], schmidt + " bringt Kuchen, Frau " + schmidt + " auch.");
  EXPECT_EQ(first[4], upperCase(schmidt) + " und " + anna + " kommen.");
  EXPECT_EQ(setup.daemon->terminate(), 0);
}

// Beside the full name in other writings, nothing goes out in clear and
// every answer gives the text back as written; the lone surname in capitals
// is the full name's surname word wherever that word in capitals is the
// capitals as written.
TEST(VelmoradNameForms, NameWordBesideTheFullNameInOtherWritingsStaysProtected) {
  struct WritingCase {
    std::string text;
    std::vector<std::string> gone;
    bool oneSurname;
  };
  const std::vector<WritingCase> cases = {
      {"HERR SCHMIDT ruft an, ANNA SCHMIDT auch.", {"SCHMIDT", "ANNA"}, true},
      {"HERR MÜLLER ruft an, Jürgen Müller auch.", {"MÜLLER", "Jürgen", "Müller"}, true},
      {"HERR WEISS ruft an, JÜRGEN WEISS auch.", {"WEISS", "JÜRGEN"}, true},
      {"HERR SCHMIDT ruft an, anna schmidt auch.", {"SCHMIDT", "schmidt", "anna"}, false},
      {"Herr Schmidt ruft an, anna schmidt auch.", {"Schmidt", "schmidt", "anna"}, false},
      {"Herr Schmidt ruft an, ANNA SCHMIDT auch.", {"Schmidt", "SCHMIDT", "ANNA"}, false},
  };
  for (const WritingCase& c : cases) {
    SCOPED_TRACE(c.text);
    NamesDaemon setup;
    ASSERT_NE(setup.running.anthropic, 0) << setup.running.banner;
    const std::vector<std::string> first = playConversation(setup, {c.text}, c.gone, true);
    ASSERT_EQ(first.size(), 2u);
    std::smatch m;
    ASSERT_TRUE(std::regex_match(first[0], m, std::regex("(HERR|Herr) (\\S+) ruft an, (\\S+) (\\S+) auch\\.")))
        << first[0];
    if (c.oneSurname) {
      EXPECT_EQ(m[2], upperCase(std::string(m[4]))) << first[0];
    }
    EXPECT_EQ(setup.daemon->terminate(), 0);
  }
}

// A full name met first in capitals with SS for ß keeps its pseudonym when
// it is met again as written in the lists, and every word of it alone, in
// any writing, takes the matching word; the answers give back ß where the
// text wrote ß and SS where it wrote SS.
TEST(VelmoradNameForms, FullNameMetFirstInCapitalsKeepsItsPseudonym) {
  NamesDaemon setup;
  ASSERT_NE(setup.running.anthropic, 0) << setup.running.banner;
  const std::vector<std::string> first = playConversation(setup,
                                                          {
                                                              "Gezeichnet: JÜRGEN WEISS",
                                                              "Jürgen Weiß kommt morgen.",
                                                              "",  // the daemon restarts here
                                                              "Herr Weiß bringt Wein, WEISS auch.",
                                                              "JÜRGEN WEISS antwortet Jürgen Weiß.",
                                                              "Grüße an Frau Weiß und Jürgen.",
                                                          },
                                                          {"Jürgen", "JÜRGEN", "Weiß", "WEISS"}, true);
  ASSERT_EQ(first.size(), 10u);
  ASSERT_TRUE(first[0].starts_with("Gezeichnet: ")) << first[0];
  const std::string pseudonym = first[0].substr(12);
  const std::vector<std::string> words = wordsOf(pseudonym);
  ASSERT_EQ(words.size(), 2u) << pseudonym;
  ASSERT_EQ(pseudonym, upperCase(pseudonym));
  const std::string given = titleCase(words[0]), surname = titleCase(words[1]);
  EXPECT_EQ(first[2], given + " " + surname + " kommt morgen.");
  EXPECT_EQ(first[4], "Herr " + surname + " bringt Wein, " + words[1] + " auch.");
  EXPECT_EQ(first[6], pseudonym + " antwortet " + given + " " + surname + ".");
  EXPECT_EQ(first[8], "Grüße an Frau " + surname + " und " + given + ".");
  EXPECT_EQ(setup.daemon->terminate(), 0);
}

// What the pseudonyms give away: none holds an original of the
// conversation or lies inside one, in any letter case ("Riethmüller" for
// Müller), and none standing for a surname is a given name too ("Peter"),
// which the provider's own "Peter Pan" would bring back as the surname.
// Short originals that many surnames hold in small letters make a clash
// all but certain where letter case is not looked at.
TEST(VelmoradNameForms, PseudonymsHoldNoOriginalInAnyCaseAndNoGivenNameStandsForASurname) {
  NamesDaemon setup;
  ASSERT_NE(setup.running.anthropic, 0) << setup.running.banner;
  std::vector<std::string> originals = {"Ann", "Ber", "Ell", "Son", "Ler", "Ner", "Man", "Ini", "Ett", "Ari"};
  std::vector<std::string> surnames;
  const auto lexicon = surnameLexicon();
  for (size_t k = 0; surnames.size() < 60 && k < lexicon.size(); k += 37) {
    const LexiconEntry& e = lexicon[k];
    if (e.flags == 0 && e.text.size() > 4) surnames.emplace_back(e.text);
  }
  originals.insert(originals.end(), surnames.begin(), surnames.end());
  std::string text;
  for (const std::string& original : originals) text += (text.empty() ? "Herr " : ", Herr ") + original;
  text += ".";
  ASSERT_EQ(setup.send({text}), text);
  const std::string sent = setup.sentMessages().back();
  std::vector<std::string> pseudonyms;
  for (size_t from = 0; from < sent.size();) {
    const size_t end = std::min(sent.find(", ", from), sent.size() - 1);
    const std::string item = sent.substr(from, end - from);
    ASSERT_TRUE(item.starts_with("Herr ")) << item;
    pseudonyms.push_back(item.substr(5));
    from = end + 2;
  }
  ASSERT_EQ(pseudonyms.size(), originals.size()) << sent;
  for (size_t k = 0; k < pseudonyms.size(); ++k) {
    const std::string small = lowerCase(pseudonyms[k]);
    for (const std::string& original : originals) {
      EXPECT_EQ(small.find(lowerCase(original)), std::string::npos) << pseudonyms[k] << " holds " << original;
      EXPECT_EQ(lowerCase(original).find(small), std::string::npos) << pseudonyms[k] << " inside " << original;
    }
    if (k >= 10) {
      EXPECT_EQ(findLexiconEntry(givenNameLexicon(), pseudonyms[k]), nullptr)
          << originals[k] << " became the given name " << pseudonyms[k];
    }
  }
  EXPECT_EQ(setup.daemon->terminate(), 0);
}

// The user's own values are met in every writing a known name is: in
// capitals, small letters, with a genitive; a value that reads as a
// person's name also by its words, a company's name never by an ordinary
// word of it.
TEST(VelmoradNameForms, UserValuesAreFoundInEveryWriting) {
  NamesDaemon setup;
  ASSERT_NE(setup.running.anthropic, 0) << setup.running.banner;
  const json settings = {
      {"user_values", json::array({{{"id", "uv-1"}, {"value", "Jane Doe"}, {"label", "client"}},
                                   {{"id", "uv-2"}, {"value", "Acme Widgets Ltd"}, {"label", "company"}}})}};
  const auto saved = control(setup.running, http::verb::put, "/v1/settings", settings.dump());
  ASSERT_TRUE(saved);
  ASSERT_EQ(saved->result_int(), 200) << saved->body();

  std::vector<std::string> texts = {"Jane Doe signs for Acme Widgets Ltd."};
  ASSERT_EQ(setup.send(texts), texts[0]);
  texts.insert(texts.end(), {texts[0], "JANE DOE and jane doe of ACME WIDGETS LTD; Jane Doe's car. Doe pays, Acme is a word."});
  ASSERT_EQ(setup.send(texts), texts.back());
  const std::string sent = setup.sentMessages().back();
  for (const char* word : {"jane", "doe", "widgets", "ltd"}) {
    EXPECT_EQ(lowerCase(sent).find(word), std::string::npos) << word << " in " << sent;
  }
  EXPECT_NE(sent.find("Acme is a word."), std::string::npos) << sent;
  EXPECT_NE(sent.find("'s car. "), std::string::npos) << sent;
  EXPECT_EQ(setup.daemon->terminate(), 0);
}

}  // namespace velmorad_name_forms_test
}  // namespace velmora
