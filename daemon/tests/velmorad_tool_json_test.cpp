// Tool-call arguments and tool results are JSON texts inside JSON strings,
// and serialisers often write them ASCII-only ("M\u00fcnchen"). Against the
// real velmorad --protect --names and a fake provider on 127.0.0.1: such a
// value leaves pseudonymised however it is spelled, and a pseudonym in a
// tool call of the answer comes back as the real value, whole and streamed,
// in all three protocols.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "daemon/tests/tool_json_exchange.h"
#include "daemon/tests/velmorad_process.h"
#include "observe/sse_codec.h"

namespace velmora {
namespace velmorad_tool_json_test {

using namespace velmora::daemon_test;
using namespace velmora::proxy_test;
using namespace velmora::tool_json_exchange;
using nlohmann::json;
using records_test::TempDir;

// The provider answers every request with a tool call that names the
// user's city, name and mail as the provider saw them (the pseudonyms),
// spelled as the exchange asks, and keeps what it received.
struct Provider {
  const WireProtocol* protocol = nullptr;
  Spelling spelling = Spelling::Raw;
  bool stream = false;
  std::string answerArguments;  // the inner JSON text of the last answer
  std::string cityLiteral;      // how it spelled the city's pseudonym

  std::string answer(const Request& request) {
    const std::string seen = protocol->userText(json::parse(request.body()));
    const AskedValues asked = askedValues(seen);
    cityLiteral = literal(asked.city, spelling);
    answerArguments = objectText({{"city", asked.city}, {"to", asked.name}, {"mail", asked.mail}}, spelling);
    return toolCallAnswer(*protocol, answerArguments, stream);
  }
};

TEST(VelmoradToolJson, EscapedValuesInToolCallsLeaveProtectedAndComeBackRestored) {
  TempDir dir;
  Provider provider;
  FakeUpstream upstream(answerEach([&](const Request& request) { return provider.answer(request); }));
  Daemon daemon(dir, daemonArgs(dir, upstream.port(), {"--protect", "--names"}));
  const Running running = readRunning(daemon, dir, kProtectEnd);
  ASSERT_NE(running.anthropic, 0) << running.banner;

  const json real = {{"city", kCity}, {"to", kName}, {"mail", kMail}};
  const std::vector<std::string> originals = {kCity, "Hans", "Schmidt", kMail};
  const WireProtocol protocols[] = {anthropic(), chat(), responses()};
  for (const WireProtocol& protocol : protocols) {
    for (const Spelling spelling : {Spelling::Raw, Spelling::Ascii, Spelling::Letters}) {
      for (const bool stream : {false, true}) {
        SCOPED_TRACE(std::string(protocol.name) + ", " + nameOf(spelling) + (stream ? ", streamed" : ", whole"));
        provider.protocol = &protocol;
        provider.spelling = spelling;
        provider.stream = stream;
        const std::string arguments = objectText({{"city", kCity}, {"who", kName}, {"mail", kMail}}, spelling);
        const std::string result = objectText({{"customer", kName}, {"city", kCity}}, spelling);
        const auto answer = sendThrough(running, upstream, protocol, protocol.request(arguments, result, stream));
        ASSERT_TRUE(answer);
        ASSERT_EQ(answer->result_int(), 200) << answer->body();

        // What left: no original at either level, the inner texts still
        // JSON and still written as the client wrote them.
        const json body = json::parse(upstream.requests().back().body());
        expectNoOriginalIn(body, originals);
        std::vector<std::string> innerTexts;
        if (protocol.name == std::string("anthropic")) {
          innerTexts = {body["messages"][2]["content"][0]["content"]};
        } else if (protocol.name == std::string("chat")) {
          innerTexts = {body["messages"][1]["tool_calls"][0]["function"]["arguments"], body["messages"][2]["content"]};
        } else {
          innerTexts = {body["input"][1]["arguments"], body["input"][2]["output"]};
        }
        for (const std::string& inner : innerTexts) {
          EXPECT_TRUE(json::accept(inner)) << inner;
          // The city's literal used \u escapes, and its replacement does too.
          if (spelling != Spelling::Raw) {
            EXPECT_TRUE(isAscii(between(inner, "\"city\": \"", "\""))) << inner;
          }
        }

        // What came back: the real values, written as the provider wrote
        // the pseudonyms.
        for (const std::string& got : protocol.arguments(answer->body(), stream)) {
          SCOPED_TRACE(got);
          const json parsed = json::parse(got, nullptr, false);
          EXPECT_EQ(parsed, real) << provider.answerArguments;
          // Anthropic's whole input is an object the test reads back itself.
          if (stream || protocol.name != std::string("anthropic")) {
            const bool escaped = provider.cityLiteral.find("\\u") != std::string::npos;
            EXPECT_NE(got.find(literal(kCity, escaped ? spelling : Spelling::Raw)), std::string::npos)
                << provider.cityLiteral;
          }
        }
      }
    }
  }
  EXPECT_EQ(daemon.terminate(), 0);
  EXPECT_EQ(daemon.errorText(), "");
}

}  // namespace velmorad_tool_json_test
}  // namespace velmora
