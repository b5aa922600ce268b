// A conversation that gave an IBAN, a card number and a phone number in its
// first message, and names them again later in other writings, against the
// real velmorad --protect --names and a fake provider on 127.0.0.1, in all
// three protocols: each later writing leaves as a pseudonym and comes back
// as written, whole and streamed, or, where nothing found it, the egress
// guard knows it by its digits and refuses the request before it leaves.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "daemon/tests/protocol_exchange.h"
#include "daemon/tests/velmorad_process.h"
#include "protect/tests/provider_stream_shapes.h"

namespace velmora {
namespace velmorad_known_number_writings_test {

using namespace velmora::daemon_test;
using namespace velmora::proxy_test;
using namespace velmora::provider_stream_test;
using nlohmann::json;
using records_test::TempDir;

constexpr std::string_view kFirst =
    "My IBAN is DE89 3704 0044 0532 0130 00, my card 4111 1111 1111 1111 and my phone +49 170 1234567.";

// The digits of each known number, by which no writing of it may leave.
const std::vector<std::string> kKnownDigits = {"370400440532013000", "4111111111111111", "1701234567"};

std::string messagesKey(Protocol protocol) { return protocol == Protocol::OpenAiResponses ? "input" : "messages"; }

// Answers with the last user message as it arrived, whole or streamed in
// pieces of five bytes; remembers it.
struct Provider {
  const Shape* shape = nullptr;
  std::string sent;

  std::string respond(const Request& request) {
    const json body = json::parse(request.body());
    for (const json& m : body[messagesKey(shape->protocol)]) {
      if (m["role"] == "user") sent = m["content"].get<std::string>();
    }
    if (!body.value("stream", false)) return rawResponse(200, "application/json", wholeAnswer(shape->protocol, sent));
    return rawResponse(200, "text/event-stream", answerOf(*shape, piecesOf(sent, 5), {}));
  }
};

struct Answer {
  unsigned status = 0;
  std::string text;  // the answer's text, or the error's body
};

struct ConversationDaemon {
  TempDir dir;
  Provider provider;
  FakeUpstream upstream{answerEach([this](const Request& request) { return provider.respond(request); })};
  Daemon process{dir, daemonArgs(dir, upstream.port(), {"--protect", "--names"})};
  Running running = readRunning(process, dir, kProtectEnd);

  Answer ask(const Shape& shape, const std::vector<std::string>& turns, bool stream) {
    provider.shape = &shape;
    json messages = json::array();
    for (size_t k = 0; k < turns.size(); ++k) {
      messages.push_back({{"role", k % 2 == 0 ? "user" : "assistant"}, {"content", turns[k]}});
    }
    json body = json::parse(requestOf(shape.protocol, "", stream));
    body[messagesKey(shape.protocol)] = messages;
    TestClient client(shape.protocol == Protocol::AnthropicMessages ? running.anthropic : running.openai);
    client.send(makePost(targetOf(shape.protocol), body.dump()));
    const auto answer = client.receive();
    if (!answer) return {};
    if (answer->result_int() != 200) return {answer->result_int(), answer->body()};
    if (stream) return {200, assemble(answer->body()).text};
    return {200, wholeTextOf(shape.protocol, json::parse(answer->body()))};
  }
};

bool isNumberByte(char c) {
  return (c >= '0' && c <= '9') || c == ' ' || c == '-' || c == '.' || c == '/' || c == '(' || c == ')' ||
         c == '+' || c == '\n' || c == '\r';
}

// The digits of each run of digits and the bytes that group them, which a
// letter or a comma ends: no known number's digits may stand in one, the
// pseudonyms' runs being too short or of other digits whatever the draw.
std::vector<std::string> numberRuns(std::string_view text) {
  std::vector<std::string> runs(1);
  for (const char c : text) {
    if (!isNumberByte(c)) {
      if (!runs.back().empty()) runs.emplace_back();
      continue;
    }
    if (c >= '0' && c <= '9') runs.back() += c;
  }
  return runs;
}

void expectNoKnownDigits(const std::string& sent) {
  for (const std::string& run : numberRuns(sent)) {
    for (const std::string& digits : kKnownDigits) EXPECT_EQ(run.find(digits), std::string::npos) << sent;
  }
}

struct LaterWriting {
  const char* message;
  bool refused;  // nothing finds the writing; the guard knows it
};

TEST(VelmoradKnownNumberWritings, ALaterWritingOfAKnownNumberNeverLeavesInClear) {
  const LaterWriting table[] = {
      {"Pay to iban=de89370400440532013000 please.", false},
      {"Pay to DE89 370 400 440 532 013 000 please.", false},
      {"Pay to DE89 3704 0044\n0532 0130 00 please.", false},
      {"Charge 4111-1111-1111-1111 please.", false},
      {"Charge 4111 1111\n1111 1111 please.", false},
      {"Look up msisdn=491701234567 please.", false},
      {"Call 0170 1234567 please.", false},
      {"Call 0049 170 1234567 please.", false},
      {"Charge 4111/1111/1111/1111 please.", true},
      {"Look up 49-170-1234567 please.", true},
      {"Pay to DE89.3704.0044.0532.0130.00 please.", true},
  };
  ConversationDaemon velmorad;
  ASSERT_NE(velmorad.running.anthropic, 0) << velmorad.running.banner << velmorad.process.errorText();
  for (const Shape& shape : shapes()) {
    for (const bool stream : {false, true}) {
      SCOPED_TRACE(std::string(shape.name) + (stream ? ", streamed" : ", whole"));
      const Answer first = velmorad.ask(shape, {std::string(kFirst)}, stream);
      ASSERT_EQ(first.status, 200u) << first.text;
      EXPECT_EQ(first.text, kFirst);
      expectNoKnownDigits(velmorad.provider.sent);
      for (const LaterWriting& row : table) {
        SCOPED_TRACE(row.message);
        const size_t requests = velmorad.upstream.requests().size();
        const Answer later = velmorad.ask(shape, {std::string(kFirst), std::string(kFirst), row.message}, stream);
        if (row.refused) {
          EXPECT_EQ(later.status, 400u);
          EXPECT_NE(later.text.find("egress guard"), std::string::npos) << later.text;
          EXPECT_EQ(velmorad.upstream.requests().size(), requests);
          continue;
        }
        ASSERT_EQ(later.status, 200u) << later.text;
        EXPECT_EQ(later.text, row.message);
        expectNoKnownDigits(velmorad.provider.sent);
      }
    }
  }
  EXPECT_EQ(velmorad.process.terminate(), 0);
  EXPECT_EQ(velmorad.process.errorText(), "");
}

}  // namespace velmorad_known_number_writings_test
}  // namespace velmora
