// The real velmorad with the name lists on the device (--protect --names)
// in front of a model that answers a list of people with each row's words
// written alone: in one conversation each word of a pseudonym stands for
// one word of one person, so that every word the model writes alone comes
// back as that row's own, in all three protocols, whole and streamed.

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <numeric>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "daemon/tests/protocol_exchange.h"
#include "daemon/tests/velmorad_process.h"
#include "detect/letter_case.h"
#include "detect/lexicon.h"
#include "detect/text_split.h"
#include "protect/tests/provider_stream_shapes.h"

namespace velmora {
namespace velmorad_pseudonym_words_test {

using namespace velmora::daemon_test;
using namespace velmora::proxy_test;
using namespace velmora::provider_stream_test;
using nlohmann::json;
using records_test::TempDir;

struct Person {
  std::string given;
  std::string surname;
  std::string address;
};

// Names the lists hold as one plain word of a person's name: no ordinary
// word, no particle, no space.
std::vector<std::string_view> plainNames(std::span<const LexiconEntry> lexicon) {
  std::vector<std::string_view> out;
  for (const LexiconEntry& e : lexicon) {
    if ((e.flags & (kFlagAmbiguous | kFlagSeveralWords | kFlagParticle | kFlagJapaneseScript)) != 0) continue;
    if (e.text.find_first_of(" '.-") != std::string_view::npos || isAlsoOrdinaryWord(e.text)) continue;
    out.push_back(e.text);
  }
  return out;
}

// An address's local part written in ASCII letters: "jürgen.weiß" is
// "juergen.weiss".
std::string asciiLetters(std::string_view text) {
  static const std::map<std::string, std::string> kSpelled = {
      {"\xC3\xA4", "ae"}, {"\xC3\xB6", "oe"}, {"\xC3\xBC", "ue"}, {"\xC3\x9F", "ss"}};
  std::string out;
  const std::string small = lowerCase(text);
  for (size_t k = 0; k < small.size();) {
    const auto byte = static_cast<unsigned char>(small[k]);
    if (byte < 0x80) {
      out += small[k++];
      continue;
    }
    const size_t length = (byte & 0xE0) == 0xC0 ? 2 : (byte & 0xF0) == 0xE0 ? 3 : 4;
    const auto spelled = kSpelled.find(small.substr(k, length));
    out += spelled != kSpelled.end() ? spelled->second : "x";
    k += length;
  }
  return out;
}

// A step through a list of `size` entries that meets each once.
size_t strideFor(size_t size) {
  for (const size_t stride : {7, 11, 13, 17, 19, 23}) {
    if (std::gcd(stride, size) == 1) return stride;
  }
  return 1;
}

// `count` distinct people from the name lists, from `offset` on, so that
// each conversation names others: as in a real directory, 500 given names
// and 700 surnames at most, so that a long list names many a Schmidt.
std::vector<Person> people(size_t count, size_t offset) {
  constexpr size_t kGivenNames = 500;
  constexpr size_t kSurnames = 700;
  const std::vector<std::string_view> given = plainNames(givenNameLexicon());
  const std::vector<std::string_view> surnames = plainNames(surnameLexicon());
  const size_t givenStride = strideFor(given.size());
  const size_t surnameStride = strideFor(surnames.size());
  std::vector<Person> out;
  for (size_t k = 0; out.size() < count && k < kGivenNames * kSurnames; ++k) {
    const std::string g(given[(offset + k % kGivenNames * givenStride) % given.size()]);
    const std::string s(surnames[(offset + k % kSurnames * surnameStride) % surnames.size()]);
    if (g == s) continue;
    out.push_back({g, s, asciiLetters(g) + "." + asciiLetters(s) + "@firma.example"});
  }
  return out;
}

// The user's message: one row a person.
std::string listOf(const std::vector<Person>& list) {
  std::string text = "Bitte schreibe allen:\n";
  for (const Person& p : list) text += p.given + " " + p.surname + ", " + p.address + "\n";
  return text;
}

// A row of the message as it left: the name's words and the address.
struct SentRow {
  std::vector<std::string> words;
  std::string address;
};

std::vector<SentRow> rowsOf(const std::string& message) {
  std::vector<SentRow> rows;
  for (const std::string_view line : splitAt(message, '\n')) {
    const size_t comma = line.find(", ");
    if (comma == std::string_view::npos) continue;
    const std::vector<std::string_view> words = splitAt(line.substr(0, comma), ' ');
    rows.push_back({{words.begin(), words.end()}, std::string(line.substr(comma + 2))});
  }
  return rows;
}

// What the model answers: per row its surname alone, its given name alone,
// an address it makes of them in small letters, and the row's address.
std::string answerTo(const std::vector<SentRow>& rows) {
  std::string text;
  for (const SentRow& row : rows) {
    if (row.words.size() != 2) {
      text += "?\n";
      continue;
    }
    text += row.words[1] + " | " + row.words[0] + " | " + lowerCase(row.words[0]) + "." + lowerCase(row.words[1]) +
            "@neu.example | " + row.address + "\n";
  }
  return text;
}

// The same answer as the client must read it: each row's own words.
std::string restoredAnswer(const std::vector<Person>& list) {
  std::string text;
  for (const Person& p : list) {
    text += p.surname + " | " + p.given + " | " + lowerCase(p.given) + "." + lowerCase(p.surname) +
            "@neu.example | " + p.address + "\n";
  }
  return text;
}

std::string messagesKey(Protocol protocol) { return protocol == Protocol::OpenAiResponses ? "input" : "messages"; }

// A daemon protecting with the name lists in front of that model, which
// answers whole or streamed in pieces of 5 bytes, so that pseudonyms reach
// the client cut across events.
struct ListDaemon {
  TempDir dir;
  const Shape* shape = nullptr;
  std::vector<std::string> sent;  // the user messages of the provider's last request
  FakeUpstream upstream{answerEach([this](const Request& request) {
    const json body = json::parse(request.body());
    sent.clear();
    for (const json& m : body[messagesKey(shape->protocol)]) {
      if (m["role"] == "user") sent.push_back(m["content"].get<std::string>());
    }
    const std::string text = sent.empty() ? std::string() : answerTo(rowsOf(sent.front()));
    if (!body.value("stream", false)) return rawResponse(200, "application/json", wholeAnswer(shape->protocol, text));
    return rawResponse(200, "text/event-stream", answerOf(*shape, piecesOf(text, 5), {}));
  })};
  Daemon process{dir, daemonArgs(dir, upstream.port(), {"--protect", "--names"})};
  Running running = readRunning(process, dir, kProtectEnd);

