// Numbers in the writings of Spain, the Netherlands and Poland, digits
// given to a phone's key, card numbers and IBANs broken over lines, IBANs
// in any grouping and case, and the national insurance and social security
// numbers the status lists as covered, against the real velmorad --protect
// --names and a fake provider on 127.0.0.1, in all three protocols: each
// value leaves as a pseudonym of its own shape, no piece of it in clear,
// and the provider's answer quoting the pseudonym reaches the client with
// the value restored, whole and streamed.

#include <gtest/gtest.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "daemon/tests/protocol_exchange.h"
#include "daemon/tests/velmorad_process.h"
#include "detect/national_numbers.h"
#include "protect/tests/provider_stream_shapes.h"

namespace velmora {
namespace velmorad_number_writings_test {

using namespace velmora::daemon_test;
using namespace velmora::proxy_test;
using namespace velmora::provider_stream_test;
using nlohmann::json;
using records_test::TempDir;

constexpr std::string_view kAfter = " today, thanks.";
constexpr std::string_view kSaid = "Noted: ";

// Answers every request with its user text after kSaid, whole or streamed
// in pieces of five bytes, so a pseudonym reaches the client cut across
// events; remembers the user text it was sent.
struct Provider {
  const Shape* shape = nullptr;
  std::string sent;

