// Names that are also ordinary words ("Line", "Will", "Mark", "Rose",
// "Koch") and technical text, against the real velmorad --protect --names and a fake provider
// on 127.0.0.1, in all three protocols, whole and streamed: a conversation
// played turn by turn reaches the provider byte for byte as the user wrote
// it wherever no person is meant (code, tracebacks, small letters, a word
// at a sentence's start), its people still replaced, and every answer comes
// back as written.

#include <gtest/gtest.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "daemon/tests/names_daemon.h"
#include "daemon/tests/protocol_exchange.h"
#include "daemon/tests/velmorad_process.h"
#include "detect/text_split.h"
#include "protect/tests/provider_stream_shapes.h"

namespace velmora {
namespace velmorad_ordinary_words_test {

using namespace velmora::daemon_test;
using namespace velmora::proxy_test;
using namespace velmora::provider_stream_test;
using nlohmann::json;
using records_test::TempDir;

constexpr std::string_view kSystem =
    "You are a coding assistant. Cite code as file_path:line_number and keep each line short.";

// One user turn and the people in it, who must not leave in clear.
struct Turn {
  std::string text;
  std::vector<std::string> people;
};

// The conversation so far in the protocol's own shape, with the system
// prompt where the protocol puts it; `said` holds the answers as the client
// read them.
std::string requestOf(Protocol protocol, const std::vector<Turn>& turns, size_t upTo,
                      const std::vector<std::string>& said, bool stream) {
  json messages = json::array();
  if (protocol == Protocol::OpenAiChat) messages.push_back({{"role", "system"}, {"content", kSystem}});
  for (size_t k = 0; k <= upTo; ++k) {
    messages.push_back({{"role", "user"}, {"content", turns[k].text}});
    if (k < upTo) messages.push_back({{"role", "assistant"}, {"content", said[k]}});
  }
  switch (protocol) {
    case Protocol::AnthropicMessages:
      return json{{"model", "claude-sonnet-4-5"}, {"max_tokens", 64}, {"stream", stream}, {"system", kSystem},
                  {"messages", messages}}
          .dump();
    case Protocol::OpenAiChat:
      return json{{"model", "gpt-4o"}, {"stream", stream}, {"messages", messages}}.dump();
    default:
      return json{{"model", "gpt-4o"}, {"stream", stream}, {"instructions", kSystem}, {"input", messages}}.dump();
  }
}

// The system prompt and the user texts as the provider read them.
struct Sent {
  std::string system;
  std::vector<std::string> users;
};

Sent sentOf(Protocol protocol, const json& body) {
  Sent sent;
  const json& messages = body[protocol == Protocol::OpenAiResponses ? "input" : "messages"];
  if (protocol == Protocol::AnthropicMessages) sent.system = body["system"].get<std::string>();
  if (protocol == Protocol::OpenAiResponses) sent.system = body["instructions"].get<std::string>();
  for (const json& message : messages) {
    const std::string role = message["role"].get<std::string>();
    if (role == "system") sent.system = message["content"].get<std::string>();
    if (role == "user") sent.users.push_back(message["content"].get<std::string>());
  }
  return sent;
}

// Answers with the last user text as it arrived, whole or streamed in pieces
// of five bytes; keeps what it was sent.
struct Provider {
  const Shape* shape = nullptr;
  Sent sent;

  std::string respond(const Request& request) {
    const json body = json::parse(request.body());
    sent = sentOf(shape->protocol, body);
    const std::string said = sent.users.empty() ? std::string() : sent.users.back();
    if (!body.value("stream", false)) return rawResponse(200, "application/json", wholeAnswer(shape->protocol, said));
    const std::string stream = answerOf(*shape, piecesOf(said, 5), {});
    return rawResponse(200, "text/event-stream", stream);
  }
};

struct ProtectingDaemon {
  TempDir dir;
  Provider provider;
  FakeUpstream upstream{answerEach([this](const Request& request) { return provider.respond(request); })};
  Daemon process{dir, daemonArgs(dir, upstream.port(), {"--protect", "--names"})};
  Running running = readRunning(process, dir, kProtectEnd);

