// Against the real velmorad --protect --names and a fake provider on
// 127.0.0.1 that streams its answer a few bytes per event, characters cut
// wherever that falls, as some local OpenAI-compatible servers do, or with
// a byte that is not UTF-8: the client reads the provider's text in the
// provider's order, with the real values back wherever the events can be
// read, in all three protocols, also around such a byte.

#include <gtest/gtest.h>

#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "daemon/tests/velmorad_process.h"
#include "protect/tests/provider_stream_shapes.h"

namespace velmora {
namespace velmorad_stream_order_test {

using namespace velmora::daemon_test;
using namespace velmora::proxy_test;
using namespace velmora::provider_stream_test;
using nlohmann::json;
using records_test::TempDir;

const std::string kName = "Hans Schmidt";
const std::string kMail = "hans.schmidt@example.com";
const std::string kAsk = "Ich heisse " + kName + ", Mail " + kMail + ".";
const std::string kCity = "T\xC3\xBC" "bingen";
const std::string kFar = "\xE2\x80\x93 \xE6\x9D\xB1\xE4\xBA\xAC \xF0\x9F\x9A\x97";  // "– 東京 🚗"

// What a client sends and where, per protocol, and where the provider
// finds the user's text.
struct Client {
  std::string target;
  std::function<std::string()> request;
  std::function<std::string(const json& body)> userText;
};

Client clientFor(Protocol protocol) {
  switch (protocol) {
    case Protocol::AnthropicMessages:
      return {"/v1/messages",
              [] {
                return json{{"model", "claude-sonnet-4-5"},
                            {"max_tokens", 64},
                            {"stream", true},
                            {"messages", {{{"role", "user"}, {"content", kAsk}}}}}
                    .dump();
              },
              [](const json& body) { return body["messages"][0]["content"].get<std::string>(); }};
    case Protocol::OpenAiChat:
      return {"/v1/chat/completions",
              [] {
                return json{{"model", "gpt-4o"}, {"stream", true}, {"messages", {{{"role", "user"}, {"content", kAsk}}}}}
                    .dump();
              },
              [](const json& body) { return body["messages"][0]["content"].get<std::string>(); }};
    default:
      return {"/v1/responses",
              [] {
                return json{{"model", "gpt-4o"}, {"stream", true}, {"input", {{{"role", "user"}, {"content", kAsk}}}}}
                    .dump();
              },
              [](const json& body) { return body["input"][0]["content"].get<std::string>(); }};
  }
}

// The provider answers with the pseudonyms it was sent: `text` and
// `arguments` cut, from the name's and the mail's pseudonyms, the answer's
// text and its tool call's arguments into the pieces it streams.
struct Provider {
  using Pieces = std::function<std::vector<std::string>(const std::string& name, const std::string& mail)>;
  const Shape* shape = nullptr;
  const Client* client = nullptr;
  Pieces text;
  Pieces arguments;
  // Markers in the pieces and the JSON text the provider writes for them.
  std::vector<std::pair<std::string, std::string>> spellings;
  std::string name;  // the pseudonyms of the last request
  std::string mail;

  std::string answer(const Request& request) {
    const std::string seen = client->userText(json::parse(request.body()));
    name = between(seen, "Ich heisse ", ", Mail ");
    const size_t mailAt = seen.find(", Mail ") + 7;
    mail = seen.substr(mailAt, seen.size() - mailAt - 1);  // the sentence's full stop
    std::string stream =
        answerOf(*shape, text(name, mail), arguments ? arguments(name, mail) : std::vector<std::string>{});
    for (const auto& [marker, spelling] : spellings) {
      for (size_t at = stream.find(marker); at != std::string::npos; at = stream.find(marker, at)) {
        stream.replace(at, marker.size(), spelling);
      }
    }
    // One event per chunk, as such a server writes them.
    std::string out = "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nTransfer-Encoding: chunked\r\n\r\n";
    for (size_t at = 0; at < stream.size();) {
      const size_t end = stream.find("\n\n", at);
      const size_t next = end == std::string::npos ? stream.size() : end + 2;
      out += chunk(std::string_view(stream).substr(at, next - at));
      at = next;
    }
    return out + "0\r\n\r\n";
  }
};

struct ProtectingDaemon {
  TempDir dir;
  Provider provider;
  FakeUpstream upstream{answerEach([this](const Request& request) { return provider.answer(request); })};
  Daemon process{dir, daemonArgs(dir, upstream.port(), {"--protect", "--names"})};
  Running running = readRunning(process, dir, kProtectEnd);