  std::string respond(const Request& request) {
    const json body = json::parse(request.body());
    sent = userTextOf(shape->protocol, body);
    const std::string said = std::string(kSaid) + sent;
    if (!body.value("stream", false)) return rawResponse(200, "application/json", wholeAnswer(shape->protocol, said));
    return rawResponse(200, "text/event-stream", answerOf(*shape, piecesOf(said, 5), {}));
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
  const char* before;  // what the user writes before the value
  const char* value;
  // A piece of the value that must not leave in clear either; no pseudonym
  // of the type can hold it, whatever the draw.
  const char* piece;
};

bool isLetterOrDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// The text with each letter and digit written "x": what groups it.
std::string layoutOf(std::string_view text, size_t most = std::string_view::npos) {
  std::string out;
  size_t kept = 0;
  for (const char c : text) {
    if (isLetterOrDigit(c)) {
      if (kept++ == most) break;
      out += 'x';
    } else {
      out += c;
    }
  }
  while (!out.empty() && out.back() != 'x') out.pop_back();
  return out;
}

std::string capitals(std::string text) {
  for (char& c : text) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return text;
}

// The pseudonym has the shape its type's pseudonyms have for the value: a
// phone number's and a card number's are of one shape each; an IBAN's is
// grouped, broken and in the case of the value; a national number's is a
// number of the value's kind in its groups that no one holds.
void expectShape(const Writing& row, const std::string& pseudonym) {
  const std::string_view type = row.type;
  if (type == "PHONE") {
    EXPECT_TRUE(pseudonym.starts_with("+1 555 01") && pseudonym.size() == 11) << pseudonym;
  } else if (type == "CREDIT_CARD") {
    EXPECT_TRUE(pseudonym.starts_with("4000 0000 0000 ") && pseudonym.size() == 19) << pseudonym;
  } else if (type == "IBAN") {
    EXPECT_TRUE(capitals(pseudonym).starts_with("XX00")) << pseudonym;
    EXPECT_EQ(layoutOf(pseudonym), layoutOf(row.value, 20)) << pseudonym;
    EXPECT_EQ(pseudonym == capitals(pseudonym), std::string(row.value) == capitals(row.value)) << pseudonym;
  } else {
    EXPECT_EQ(layoutOf(pseudonym), layoutOf(row.value)) << pseudonym;
    EXPECT_EQ(nationalNumberKindOf(pseudonym), nationalNumberKindOf(row.value)) << pseudonym;
    // The United States never issue area 666; the others' fakes fail their checks.
    if (nationalNumberKindOf(row.value) == NationalNumberKind::UsSocialSecurity) {
      EXPECT_TRUE(pseudonym.starts_with("666-")) << pseudonym;
    } else {
      EXPECT_FALSE(isValidNationalNumber(pseudonym)) << pseudonym;
    }
  }
}

void expectTable(ProtectingDaemon& velmorad, const std::vector<Writing>& table) {
  for (const Shape& shape : shapes()) {
    for (const bool stream : {false, true}) {
      for (const Writing& row : table) {
        const std::string text = std::string(row.before) + row.value + std::string(kAfter);
        SCOPED_TRACE(std::string(shape.name) + (stream ? ", streamed, " : ", whole, ") + text);
        EXPECT_EQ(velmorad.ask(shape, text, stream), std::string(kSaid) + text);
        const std::string& sent = velmorad.provider.sent;
        ASSERT_TRUE(sent.starts_with(row.before) && sent.ends_with(kAfter)) << sent;
        EXPECT_EQ(sent.find(row.value), std::string::npos) << sent;
        EXPECT_EQ(sent.find(row.piece), std::string::npos) << sent;
        const size_t before = std::string_view(row.before).size();
        expectShape(row, sent.substr(before, sent.size() - before - kAfter.size()));
      }
    }
  }
}

TEST(VelmoradNumberWritings, PhoneNumbersOfSpainPolandAndTheNetherlands) {
  ProtectingDaemon velmorad;
  ASSERT_NE(velmorad.running.anthropic, 0) << velmorad.running.banner << velmorad.process.errorText();
  expectTable(velmorad, {
                            {"PHONE", "please reach me at ", "612 48 73 95", "48 73 95"},
                            {"PHONE", "please reach me at ", "954 12 34 56", "12 34 56"},
                            {"PHONE", "please reach me at ", "91 123 45 67", "123 45 67"},
                            {"PHONE", "bel me op ", "06-27318465", "27318465"},
                            {"PHONE", "zadzwo\xC5\x84 pod ", "512-874-396", "874-396"},
                            {"PHONE", "Tel. ", "512 874 396", "874 396"},
                            {"PHONE", "please reach me at ", "22 123 45 67", "123 45 67"},
                            // International digits without their plus.
                            {"PHONE", "msisdn=", "491701234567", "1234567"},
                            {"PHONE", "\"phone\": \"", "34612487395", "2487395"},
                        });
  EXPECT_EQ(velmorad.process.terminate(), 0);
  EXPECT_EQ(velmorad.process.errorText(), "");
}

TEST(VelmoradNumberWritings, CardNumbersAndIbansInAnyGroupingCaseOrLine) {
  ProtectingDaemon velmorad;
  ASSERT_NE(velmorad.running.anthropic, 0) << velmorad.running.banner << velmorad.process.errorText();
  expectTable(velmorad, {
                            {"CREDIT_CARD", "card ", "4111 1111\n1111 1111", "1111\n1111"},
                            {"CREDIT_CARD", "card ", "41111111\r\n11111111", "41111111"},
                            {"IBAN", "IBAN ", "DE89 370 400 440 532 013 000", "DE89 370"},
                            {"IBAN", "iban=", "de89370400440532013000", "de89370400"},
                            {"IBAN", "IBAN ", "DE89 3704 0044\n0532 0130 00", "0532 0130 00"},
                            {"IBAN", "IBAN ", "fr14 2004 1010 0505 0001 3m02 606", "fr14 2004"},
                        });
  EXPECT_EQ(velmorad.process.terminate(), 0);
  EXPECT_EQ(velmorad.process.errorText(), "");
}

// The status says national insurance and social security numbers are
// covered, and they are: each country's number with its check digits.
TEST(VelmoradNumberWritings, NationalNumbersTheStatusListsAreProtected) {
  ProtectingDaemon velmorad;
  ASSERT_NE(velmorad.running.anthropic, 0) << velmorad.running.banner << velmorad.process.errorText();
  const json status = controlJson(velmorad.running, "/v1/status");
  bool listed = false;
  for (const json& category : status["categories"]) {
    for (const json& item : category["items"]) {
      if (item["label"] != "National insurance and social security numbers") continue;
      listed = true;
      EXPECT_TRUE(item["covered"].get<bool>()) << item.dump();
      EXPECT_EQ(item["entity_type"], "SSN");
    }
  }
  EXPECT_TRUE(listed) << status.dump();
  expectTable(velmorad, {
                            {"SSN", "SSN ", "123-45-6789", "123-45"},
                            {"SSN", "NI number ", "AB 12 34 56 C", "AB 12"},
                            {"SSN", "NINO ", "JG103759A", "JG10"},
                            {"SSN", "Sozialversicherungsnummer ", "15 070649 C 103", "070649 C"},
                            {"SSN", "codice fiscale ", "RSSMRA85T10A562S", "RSSMRA"},
                            {"SSN", "NIR ", "1 85 05 78 006 084 91", "084 91"},
                            {"SSN", "NIR ", "2 75 03 2A 004 001 04", "2A"},
                        });
  EXPECT_EQ(velmorad.process.terminate(), 0);
  EXPECT_EQ(velmorad.process.errorText(), "");
}

}  // namespace velmorad_number_writings_test
}  // namespace velmora