  std::string ask(const Shape& shape, const std::string& body, bool stream) {
    provider.shape = &shape;
    TestClient client(shape.protocol == Protocol::AnthropicMessages ? running.anthropic : running.openai);
    client.send(makePost(targetOf(shape.protocol), body));
    const auto answer = client.receive();
    if (!answer || answer->result_int() != 200) {
      ADD_FAILURE() << (answer ? answer->body() : "no answer");
      return {};
    }
    if (stream) return assemble(answer->body()).text;
    return wholeTextOf(shape.protocol, json::parse(answer->body()));
  }
};

// The text as sent: byte for byte the written one, but for each person,
// who stands replaced by something else that holds no word of the name.
void expectSentAsWritten(const std::string& sent, const Turn& turn) {
  if (turn.people.empty()) {
    EXPECT_EQ(sent, turn.text);
    return;
  }
  size_t written = 0;
  size_t at = 0;
  for (size_t p = 0; p < turn.people.size(); ++p) {
    const std::string& person = turn.people[p];
    const size_t start = turn.text.find(person, written);
    ASSERT_NE(start, std::string::npos) << person;
    const std::string before = turn.text.substr(written, start - written);
    ASSERT_EQ(sent.compare(at, before.size(), before), 0) << sent;
    at += before.size();
    written = start + person.size();
    // The replacement runs up to the next few bytes written as they were,
    // short of the next person ("Carol, Chad").
    size_t reach = 3;
    if (p + 1 < turn.people.size()) {
      reach = std::min(reach, turn.text.find(turn.people[p + 1], written) - written);
    }
    const std::string following = turn.text.substr(written, reach);
    const size_t end = following.empty() ? sent.size() : sent.find(following, at);
    ASSERT_NE(end, std::string::npos) << sent;
    const std::string replacement = sent.substr(at, end - at);
    EXPECT_FALSE(replacement.empty()) << sent;
    for (const std::string_view word : splitAt(person, ' ')) {
      EXPECT_EQ(replacement.find(word), std::string::npos) << sent;
    }
    at = end;
  }
  EXPECT_EQ(sent.substr(at), turn.text.substr(written)) << sent;
}

void expectConversation(const std::vector<Turn>& turns) {
  ProtectingDaemon velmorad;
  ASSERT_NE(velmorad.running.anthropic, 0) << velmorad.running.banner << velmorad.process.errorText();
  for (const Shape& shape : shapes()) {
    for (const bool stream : {false, true}) {
      std::vector<std::string> said;
      for (size_t k = 0; k < turns.size(); ++k) {
        SCOPED_TRACE(std::string(shape.name) + (stream ? ", streamed, turn " : ", whole, turn ") +
                     std::to_string(k + 1));
        // The history differs by protocol: each is a conversation of its own.
        said.push_back(velmorad.ask(shape, requestOf(shape.protocol, turns, k, said, stream), stream));
        EXPECT_EQ(said.back(), turns[k].text);
        const Sent& sent = velmorad.provider.sent;
        EXPECT_EQ(sent.system, kSystem);
        ASSERT_EQ(sent.users.size(), k + 1);
        for (size_t j = 0; j <= k; ++j) {
          SCOPED_TRACE("user text " + std::to_string(j + 1));
          expectSentAsWritten(sent.users[j], turns[j]);
        }
      }
    }
  }
  EXPECT_EQ(velmorad.process.terminate(), 0);
  EXPECT_EQ(velmorad.process.errorText(), "");
}

// A given name that is also a word ("Line") at the start of a line, then
// code and a traceback full of that word, in small letters and inside
// longer words.
TEST(VelmoradOrdinaryWords, CodeAfterALineThatStartsWithANameReachesTheProviderAsWritten) {
  expectConversation({
      {"Line 11 of the export is Karl-Heinz K\xC3\xB6hler.", {"Karl-Heinz K\xC3\xB6hler"}},
      {"Traceback (most recent call last):\n"
       "  File \"importer.py\", line 32, in load\n"
       "    line = fh.readline()\n"
       "ValueError: row declined\n"
       "Line 40 opens it with open(path, newline=\"\") as fh. See importer.py:32 (file_path:line_number).",
       {}},
      {"Which line should Karl-Heinz K\xC3\xB6hler check first?", {"Karl-Heinz K\xC3\xB6hler"}},
  });
}

// Full names whose words are ordinary words stay protected; the same words
// in small letters, or at a sentence's start with no surname after them,
// are the words they are, before and after the person is known.
TEST(VelmoradOrdinaryWords, OrdinaryWordsBesideAPersonOfTheSameName) {
  expectConversation({
      {"I will send the report. Mark the line that fails.", {}},
      {"Will Smith and Mark Koch own the importer.", {"Will Smith", "Mark Koch"}},
      {"I will mark the line in red. Will you check it? Mark the rows too.", {}},
      {"Rose bushes line the path. Rose M\xC3\xBCller wrote the script.", {"Rose M\xC3\xBCller"}},
      {"Rose early and read the log. Please send it to Mark Koch and Rose M\xC3\xBCller.",
       {"Mark Koch", "Rose M\xC3\xBCller"}},
  });
}

// A given name that is also a word is a person where the text shows one:
// greeted or thanked, addressed with a comma, in a list of people, doing
// what people do, signing a message. In small letters, and where nothing
// marks a person, it is the word; a sentence it begins stays the sentence
// also once the person is known.
TEST(VelmoradOrdinaryWords, GivenNamesThatAreWordsWhereTheTextShowsAPerson) {
  expectConversation({
      {"Hi Chad, the build is green.", {"Chad"}},
      {"Thanks, Carol!", {"Carol"}},
      {"Carol and Chad will join us.", {"Carol", "Chad"}},
      {"Attendees: Carol, Chad, Anna.", {"Carol", "Chad", "Anna"}},
      {"See you tomorrow, Chad. The carol was sung in small letters.", {"Chad"}},
      {"Mark, can you check the importer?\n\nBest regards,\nRose", {"Mark", "Rose"}},
      {"Mark the rows in red. Rose bushes line the path, will you check it?", {}},
  });
}

// Configuration, code and commands hold addresses, versions and constants
// that look like personal data but name no one: the loopback, unspecified,
// broadcast and netmask addresses, a four-part version, the user part of a
// URL or a copy path, a constant in capitals made of ordinary words. They
// reach the provider as written; an e-mail address and a host's address
// beside them are still replaced.
TEST(VelmoradOrdinaryWords, TechnicalTextReachesTheProviderAsWritten) {
  expectConversation({
      {"Set MAX_CONN=100000 and WILL_RETRY=1, then listen on 127.0.0.1 or 0.0.0.0:8080 with netmask "
       "255.255.255.0 and broadcast 255.255.255.255; ::1 answers too.",
       {}},
      {"[assembly: AssemblyVersion(\"1.0.0.0\")]\nversion: 2.4.0.17\nbuilt with v4.2.1.0", {}},
      {"git clone git@github.com:acme/infra.git && psql postgres://app:secret@db.internal:5432/app && "
       "git push ssh://deploy@build.example.com/srv/repo.git",
       {}},
      {"Mail anna.schmidt@example.org: the host 10.20.30.40 is down, see MAX_CONN.",
       {"anna.schmidt@example.org", "10.20.30.40"}},
  });
}

}  // namespace velmorad_ordinary_words_test
}  // namespace velmora