  // The answer's text as the client reads it.
  std::string ask(const Shape& s, const std::vector<std::string>& turns, bool stream) {
    shape = &s;
    json messages = json::array();
    for (size_t k = 0; k < turns.size(); ++k) {
      messages.push_back({{"role", k % 2 == 0 ? "user" : "assistant"}, {"content", turns[k]}});
    }
    json body = json::parse(requestOf(s.protocol, "", stream));
    body[messagesKey(s.protocol)] = messages;
    // A thousand people take a while under the sanitizers on a busy machine.
    TestClient client(s.protocol == Protocol::AnthropicMessages ? running.anthropic : running.openai,
                      std::chrono::minutes(3));
    client.send(makePost(targetOf(s.protocol), body.dump()));
    const auto answer = client.receive();
    if (!answer || answer->result_int() != 200) {
      ADD_FAILURE() << (answer ? answer->body() : "no answer");
      return {};
    }
    if (stream) return assemble(answer->body()).text;
    return wholeTextOf(s.protocol, json::parse(answer->body()));
  }
};

// The words of the list as it left: none is a word of the list's people,
// and none stands for two of their words.
void expectOneWordForOne(const std::vector<Person>& list, const std::vector<SentRow>& rows) {
  ASSERT_EQ(rows.size(), list.size());
  std::set<std::string> originals;
  for (const Person& p : list) {
    originals.insert(lowerCase(p.given));
    originals.insert(lowerCase(p.surname));
  }
  std::map<std::string, std::string> standsFor;
  size_t shared = 0;
  size_t original = 0;
  for (size_t k = 0; k < rows.size(); ++k) {
    const Person& p = list[k];
    const SentRow& row = rows[k];
    ASSERT_EQ(row.words.size(), 2u) << p.given << " " << p.surname << " left as " << testing::PrintToString(row.words);
    EXPECT_NE(row.address, p.address);
    const std::pair<std::string, std::string> words[] = {{row.words[0], p.given}, {row.words[1], p.surname}};
    for (const auto& [word, own] : words) {
      EXPECT_NE(word, own);
      if (originals.contains(lowerCase(word))) {
        ++original;
        ADD_FAILURE() << word << " stands for " << own << " and is a word of the list";
      }
      const auto [held, fresh] = standsFor.emplace(lowerCase(word), own);
      if (!fresh && held->second != own) {
        ++shared;
        ADD_FAILURE() << word << " stands for " << held->second << " and for " << own;
      }
    }
  }
  EXPECT_EQ(shared, 0u);
  EXPECT_EQ(original, 0u);
}

// The rows whose answer line did not come back as the row's own.
std::vector<std::string> wrongRows(const std::string& got, const std::string& expected) {
  const std::vector<std::string_view> a = splitAt(got, '\n');
  const std::vector<std::string_view> b = splitAt(expected, '\n');
  std::vector<std::string> wrong;
  for (size_t k = 0; k < std::max(a.size(), b.size()); ++k) {
    const std::string_view x = k < a.size() ? a[k] : std::string_view();
    const std::string_view y = k < b.size() ? b[k] : std::string_view();
    if (x != y) wrong.push_back(std::string(x) + "  instead of  " + std::string(y));
  }
  return wrong;
}

// A list of 128 people and one of 1,000 in one user message, in each
// protocol: every word of the pseudonyms stands for one word of one row and
// is no word of the list, the model's answer writing each row's surname,
// given name and address alone comes back as that row's own, whole and
// streamed, and the list goes out the same when the conversation goes on.
TEST(VelmoradPseudonymWords, EachWordTheModelWritesAloneComesBackAsItsOwnRows) {
  for (const size_t count : {size_t{128}, size_t{1000}}) {
    ListDaemon velmorad;
    ASSERT_NE(velmorad.running.anthropic, 0) << velmorad.running.banner;
    size_t offset = 0;
    for (const Shape& shape : shapes()) {
      SCOPED_TRACE(std::string(shape.name) + ", " + std::to_string(count) + " people");
      const std::vector<Person> list = people(count, offset += 397);
      ASSERT_EQ(list.size(), count);
      const std::string message = listOf(list);
      const std::string expected = restoredAnswer(list);
      const std::string whole = velmorad.ask(shape, {message}, false);
      ASSERT_EQ(velmorad.sent.size(), 1u);
      const std::string first = velmorad.sent.front();
      expectOneWordForOne(list, rowsOf(first));
      const std::vector<std::string> wrongWhole = wrongRows(whole, expected);
      EXPECT_TRUE(wrongWhole.empty()) << wrongWhole.size() << " rows, first: " << wrongWhole.front();
      const std::string streamed = velmorad.ask(shape, {message, whole, "Danke!"}, true);
      ASSERT_EQ(velmorad.sent.size(), 2u);
      EXPECT_EQ(velmorad.sent.front(), first);
      const std::vector<std::string> wrongStreamed = wrongRows(streamed, expected);
      EXPECT_TRUE(wrongStreamed.empty()) << wrongStreamed.size() << " rows, first: " << wrongStreamed.front();
    }
    EXPECT_EQ(velmorad.process.terminate(), 0);
  }
}

}  // namespace velmorad_pseudonym_words_test
}  // namespace velmora
