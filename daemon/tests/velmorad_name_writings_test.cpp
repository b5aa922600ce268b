// The real velmorad with the name lists on the device (--protect --names)
// in front of a provider that echoes the user's text, in all three
// protocols, whole and streamed: names as lists, files, mails, tickets,
// passports and German prose write them (the genitive, the surname first,
// the cells of a CSV or SQL row, joined into identifiers and file names,
// across emphasis and line breaks, escaped) leave replaced whole in the
// same writing, a name is never replaced inside a longer
// word, and the client reads its own text back.

#include <gtest/gtest.h>

#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "daemon/tests/names_daemon.h"
#include "daemon/tests/protocol_exchange.h"
#include "daemon/tests/velmorad_process.h"
#include "detect/letter_case.h"
#include "protect/tests/provider_stream_shapes.h"

namespace velmora {
namespace velmorad_name_writings_test {

using namespace velmora::daemon_test;
using namespace velmora::proxy_test;
using namespace velmora::provider_stream_test;
using nlohmann::json;
using records_test::TempDir;

// What a client sends and reads, per protocol.
struct Client {
  std::string target;
  std::function<json(const std::vector<std::string>& turns)> request;
  std::function<std::vector<std::string>(const json& body)> turnsOf;
  std::function<std::string(const std::string& text)> whole;
  std::function<std::string(const json& body)> wholeText;
};

json chatMessages(const std::vector<std::string>& turns) {
  json messages = json::array();
  for (size_t k = 0; k < turns.size(); ++k) {
    messages.push_back({{"role", k % 2 == 0 ? "user" : "assistant"}, {"content", turns[k]}});
  }
  return messages;
}

std::vector<std::string> contentsOf(const json& list) {
  std::vector<std::string> out;
  for (const json& m : list) out.push_back(m["content"].get<std::string>());
  return out;
}

Client clientFor(Protocol protocol) {
  const auto whole = [protocol](const std::string& text) { return wholeAnswer(protocol, text); };
  const auto wholeText = [protocol](const json& body) { return wholeTextOf(protocol, body); };
  switch (protocol) {
    case Protocol::AnthropicMessages:
      return {"/v1/messages",
              [](const std::vector<std::string>& turns) {
                return json{{"model", "claude-sonnet-4-5"}, {"max_tokens", 64}, {"messages", chatMessages(turns)}};
              },
              [](const json& body) { return contentsOf(body["messages"]); }, whole, wholeText};
    case Protocol::OpenAiChat:
      return {"/v1/chat/completions",
              [](const std::vector<std::string>& turns) {
                return json{{"model", "gpt-4o"}, {"messages", chatMessages(turns)}};
              },
              [](const json& body) { return contentsOf(body["messages"]); }, whole, wholeText};
    default:
      return {"/v1/responses",
              [](const std::vector<std::string>& turns) {
                return json{{"model", "gpt-4o"}, {"input", chatMessages(turns)}};
              },
              [](const json& body) { return contentsOf(body["input"]); }, whole, wholeText};
  }
}

// A daemon protecting with the name lists in front of a provider that
// answers with the last user message as it arrived, whole or streamed in
// pieces of 5 bytes, so that pseudonyms reach the client cut across events.
struct EchoingDaemon {
  TempDir dir;
  const Shape* shape = nullptr;
  const Client* client = nullptr;
  std::vector<std::string> sent;  // the messages of the provider's last request
  FakeUpstream upstream{answerEach([this](const Request& request) {
    const json body = json::parse(request.body());
    sent = client->turnsOf(body);
    const std::string text = sent.empty() ? std::string() : sent.back();
    if (!body.value("stream", false)) return rawResponse(200, "application/json", client->whole(text));
    const std::string stream = answerOf(*shape, piecesOf(text, 5), {});
    return rawResponse(200, "text/event-stream", stream);
  })};
  Daemon process{dir, daemonArgs(dir, upstream.port(), {"--protect", "--names"})};
  Running running = readRunning(process, dir, kProtectEnd);