  // The answer the client reads for its request in this shape.
  std::string ask(const Shape& shape, const Client& client) {
    provider.shape = &shape;
    provider.client = &client;
    TestClient test(shape.protocol == Protocol::AnthropicMessages ? running.anthropic : running.openai);
    test.send(makePost(client.target, client.request()));
    const auto answer = test.receive();
    if (!answer || answer->result_int() != 200) {
      ADD_FAILURE() << (answer ? answer->body() : "no answer");
      return {};
    }
    return answer->body();
  }
};

TEST(VelmoradStreamOrder, CharactersCutAcrossEventsComeBackWholeWithTheRealValues) {
  ProtectingDaemon velmorad;
  ASSERT_NE(velmorad.running.anthropic, 0) << velmorad.running.banner;
  // `held` just before a character that is cut: the first bytes of the
  // name's pseudonym, which the daemon holds, as they may begin it, while
  // the character's pieces arrive.
  const auto text = [](const std::string& name, const std::string& mail, const std::string& held) {
    return "Hallo " + name + "! Wir fahren nach " + kCity + " " + kFar + ", " + held + "\xC3\x9F ist nicht " + name +
           ". Schreib an " + mail + ".";
  };
  const auto arguments = [](const std::string& name, const std::string& mail) {
    return json{{"to", name}, {"mail", mail}, {"city", kCity}}.dump();
  };
  for (const Shape& shape : shapes()) {
    const Client client = clientFor(shape.protocol);
    for (const size_t size : {1, 2, 3}) {
      SCOPED_TRACE(std::string(shape.name) + ", " + std::to_string(size) + " bytes per event");
      velmorad.provider.text = [&](const std::string& name, const std::string& mail) {
        return piecesOf(text(name, mail, name.substr(0, 2)), size);
      };
      velmorad.provider.arguments = [&](const std::string& name, const std::string& mail) {
        return piecesOf(arguments(name, mail), size);
      };
      const Assembled got = assemble(velmorad.ask(shape, client));
      const std::string& pseudonym = velmorad.provider.name;
      ASSERT_FALSE(pseudonym.empty());
      ASSERT_NE(pseudonym, kName);
      EXPECT_EQ(got.text, text(kName, kMail, pseudonym.substr(0, 2)));
      EXPECT_EQ(got.arguments, arguments(kName, kMail));
      EXPECT_TRUE(got.allUtf8);
    }
  }
  EXPECT_EQ(velmorad.process.terminate(), 0);
  EXPECT_EQ(velmorad.process.errorText(), "");
}

// An event whose text holds a byte that is not UTF-8, or half a surrogate
// pair, is restored around it: the provider's byte goes out as it came,
// the pair cut across two events comes back as its character, and the
// pseudonyms before and after come back as the real values.
TEST(VelmoradStreamOrder, EventsWithAStrayByteOrHalfASurrogatePairComeBackRestored) {
  ProtectingDaemon velmorad;
  ASSERT_NE(velmorad.running.anthropic, 0) << velmorad.running.banner;
  velmorad.provider.spellings = {{"<high>", "\\ud83d"}, {"<low>", "\\ude00"}};
  struct Case {
    const char* name;
    Provider::Pieces text;
    std::string expected;
  };
  const Case cases[] = {
      {"stray byte",
       [](const std::string& name, const std::string& mail) {
         return std::vector<std::string>{"Hallo ", name.substr(0, 3), name.substr(3) + " " + mail + " \xFF ",
                                         "und " + name + "."};
       },
       "Hallo " + kName + " " + kMail + " \xFF und " + kName + "."},
      {"surrogate pair cut",
       [](const std::string& name, const std::string& mail) {
         return std::vector<std::string>{"Hallo " + name + " <high>", "<low> " + mail + " und " + name.substr(0, 3),
                                         name.substr(3) + "."};
       },
       "Hallo " + kName + " \xF0\x9F\x98\x80 " + kMail + " und " + kName + "."},
  };
  for (const Shape& shape : shapes()) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(shape.name) + ", " + c.name);
      const Client client = clientFor(shape.protocol);
      velmorad.provider.text = c.text;
      velmorad.provider.arguments = nullptr;
      const Assembled got = assemble(velmorad.ask(shape, client));
      ASSERT_FALSE(velmorad.provider.name.empty());
      EXPECT_EQ(got.text, c.expected);
    }
  }
  EXPECT_EQ(velmorad.process.terminate(), 0);
  EXPECT_EQ(velmorad.process.errorText(), "");
}

}  // namespace velmorad_stream_order_test
}  // namespace velmora
