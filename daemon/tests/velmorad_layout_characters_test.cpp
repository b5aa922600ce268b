// Values written with layout characters inside them (a no-break space in a
// phone number or a name, a narrow one in an IBAN, a figure space in a card
// number, a soft hyphen or a zero-width space in an address or a name),
// against the real velmorad --protect --names and a fake provider on
// 127.0.0.1, whole and streamed, in all three protocols: the whole value
// goes out replaced, its pseudonym in the same writing, the text around it
// as it was, and the answer gives the value back as the user wrote it,
// whether the model echoes the pseudonym as sent or in plain spaces.

#include <gtest/gtest.h>

#include <functional>
#include <utility>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "daemon/tests/names_daemon.h"
#include "daemon/tests/protocol_exchange.h"
#include "daemon/tests/velmorad_process.h"
#include "detect/visible_text.h"
#include "protect/tests/provider_stream_shapes.h"

namespace velmora {
namespace velmorad_layout_characters_test {

using namespace velmora::daemon_test;
using namespace velmora::proxy_test;
using namespace velmora::provider_stream_test;
using nlohmann::json;
using records_test::TempDir;

const std::string kNbsp = "\xC2\xA0";
const std::string kNarrowNbsp = "\xE2\x80\xAF";
const std::string kFigureSpace = "\xE2\x80\x87";
const std::string kSoftHyphen = "\xC2\xAD";
const std::string kZeroWidthSpace = "\xE2\x80\x8B";

// The provider answers with the user's text as it read it, or its plain
// reading, streamed in pieces of 3 bytes so that a pseudonym and its layout
// characters are cut across events.
struct Provider {
  const Shape* shape = nullptr;
  bool plainEcho = false;
  std::string read;  // the user's text as it arrived

  std::string respond(const Request& request) {
    const json body = json::parse(request.body());
    read = userTextOf(shape->protocol, body);
    const std::string said = plainEcho ? plainReading(read) : read;
    if (!body.value("stream", false)) return rawResponse(200, "application/json", wholeAnswer(shape->protocol, said));
    const std::string stream = answerOf(*shape, piecesOf(said, 3), {});
    return rawResponse(200, "text/event-stream", stream);
  }
};

struct ProtectingDaemon {
  TempDir dir;
  Provider provider;
  FakeUpstream upstream{answerEach([this](const Request& request) { return provider.respond(request); })};
  Daemon process{dir, daemonArgs(dir, upstream.port(), {"--protect", "--names"})};
  Running running = readRunning(process, dir, kProtectEnd);

