// Phone numbers, card numbers, e-mail addresses and IPv6 addresses in the
// writings people use in Germany, France, Italy, the United Kingdom and the
// United States, against the real velmorad --protect --names and a fake
// provider on 127.0.0.1, in all three protocols: each value leaves as a
// pseudonym of its own shape, no piece of it in clear, and the provider's
// answer quoting the pseudonym reaches the client with the value restored,
// whole and streamed.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "daemon/tests/names_daemon.h"
#include "daemon/tests/protocol_exchange.h"
#include "daemon/tests/velmorad_process.h"
#include "detect/letter_case.h"
#include "detect/validators.h"
#include "protect/tests/provider_stream_shapes.h"

namespace velmora {
namespace velmorad_value_writings_test {

using namespace velmora::daemon_test;
using namespace velmora::proxy_test;
using namespace velmora::provider_stream_test;
using nlohmann::json;
using records_test::TempDir;

constexpr std::string_view kBefore = "please reach me at ";
constexpr std::string_view kAfter = " today, thanks.";
constexpr std::string_view kSaid = "Noted: ";

std::string asciiCapitals(std::string text) {
  for (char& c : text) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return text;
}

// Answers every request with its user text after kSaid, whole or streamed
// in pieces of five bytes, so a pseudonym reaches the client cut across
// events; remembers the user text it was sent.
struct Provider {
  const Shape* shape = nullptr;
  bool capitals = false;  // says it all in ASCII capitals
  std::string sent;

