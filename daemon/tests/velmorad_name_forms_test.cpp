// The real velmorad with the name lists on the device (--protect --names):
// names as people write them (joined by hyphens, with an initial, in
// capitals, in small letters, in decomposed Unicode), and pseudonyms that
// give nothing away.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <string_view>
#include <vector>

#include "daemon/tests/names_daemon.h"
#include "detect/letter_case.h"
#include "detect/lexicon.h"

namespace velmora {
namespace velmorad_name_forms_test {

using namespace velmora::daemon_test;
using namespace velmora::proxy_test;
using nlohmann::json;
using records_test::TempDir;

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

// The first letter of a name and a dot, then its last word.
std::string initialAndSurname(const std::string& name) {
  const auto lead = static_cast<unsigned char>(name[0]);
  const size_t length = lead < 0x80 ? 1 : (lead & 0xE0) == 0xC0 ? 2 : 3;
  return name.substr(0, length) + ". " + name.substr(name.rfind(' ') + 1);
}

// Answers "Gez. M. Voss, für Maria Voss." for the pseudonym the user's
// "Schreib an <name>." arrived with, whole or streamed.
std::string signedAnswer(const Request& request) {
  const std::string text = lastUserText(request);
  const std::string pseudonym = text.substr(11, text.size() - 12);
  const std::string said = "Gez. " + initialAndSurname(pseudonym) + ", f\xC3\xBCr " + pseudonym + ".";
  if (json::parse(request.body()).value("stream", false)) {
    std::string out = "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nTransfer-Encoding: chunked\r\n\r\n";
    for (const std::string& event : anthropicEvents(textPieces(said, 3))) out += chunk(event);
    return out + "0\r\n\r\n";
  }
  const json answer = {{"id", "msg_1"},
                       {"type", "message"},
                       {"role", "assistant"},
                       {"model", "claude-sonnet-4-5"},
                       {"content", json::array({{{"type", "text"}, {"text", said}}})},
                       {"stop_reason", "end_turn"},
                       {"usage", {{"input_tokens", 12}, {"output_tokens", 7}}}};
  return rawResponse(200, "application/json", answer.dump());
}

// A model that abbreviates the pseudonym's given name to its initial gives
// the user the person's own initial with the surname.
TEST(VelmoradNameForms, AnInitialWithThePseudonymsSurnameComesBackAsThePersons) {
  TempDir dir;
  FakeUpstream upstream(answerEach(signedAnswer));
  Daemon daemon(dir, daemonArgs(dir, upstream.port(), {"--protect", "--names"}));
  const Running running = readRunning(daemon, dir, kProtectEnd);
  ASSERT_NE(running.anthropic, 0) << running.banner;
  for (const std::string name : {"Anna Schmidt", "J\xC3\xBCrgen Wei\xC3\x9F", "Karl-Heinz M\xC3\xBCller"}) {
    for (const bool stream : {false, true}) {
      SCOPED_TRACE(name + (stream ? ", streamed" : ", whole"));
      json body = {{"model", "claude-sonnet-4-5"},
                   {"max_tokens", 64},
                   {"stream", stream},
                   {"messages", {{{"role", "user"}, {"content", "Schreib an " + name + "."}}}}};
      TestClient client(running.anthropic);
      client.send(makePost("/v1/messages", body.dump()));
      const auto answer = client.receive();
      ASSERT_TRUE(answer);
      ASSERT_EQ(answer->result_int(), 200) << answer->body();
      const std::string read = stream ? assembledText(answer->body()) : messageText(answer->body());
      EXPECT_EQ(read, "Gez. " + initialAndSurname(name) + ", f\xC3\xBCr " + name + ".");
    }
  }
  EXPECT_EQ(daemon.terminate(), 0);
}

}  // namespace velmorad_name_forms_test
}  // namespace velmora