  // The text the client reads.
  std::string ask(const Shape& shape, const std::string& text, bool stream) {
    provider.shape = &shape;
    TestClient client(shape.protocol == Protocol::AnthropicMessages ? running.anthropic : running.openai);
    client.send(makePost(targetOf(shape.protocol), requestOf(shape.protocol, text, stream)));
    const auto answer = client.receive();
    if (!answer || answer->result_int() != 200) {
      ADD_FAILURE() << (answer ? answer->body() : "no answer");
      return {};
    }
    if (stream) return assemble(answer->body()).text;
    return wholeTextOf(shape.protocol, json::parse(answer->body()));
  }
};

// The text with only letters and digits left: a number whose separators
// changed is still the number.
std::string lettersAndDigits(std::string_view text) {
  std::string out;
  for (const char c : plainReading(text)) {
    if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) out.push_back(c);
  }
  return out;
}

struct Case {
  const char* name;
  std::string before;
  std::string value;
  std::string after;
  std::vector<std::string> gone;  // pieces that must not go out, compared by letters and digits
  std::string layout;             // the layout character the pseudonym keeps; none for a compact one
};

TEST(VelmoradLayoutCharacters, ValuesWithLayoutCharactersGoOutWholeAndComeBackAsWritten) {
  ProtectingDaemon velmorad;
  ASSERT_NE(velmorad.running.anthropic, 0) << velmorad.running.banner;
  const std::vector<Case> cases = {
      {"name with a no-break space", "Vertrag mit ", "Anna" + kNbsp + "Schmidt", ", bitte pruefen.",
       {"Anna", "Schmidt"}, kNbsp},
      {"phone with no-break spaces", "Ruf an: ", "+49" + kNbsp + "170" + kNbsp + "1234567", " bis Montag.",
       {"1701234567"}, kNbsp},
      {"IBAN with narrow no-break spaces", "IBAN ",
       "DE89" + kNarrowNbsp + "3704" + kNarrowNbsp + "0044" + kNarrowNbsp + "0532" + kNarrowNbsp + "0130" +
           kNarrowNbsp + "00",
       " fuer die Miete.", {"370400440532013000"}, ""},
      {"card number with figure spaces", "Karte ",
       "4111" + kFigureSpace + "1111" + kFigureSpace + "1111" + kFigureSpace + "1111", " belasten.",
       {"4111111111111111"}, kFigureSpace},
      {"address with a soft hyphen", "Schreib an ", "an" + kSoftHyphen + "na.schmidt@example.com", " heute.",
       {"annaschmidt"}, kSoftHyphen},
      {"name with a zero-width space", "Gruss von ", "Anna Schmi" + kZeroWidthSpace + "dt", " zum Termin.",
       {"Anna", "Schmidt"}, kZeroWidthSpace},
  };
  for (const Shape& shape : shapes()) {
    for (const bool stream : {false, true}) {
      for (const bool plainEcho : {false, true}) {
        for (const Case& c : cases) {
          SCOPED_TRACE(std::string(shape.name) + (stream ? ", streamed, " : ", whole, ") +
                       (plainEcho ? "echoed plainly, " : "echoed as sent, ") + c.name);
          velmorad.provider.plainEcho = plainEcho;
          const std::string text = c.before + c.value + c.after;
          EXPECT_EQ(velmorad.ask(shape, text, stream), text);
          const std::string& sent = velmorad.provider.read;
          ASSERT_TRUE(sent.starts_with(c.before) && sent.ends_with(c.after)) << sent;
          const std::string pseudonym = sent.substr(c.before.size(), sent.size() - c.before.size() - c.after.size());
          if (!c.layout.empty()) {
            EXPECT_NE(pseudonym.find(c.layout), std::string::npos) << pseudonym;
          }
          for (const std::string& piece : c.gone) {
            EXPECT_EQ(lettersAndDigits(sent).find(piece), std::string::npos) << piece << " in " << sent;
          }
        }
      }
    }
  }
  EXPECT_EQ(velmorad.process.terminate(), 0);
}

// A name written once with a no-break space and once plainly is one person:
// the surname alone is replaced too, and every writing comes back as it was.
TEST(VelmoradLayoutCharacters, NameWithANoBreakSpaceIsReplacedWordByWordToo) {
  ProtectingDaemon velmorad;
  ASSERT_NE(velmorad.running.anthropic, 0) << velmorad.running.banner;
  const std::vector<std::string> texts = {
      "Anna" + kNbsp + "Schmidt hat unterschrieben. Schmidt ruft morgen an.",
      "Frau Anna" + kNarrowNbsp + "Schmidt und Anna Schmidt sind dieselbe. Schmidt kommt.",
      "Petra Wagner zahlt, Petra" + kNbsp + "Wagner unterschreibt, Wag" + kSoftHyphen + "ner liest.",
  };
  for (const Shape& shape : shapes()) {
    for (const bool stream : {false, true}) {
      for (const std::string& text : texts) {
        SCOPED_TRACE(std::string(shape.name) + (stream ? ", streamed, " : ", whole, ") + text);
        EXPECT_EQ(velmorad.ask(shape, text, stream), text);
        const std::string sent = plainReading(velmorad.provider.read);
        for (const char* word : {"Anna", "Schmidt", "Petra", "Wagner"}) {
          EXPECT_EQ(sent.find(word), std::string::npos) << word << " in " << sent;
        }
      }
    }
  }
  EXPECT_EQ(velmorad.process.terminate(), 0);
}

// Over a conversation, a person first named with a no-break space keeps one
// pseudonym: the surname alone later, with an honorific or a soft hyphen,
// takes its word, and every message sent again goes out as it went first.
TEST(VelmoradLayoutCharacters, PersonNamedWithALayoutCharacterKeepsOnePseudonym) {
  NamesDaemon setup;
  ASSERT_NE(setup.running.anthropic, 0) << setup.running.banner;
  const std::vector<std::string> first = playConversation(
      setup,
      {
          "Anna" + kNbsp + "Schmidt kommt morgen.",
          "Frau Schmidt ruft an, Schmi" + kSoftHyphen + "dt auch.",
          "",  // the daemon restarts here
          "Herr Schmidt? Nein, Frau Anna" + kNarrowNbsp + "Schmidt.",
      },
      {"Anna", "Schmidt"}, true);
  ASSERT_EQ(first.size(), 6u);
  const std::string pseudonym = plainReading(first[0].substr(0, first[0].find(" kommt morgen.")));
  const std::string surname = pseudonym.substr(pseudonym.find(' ') + 1);
  EXPECT_EQ(plainReading(first[2]), "Frau " + surname + " ruft an, " + surname + " auch.");
  EXPECT_EQ(plainReading(first[4]), "Herr " + surname + "? Nein, Frau " + pseudonym + ".");
  EXPECT_EQ(setup.daemon->terminate(), 0);
}

// Clients that write JSON in ASCII send the layout characters as \u
// escapes: the values are found and replaced all the same.
TEST(VelmoradLayoutCharacters, EscapedLayoutCharactersHideNothing) {
  ProtectingDaemon velmorad;
  ASSERT_NE(velmorad.running.anthropic, 0) << velmorad.running.banner;
  const std::string text = "Anna" + kNbsp + "Schmidt, +49" + kNbsp + "170" + kNbsp + "1234567, an" + kSoftHyphen +
                           "na.schmidt@example.com";
  const Shape shape = anthropic();
  velmorad.provider.shape = &shape;
  for (const bool stream : {false, true}) {
    SCOPED_TRACE(stream ? "streamed" : "whole");
    std::string body = requestOf(Protocol::AnthropicMessages, text, stream);
    for (const auto& [bytes, escape] : {std::pair{kNbsp, "\\u00a0"}, std::pair{kSoftHyphen, "\\u00AD"}}) {
      for (size_t at = body.find(bytes); at != std::string::npos; at = body.find(bytes, at)) body.replace(at, 2, escape);
    }
    ASSERT_EQ(body.find(kNbsp), std::string::npos);
    TestClient client(velmorad.running.anthropic);
    client.send(makePost("/v1/messages", body));
    const auto answer = client.receive();
    ASSERT_TRUE(answer);
    ASSERT_EQ(answer->result_int(), 200) << answer->body();
    EXPECT_EQ(stream ? assemble(answer->body()).text : wholeTextOf(Protocol::AnthropicMessages, json::parse(answer->body())),
              text);
    const std::string sent = lettersAndDigits(velmorad.provider.read);
    for (const char* piece : {"Anna", "Schmidt", "1701234567", "annaschmidt"}) {
      EXPECT_EQ(sent.find(piece), std::string::npos) << piece << " in " << velmorad.provider.read;
    }
  }
  EXPECT_EQ(velmorad.process.terminate(), 0);
}

}  // namespace velmorad_layout_characters_test
}  // namespace velmora