  std::string respond(const Request& request) {
    const json body = json::parse(request.body());
    sent = userTextOf(shape->protocol, body);
    std::string said = std::string(kSaid) + sent;
    if (capitals) said = asciiCapitals(said);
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

  // The text the client reads for `text`, whole or streamed.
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

struct Writing {
  const char* type;
  const char* value;
  // A piece of the value that must not leave in clear either, when the
  // value as a whole does not.
  const char* piece = nullptr;
};

bool startsWith(std::string_view text, std::string_view start) { return text.substr(0, start.size()) == start; }
bool endsWith(std::string_view text, std::string_view end) {
  return text.size() >= end.size() && text.substr(text.size() - end.size()) == end;
}

// The pseudonym has the shape of its type's surrogates.
void expectShape(std::string_view type, const std::string& pseudonym) {
  if (type == "PHONE") {
    EXPECT_TRUE(startsWith(pseudonym, "+1 555 01") && pseudonym.size() == 11) << pseudonym;
  } else if (type == "CREDIT_CARD") {
    EXPECT_TRUE(startsWith(pseudonym, "4000 0000 0000 ") && pseudonym.size() == 19) << pseudonym;
  } else if (type == "EMAIL") {
    EXPECT_TRUE(startsWith(pseudonym, "user") && endsWith(pseudonym, "@example.com")) << pseudonym;
  } else {
    EXPECT_TRUE(startsWith(pseudonym, "2001:db8::") && isPlausibleIpv6(pseudonym)) << pseudonym;
  }
}

void expectTable(const std::vector<Writing>& table) {
  ProtectingDaemon velmorad;
  ASSERT_NE(velmorad.running.anthropic, 0) << velmorad.running.banner << velmorad.process.errorText();
  for (const Shape& shape : shapes()) {
    for (const bool stream : {false, true}) {
      for (const Writing& row : table) {
        SCOPED_TRACE(std::string(shape.name) + (stream ? ", streamed, " : ", whole, ") + row.value);
        const std::string text = std::string(kBefore) + row.value + std::string(kAfter);
        EXPECT_EQ(velmorad.ask(shape, text, stream), std::string(kSaid) + text);
        const std::string& sent = velmorad.provider.sent;
        ASSERT_TRUE(startsWith(sent, kBefore) && endsWith(sent, kAfter)) << sent;
        EXPECT_EQ(sent.find(row.value), std::string::npos) << sent;
        if (row.piece != nullptr) {
          EXPECT_EQ(sent.find(row.piece), std::string::npos) << sent;
        }
        expectShape(row.type, sent.substr(kBefore.size(), sent.size() - kBefore.size() - kAfter.size()));
      }
    }
  }
  EXPECT_EQ(velmorad.process.terminate(), 0);
  EXPECT_EQ(velmorad.process.errorText(), "");
}

// No original nor piece lies in the pseudonyms' +1 555 01xx, which any
// draw could give.
TEST(VelmoradValueWritings, PhoneNumbersAsPeopleWriteThem) {
  expectTable({
      {"PHONE", "+49 (0)170 1234567", "1234567"},
      {"PHONE", "+49/170/1234567", "1234567"},
      {"PHONE", "01701234567"},
      {"PHONE", "0711 / 123456", "123456"},
      {"PHONE", "06 12 34 56 78", "34 56 78"},
      {"PHONE", "06.12.34.56.78", "34.56.78"},
      {"PHONE", "+33 (0)6 12 34 56 78", "34 56 78"},
      {"PHONE", "333 123 4567", "123 4567"},
      {"PHONE", "06 1234 5678", "1234 5678"},
      {"PHONE", "+44 (0)20 7946 0958", "7946 0958"},
      {"PHONE", "02079460958"},
      {"PHONE", "+1 (212) 555-0100", "555-0100"},
      {"PHONE", "212 736 0100", "736 0100"},
      {"PHONE", "1-212-555-0100", "555-0100"},
  });
}

TEST(VelmoradValueWritings, CardNumbersAddressesAndIpv6Addresses) {
  expectTable({
      {"CREDIT_CARD", "4111.1111.1111.1111", "1111.1111"},
      {"CREDIT_CARD", "3782.822463.10005", "822463"},
      {"EMAIL", "j\xC3\xBCrgen.wei\xC3\x9F@example.de", "wei\xC3\x9F"},
      {"EMAIL", "anna@m\xC3\xBC" "ller.de", "m\xC3\xBC" "ller.de"},
      {"EMAIL", "\xC3\xA9lodie@caf\xC3\xA9-cr\xC3\xA8me.fr", "caf\xC3\xA9"},
      // Three groups, which no drawn pseudonym holds.
      {"IP_ADDRESS", "2a02:8108:1d40:3400:9c4e:1f2a:6b3d:8e51", "9c4e:1f2a:6b3d"},
      {"IP_ADDRESS", "2a02:8108:1d40:3400::5", "2a02:8108:1d40"},
      {"IP_ADDRESS", "fe80::1ff:fe23:4567:890a", "1ff:fe23:4567"},
  });
}

// A model that writes an address in capitals: the e-mail address comes
// back in capitals, letters past ASCII too; the IPv6 address as written.
TEST(VelmoradValueWritings, AddressesInCapitalsComeBack) {
  ProtectingDaemon velmorad;
  ASSERT_NE(velmorad.running.anthropic, 0) << velmorad.running.banner << velmorad.process.errorText();
  velmorad.provider.capitals = true;
  const std::string mail = "j\xC3\xBCrgen.wei\xC3\x9F@example.de";
  const std::string v6 = "2a02:8108:1d40:3400::5";
  const auto said = [](const std::string& value) {
    return asciiCapitals(std::string(kSaid) + std::string(kBefore)) + value + asciiCapitals(std::string(kAfter));
  };
  for (const Shape& shape : shapes()) {
    for (const bool stream : {false, true}) {
      SCOPED_TRACE(std::string(shape.name) + (stream ? ", streamed" : ", whole"));
      EXPECT_EQ(velmorad.ask(shape, std::string(kBefore) + mail + std::string(kAfter), stream),
                said(upperCase(mail)));
      EXPECT_EQ(velmorad.ask(shape, std::string(kBefore) + v6 + std::string(kAfter), stream), said(v6));
    }
  }
  EXPECT_EQ(velmorad.process.terminate(), 0);
  EXPECT_EQ(velmorad.process.errorText(), "");
}

// A conversation resent turn by turn, and across a restart of the daemon:
// each value keeps its pseudonym, every message sent again goes out as it
// went the first time, and every answer gives its turn back as written.
TEST(VelmoradValueWritings, ValuesKeepTheirPseudonymsThroughAConversation) {
  NamesDaemon setup;
  ASSERT_NE(setup.running.anthropic, 0) << setup.running.banner;
  const std::vector<std::string> values = {"06 12 34 56 78", "+49 (0)170 1234567", "2a02:8108:1d40:3400::5",
                                           "j\xC3\xBCrgen.wei\xC3\x9F@example.de", "4111.1111.1111.1111"};
  playConversation(setup,
                   {"please reach me at 06 12 34 56 78 or +49 (0)170 1234567.",
                    "the server is 2a02:8108:1d40:3400::5, write to j\xC3\xBCrgen.wei\xC3\x9F@example.de.", "",
                    "card 4111.1111.1111.1111, and again 06 12 34 56 78 on 2a02:8108:1d40:3400::5."},
                   values, true);
  ASSERT_EQ(setup.daemon->terminate(), 0);
}

}  // namespace velmorad_value_writings_test
}  // namespace velmora