  // The answer's text as the client reads it.
  std::string ask(const Shape& s, const Client& c, const std::vector<std::string>& turns, bool stream) {
    shape = &s;
    client = &c;
    json body = c.request(turns);
    if (stream) body["stream"] = true;
    TestClient test(s.protocol == Protocol::AnthropicMessages ? running.anthropic : running.openai);
    test.send(makePost(c.target, body.dump()));
    const auto answer = test.receive();
    if (!answer || answer->result_int() != 200) {
      ADD_FAILURE() << (answer ? answer->body() : "no answer");
      return {};
    }
    if (stream) return assemble(answer->body()).text;
    return c.wholeText(json::parse(answer->body()));
  }
};

struct WritingCase {
  std::string text;
  // What the text must look like as it leaves: the same writing with other
  // names in it.
  std::string shape;
  std::vector<std::string> gone;  // no writing of these may leave
};

// Each text opens a conversation of its own in each protocol, whole and
// streamed: it leaves in the expected shape with none of the names in any
// letter case, and the client reads it back as written.
void expectWritings(EchoingDaemon& velmorad, const std::vector<WritingCase>& table) {
  for (const Shape& shape : shapes()) {
    const Client client = clientFor(shape.protocol);
    for (const bool stream : {false, true}) {
      for (const WritingCase& row : table) {
        SCOPED_TRACE(std::string(shape.name) + (stream ? ", streamed: " : ", whole: ") + row.text);
        EXPECT_EQ(velmorad.ask(shape, client, {row.text}, stream), row.text);
        ASSERT_EQ(velmorad.sent.size(), 1u);
        const std::string& out = velmorad.sent.back();
        EXPECT_TRUE(std::regex_match(out, std::regex(row.shape))) << out;
        for (const std::string& name : row.gone) {
          EXPECT_EQ(lowerCase(out).find(lowerCase(name)), std::string::npos) << name << " in " << out;
        }
      }
    }
  }
}

// A word of a name as a pattern ("Anna", "McCullough", "O'Neil"): a
// capital first, letters of any script, no space.
const std::string kWord = "[A-Z\\x80-\\xFF][A-Za-z\\x80-\\xFF'-]*[a-z\\x80-\\xFF]";

TEST(VelmoradNameWritings, GenitivesLeaveWithTheirEndingAfterThePseudonym) {
  EchoingDaemon velmorad;
  ASSERT_NE(velmorad.running.anthropic, 0) << velmorad.running.banner;
  expectWritings(velmorad, {
                               {"Anna Schmidts Fahrrad steht draußen.", kWord + " " + kWord + "s Fahrrad steht draußen\\.",
                                {"Anna", "Schmidt"}},
                               {"Peter Müllers Hund bellt.", kWord + " " + kWord + "s Hund bellt\\.", {"Peter", "Müller"}},
                               {"Anna Schmidt's bike is outside.", kWord + " " + kWord + "'s bike is outside\\.",
                                {"Anna", "Schmidt"}},
                           });
  EXPECT_EQ(velmorad.process.terminate(), 0);
}

TEST(VelmoradNameWritings, SurnameFirstWithACommaKeepsItsOrder) {
  EchoingDaemon velmorad;
  ASSERT_NE(velmorad.running.anthropic, 0) << velmorad.running.banner;
  expectWritings(velmorad, {
                               {"Schmidt, Anna (Einkauf)", kWord + ", " + kWord + " \\(Einkauf\\)", {"Anna", "Schmidt"}},
                               {"SCHMIDT, Anna", "[A-Z\\x80-\\xFF'-]+, " + kWord, {"Anna", "Schmidt"}},
                               {"Teilnehmer: Weber, Jürgen; Koch, Maria", "Teilnehmer: " + kWord + ", " + kWord + "; " +
                                                                              kWord + ", " + kWord,
                                {"Weber", "Jürgen", "Koch", "Maria"}},
                           });
  EXPECT_EQ(velmorad.process.terminate(), 0);
}

TEST(VelmoradNameWritings, NamesJoinedIntoIdentifiersKeepTheJoinerAndTheCapitals) {
  EchoingDaemon velmorad;
  ASSERT_NE(velmorad.running.anthropic, 0) << velmorad.running.banner;
  const std::string small = "[a-z\\x80-\\xFF'-]+";
  expectWritings(velmorad, {
                               {"Lebenslauf_Anna_Schmidt.pdf", "Lebenslauf_" + kWord + "_" + kWord + "\\.pdf",
                                {"Anna", "Schmidt"}},
                               {"Schreib @AnnaSchmidt an.", "Schreib @" + kWord + kWord + " an\\.", {"Anna", "Schmidt"}},
                               {"user = anna_schmidt", "user = " + small + "_" + small, {"Anna", "Schmidt"}},
                               {"Anna_Schmidt", kWord + "_" + kWord, {"Anna", "Schmidt"}},
                               {"https://example.org/team/anna.schmidt/", "https://example.org/team/" + small + "\\." +
                                                                              small + "/",
                                {"Anna", "Schmidt"}},
                           });
  EXPECT_EQ(velmorad.process.terminate(), 0);
}

TEST(VelmoradNameWritings, GivenNamesAndSurnamesInTheCellsOfARowLeaveTogether) {
  EchoingDaemon velmorad;
  ASSERT_NE(velmorad.running.anthropic, 0) << velmorad.running.banner;
  const std::string cell = "[^,;'\"]+";
  expectWritings(velmorad,
                 {
                     {"1003,Giulia,Rossi,Einkauf", "1003," + cell + "," + cell + ",Einkauf", {"Giulia", "Rossi"}},
                     {"1004;\"Jürgen\";\"Müller\";Lager", "1004;\"" + cell + "\";\"" + cell + "\";Lager",
                      {"Jürgen", "Müller"}},
                     {"INSERT INTO kunden VALUES (7, 'Jürgen', 'Müller', 'Lager'), (8, 'Giulia', 'Rossi', 'Einkauf');",
                      "INSERT INTO kunden VALUES \\(7, '" + cell + "', '" + cell + "', 'Lager'\\), \\(8, '" + cell +
                          "', '" + cell + "', 'Einkauf'\\);",
                      {"Giulia", "Rossi", "Jürgen", "Müller"}},
                     {"Rossi;Giulia;Einkauf", cell + ";" + cell + ";Einkauf", {"Giulia", "Rossi"}},
                 });
  EXPECT_EQ(velmorad.process.terminate(), 0);
}

// Where a word of a person is replaced every word of that person is, in
// the writings that keep them apart: a line break or emphasis between
// them, the surname first in a mail header, particles, an initial, a
// hyphenated given name in a row, letters written as HTML entities, an
// unlisted given name in a table's given-name column.
TEST(VelmoradNameWritings, EveryWordOfAPersonLeavesReplaced) {
  EchoingDaemon velmorad;
  ASSERT_NE(velmorad.running.anthropic, 0) << velmorad.running.banner;
  const std::string cell = "[^,\n]+";
  expectWritings(velmorad,
                 {
                     {"Anna\nSchmidt kam.", kWord + "\n" + kWord + " kam\\.", {"Anna", "Schmidt"}},
                     {"**Thomas** M\xC3\xBCller hat geschrieben.", "\\*\\*" + kWord + "\\*\\* " + kWord + " hat geschrieben\\.",
                      {"Thomas", "M\xC3\xBCller"}},
                     {"*Wei\xC3\x9F*, J\xC3\xBCrgen", "\\*" + kWord + "\\*, " + kWord, {"Wei\xC3\x9F", "J\xC3\xBCrgen"}},
                     {"From: Schmidt Anna <anna.schmidt@example.org>", "From: " + kWord + " " + kWord + " <[^>]+>",
                      {"Anna", "Schmidt"}},
                     {"Karl von Bergen kommt.", "[^\n]+ kommt\\.", {"Karl", "Bergen"}},
                     {"Jan van der Meer kommt.", "(?!Jan )[^\n]+ kommt\\.", {"Meer"}},
                     {"Anna M. Schmidt kommt.", kWord + " M\\. " + kWord + " kommt\\.", {"Anna", "Schmidt"}},
                     {"1005,Hans-Peter,Gro\xC3\x9F,Lager", "1005," + cell + "," + cell + ",Lager", {"Hans", "Peter", "Gro\xC3\x9F"}},
                     {"J&uuml;rgen Wei&szlig; kommt.", "[^ ]+ [^ ]+ kommt\\.", {"J&uuml;rgen", "Wei&szlig;"}},
                     {"first_name,last_name,email\nSiobhan,O'Brien,so@example.org\n",
                      "first_name,last_name,email\n" + cell + "," + cell + "," + cell + "\n", {"Siobhan", "O'Brien"}},
                 });
  EXPECT_EQ(velmorad.process.terminate(), 0);
}

// File names with words around the name, the surname first, as a listing
// writes them (in decomposed letters) and as git quotes them in octal
// escapes; a passenger on a ticket; a passport's machine-readable line,
// which keeps its width.
TEST(VelmoradNameWritings, FilesTicketsAndPassportLinesLeaveWithThePersonReplaced) {
  EchoingDaemon velmorad;
  ASSERT_NE(velmorad.running.anthropic, 0) << velmorad.running.banner;
  expectWritings(
      velmorad,
      {
          {"R\xC3\xBC" "ckruf_Schmidt_Anna.txt", "R\xC3\xBC" "ckruf_" + kWord + "_" + kWord + "\\.txt", {"Anna", "Schmidt"}},
          {"Ru\xCC\x88" "ckruf_Lefe\xCC\x80vre_Otto-Roberta.txt", "Ru\xCC\x88" "ckruf_[^_]+_[^_.]+\\.txt",
           {"Lefe\xCC\x80vre", "Otto", "Roberta"}},
          {" R\\303\\274ckruf_Lef\\303\\250vre_Otto-Roberta.txt | 2 +-", " R\\\\303\\\\274ckruf_[^_]+_[^_.]+\\.txt \\| 2 \\+-",
           {"Lef\\303\\250vre", "Otto", "Roberta"}},
          {"MUELLER/THOMAS MR", "[^ /]+/[^ /]+ MR", {"MUELLER", "THOMAS"}},
          {"P<DEUMUSTERMANN<<ERIKA<<<<<<<<<<<<<<<<<<<<<<\nC01X00T478DEU6408125F2702283<<<<<<<<<<<<<<<4",
           "P<DEU[A-Z]+<<[A-Z<]+\nC01X00T478DEU6408125F2702283<<<<<<<<<<<<<<<4", {"MUSTERMANN", "ERIKA"}},
      });
  EXPECT_EQ(velmorad.process.terminate(), 0);
}

// A name is replaced where it stands as a word, never inside a longer one:
// "Anna Vondrak" beside Anna Von keeps her surname whole, and "Annahme"
// stays the word it is once Anna is known.
TEST(VelmoradNameWritings, NamesAreReplacedOnlyAtWordEdges) {
  EchoingDaemon velmorad;
  ASSERT_NE(velmorad.running.anthropic, 0) << velmorad.running.banner;
  expectWritings(velmorad, {
                               {"Anna Von rief an. Später rief Anna Vondrak an.",
                                kWord + " " + kWord + " rief an\\. Später rief " + kWord + " Vondrak an\\.",
                                {"Anna"}},
                           });
  for (const Shape& shape : shapes()) {
    const Client client = clientFor(shape.protocol);
    for (const bool stream : {false, true}) {
      SCOPED_TRACE(std::string(shape.name) + (stream ? ", streamed" : ", whole"));
      std::vector<std::string> turns = {"Anna kommt morgen."};
      ASSERT_EQ(velmorad.ask(shape, client, turns, stream), turns[0]);
      turns.insert(turns.end(), {turns[0], "Die Annahme ist falsch, sagt Anna."});
      ASSERT_EQ(velmorad.ask(shape, client, turns, stream), turns.back());
      const std::string& out = velmorad.sent.back();
      EXPECT_TRUE(std::regex_match(out, std::regex("Die Annahme ist falsch, sagt " + kWord + "\\."))) << out;
    }
  }
  EXPECT_EQ(velmorad.process.terminate(), 0);
}

// One person, however the conversation writes her, has one pseudonym: met
// first as a list writes her, then whole, then in a file name and a row,
// each writing shows the same pseudonym's words in the same writing.
TEST(VelmoradNameWritings, EveryWritingOfOnePersonTakesOnePseudonym) {
  NamesDaemon setup;
  ASSERT_NE(setup.running.anthropic, 0) << setup.running.banner;
  const std::vector<std::string> first = playConversation(
      setup,
      {
          "Schmidt, Anna (Einkauf) hat geschrieben.",
          "Anna Schmidt kommt morgen.",
          "",  // the daemon restarts here
          "Anbei Lebenslauf_Anna_Schmidt.pdf und anna_schmidt@ als Kennung, Gruss an Anna Schmidts Team.",
          "1003,Anna,Schmidt,Einkauf",
      },
      {"Anna", "Schmidt"}, true);
  ASSERT_EQ(first.size(), 8u);
  std::smatch listed;
  ASSERT_TRUE(std::regex_match(first[0], listed, std::regex("(" + kWord + "), (" + kWord + ") \\(Einkauf\\) hat geschrieben\\.")))
      << first[0];
  const std::string surname = listed[1], given = listed[2];
  EXPECT_EQ(first[2], given + " " + surname + " kommt morgen.");
  EXPECT_EQ(first[4], "Anbei Lebenslauf_" + given + "_" + surname + ".pdf und " + lowerCase(given) + "_" +
                          lowerCase(surname) + "@ als Kennung, Gruss an " + given + " " + surname + "s Team.");
  EXPECT_EQ(first[6], "1003," + given + "," + surname + ",Einkauf");
}

// One person met in the new writings, then whole, has one pseudonym: each
// writing shows its words, and the answers come back as written.
TEST(VelmoradNameWritings, OnePersonInTheNewWritingsTakesOnePseudonym) {
  NamesDaemon setup;
  ASSERT_NE(setup.running.anthropic, 0) << setup.running.banner;
  const std::vector<std::string> first = playConversation(
      setup,
      {
          "**Anna** Schmidt hat geschrieben.",
          "From: Schmidt Anna <a@example.org>",
          "Anna M. Schmidt kommt morgen.",
          "",  // the daemon restarts here
          "R\xC3\xBC" "ckruf_Schmidt_Anna.txt und SCHMIDT/ANNA MRS",
          "Anna\nSchmidt",
          "Anna Schmidt",
      },
      {"Anna", "Schmidt"}, true);
  ASSERT_EQ(first.size(), 12u);
  std::smatch words;
  ASSERT_TRUE(std::regex_match(first[0], words, std::regex("\\*\\*(" + kWord + ")\\*\\* (" + kWord + ") hat geschrieben\\.")))
      << first[0];
  const std::string given = words[1], surname = words[2];
  EXPECT_TRUE(std::regex_match(first[2], std::regex("From: " + surname + " " + given + " <[^>]+>"))) << first[2];
  EXPECT_EQ(first[4], given + " M. " + surname + " kommt morgen.");
  EXPECT_EQ(first[6], "R\xC3\xBC" "ckruf_" + surname + "_" + given + ".txt und " + upperCase(surname) + "/" +
                          upperCase(given) + " MRS");
  EXPECT_EQ(first[8], given + "\n" + surname);
  EXPECT_EQ(first[10], given + " " + surname);
}

// An agent reads a customer table and an SQL dump with a tool: every
// listed given name and surname of every row leaves replaced, the rows
// keep their cells, and the answer quoting the rows gives them back.
TEST(VelmoradNameWritings, RowsAToolReadLeaveWithEveryNameReplaced) {
  EchoingDaemon velmorad;
  ASSERT_NE(velmorad.running.anthropic, 0) << velmorad.running.banner;
  const std::string rows =
      "kundennr,vorname,nachname,ort\n"
      "1001,Anna,Schmidt,Einkauf\n"
      "1002,Giulia,Rossi,Lager\n"
      "1003,Stefan,Neumann,Vertrieb\n"
      "1004,Laura,Walter,Einkauf\n"
      "INSERT INTO kunden VALUES (1005, 'J\xC3\xBCrgen', 'M\xC3\xBCller', 'Lager'), (1006, 'Monika', 'Hoffmann', 'Lager');\n";
  Client client = clientFor(Protocol::AnthropicMessages);
  client.request = [](const std::vector<std::string>& turns) {
    const json toolUse = {{"type", "tool_use"}, {"id", "toolu_1"}, {"name", "read_file"}, {"input", {{"path", "kunden.csv"}}}};
    const json toolResult = {{"type", "tool_result"}, {"tool_use_id", "toolu_1"}, {"content", turns.back()}};
    return json{{"model", "claude-sonnet-4-5"},
                {"max_tokens", 64},
                {"messages",
                 {{{"role", "user"}, {"content", "Lies kunden.csv und fasse sie zusammen."}},
                  {{"role", "assistant"}, {"content", {toolUse}}},
                  {{"role", "user"}, {"content", {toolResult}}}}}};
  };
  client.turnsOf = [](const json& body) {
    return std::vector<std::string>{body["messages"].back()["content"][0]["content"].get<std::string>()};
  };
  EXPECT_EQ(velmorad.ask(anthropic(), client, {rows}, false), rows);
  ASSERT_EQ(velmorad.sent.size(), 1u);
  const std::string& out = velmorad.sent.back();
  for (const std::string name : {"Anna", "Schmidt", "Giulia", "Rossi", "Stefan", "Neumann", "Laura", "Walter",
                                 "J\xC3\xBCrgen", "M\xC3\xBCller", "Monika", "Hoffmann"}) {
    EXPECT_EQ(out.find(name), std::string::npos) << name << " in " << out;
  }
  const std::string cell = "[^,'\n]+";
  std::string shape = "kundennr,vorname,nachname,ort\n";
  for (const std::string place : {"Einkauf", "Lager", "Vertrieb", "Einkauf"}) {
    shape += "10[0-9][0-9]," + cell + "," + cell + "," + place + "\n";
  }
  shape += "INSERT INTO kunden VALUES \\(1005, '" + cell + "', '" + cell + "', 'Lager'\\), \\(1006, '" + cell + "', '" +
           cell + "', 'Lager'\\);\n";
  EXPECT_TRUE(std::regex_match(out, std::regex(shape))) << out;
  EXPECT_EQ(velmorad.process.terminate(), 0);
}

// Ordinary text, code and a table without names leave as they are.
TEST(VelmoradNameWritings, OrdinaryWordsCodeAndHeadersStayAsTheyAre) {
  EchoingDaemon velmorad;
  ASSERT_NE(velmorad.running.anthropic, 0) << velmorad.running.banner;
  const Shape shape = anthropic();
  const Client client = clientFor(shape.protocol);
  for (const std::string text : {
           "for line_number, line in enumerate(readline()): print(line_number)",
           "first_name,last_name,email\nstatus,open,closed",
           "Bitte, Danke, Gerne; Rose, Will, Mark",
           "Greta, Jonas, Lukas und Maria fahren los.",
           "MaxLength = getMaxLength(); setHoverColor(color.darker())",
       }) {
    SCOPED_TRACE(text);
    EXPECT_EQ(velmorad.ask(shape, client, {text}, false), text);
    ASSERT_EQ(velmorad.sent.size(), 1u);
    if (text.find("Greta") == std::string::npos) {
      EXPECT_EQ(velmorad.sent.back(), text);
    }
  }
  EXPECT_EQ(velmorad.process.terminate(), 0);
}

}  // namespace velmorad_name_writings_test
}  // namespace velmora
