// A tool's data often holds JSON serialised once more (an MCP result's
// payload written by Python's json.dumps, escapes and all), so a value may
// stand two or three JSON texts deep, each level with its own escapes.
// Against the real velmorad --protect --names and a fake provider on
// 127.0.0.1, in all three protocols, whole and streamed: such a value leaves
// pseudonymised at every depth, each level still JSON and still spelled as
// it was, and a pseudonym that deep in an answer's tool call comes back as
// the real value.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "daemon/tests/tool_json_exchange.h"
#include "daemon/tests/velmorad_process.h"

namespace velmora {
namespace velmorad_nested_json_test {

using namespace velmora::daemon_test;
using namespace velmora::proxy_test;
using namespace velmora::tool_json_exchange;
using nlohmann::json;
using records_test::TempDir;

// Python's json.dumps: every non-ASCII character as a \u escape.
std::string dumps(const json& value) { return value.dump(-1, ' ', true); }

// The innermost record as a tool writes it: ASCII only, its at sign
// escaped too (as some serialisers do).
std::string innermostText(const std::string& mail, const std::string& who, const std::string& city) {
  std::string text = dumps({{"mail", mail}, {"who", who}, {"city", city}});
  const size_t at = text.find('@');
  if (at != std::string::npos) text.replace(at, 1, "\\u0040");
  return text;
}

// The tool's data `levels` JSON texts deep: a "payload" holding the record,
// or an "inner" text holding it in turn. The whole is one JSON text.
std::string nestedText(int levels, const std::string& record) {
  std::string text = record;
  for (int level = levels; level > 2; --level) text = dumps({{"inner", text}});
  return dumps({{"payload", text}});
}

// The record `levels` deep in a JSON text as a reader decodes it, with the
// text of the record itself.
struct Record {
  json value;
  std::string text;
};
Record recordIn(const std::string& text, int levels) {
  std::string inner = json::parse(text)["payload"];
  for (int level = levels; level > 2; --level) inner = json::parse(inner)["inner"];
  return {json::parse(inner), inner};
}

// The provider answers with a tool call whose data holds, as deep as the
// client's, the pseudonyms it read in the user's message.
struct Provider {
  const WireProtocol* protocol = nullptr;
  int levels = 2;
  bool stream = false;

  std::string answer(const Request& request) {
    const std::string seen = protocol->userText(json::parse(request.body()));
    const AskedValues asked = askedValues(seen);
    return toolCallAnswer(*protocol, nestedText(levels, innermostText(asked.mail, asked.name, asked.city)), stream);
  }
};

// Where the request carries the tool result.
json& toolResultIn(const WireProtocol& protocol, json& body) {
  if (protocol.name == std::string("anthropic")) return body["messages"][2]["content"][0]["content"];
  if (protocol.name == std::string("chat")) return body["messages"][2]["content"];
  return body["input"][2]["output"];
}

// The request with its tool result given as a list of text blocks.
std::string withResultAsBlocks(const WireProtocol& protocol, const std::string& request) {
  json body = json::parse(request);
  json& result = toolResultIn(protocol, body);
  const char* type = protocol.name == std::string("responses") ? "input_text" : "text";
  result = json::array({{{"type", type}, {"text", result}}});
  return body.dump();
}

// Where the request carries the tool's data as JSON text: the tool result,
// and the earlier call's arguments (Anthropic's input is an object in the
// body, whose "payload" then holds one level less).
std::vector<std::string> toolTexts(const WireProtocol& protocol, json body) {
  json& result = toolResultIn(protocol, body);
  const std::string resultText = result.is_array() ? result[0]["text"] : result;
  if (protocol.name == std::string("anthropic")) {
    return {body["messages"][1]["content"][0]["input"].dump(), resultText};
  }
  if (protocol.name == std::string("chat")) {
    return {body["messages"][1]["tool_calls"][0]["function"]["arguments"], resultText};
  }
  return {body["input"][1]["arguments"], resultText};
}

TEST(VelmoradNestedJson, ValuesDeepInNestedJsonLeaveProtectedAndComeBackRestored) {
  TempDir dir;
  Provider provider;
  FakeUpstream upstream(answerEach([&](const Request& request) { return provider.answer(request); }));
  Daemon daemon(dir, daemonArgs(dir, upstream.port(), {"--protect", "--names"}));
  const Running running = readRunning(daemon, dir, kProtectEnd);
  ASSERT_NE(running.anthropic, 0) << running.banner;

  const json real = {{"mail", kMail}, {"who", kName}, {"city", kCity}};
  const std::vector<std::string> originals = {kCity, "Hans", "Schmidt", kMail};
  const WireProtocol protocols[] = {anthropic(), chat(), responses()};
  for (const WireProtocol& protocol : protocols) {
    for (const int levels : {2, 3}) {
      // Whole and streamed answers; the result as one text or in a list of
      // text blocks.
      for (const auto& [stream, blocks] : {std::pair{false, false}, std::pair{true, false}, std::pair{false, true},
                                           std::pair{true, true}}) {
        SCOPED_TRACE(std::string(protocol.name) + ", " + std::to_string(levels) + " levels" +
                     (stream ? ", streamed" : ", whole") + (blocks ? ", result in text blocks" : ""));
        provider.protocol = &protocol;
        provider.levels = levels;
        provider.stream = stream;
        const std::string text = nestedText(levels, innermostText(kMail, kName, kCity));
        const std::string request = protocol.request(text, text, stream);
        const auto answer =
            sendThrough(running, upstream, protocol, blocks ? withResultAsBlocks(protocol, request) : request);
        ASSERT_TRUE(answer);
        ASSERT_EQ(answer->result_int(), 200) << answer->body();

        // What left: no original at any depth, as every level's reader
        // decodes it, and every level still JSON, spelled ASCII-only as
        // the tool wrote it.
        const json body = json::parse(upstream.requests().back().body());
        expectNoOriginalIn(body, originals);
        for (const std::string& sent : toolTexts(protocol, body)) {
          SCOPED_TRACE(sent);
          ASSERT_TRUE(json::accept(sent));
          const Record record = recordIn(sent, levels);
          EXPECT_TRUE(isAscii(record.text)) << record.text;
          ASSERT_TRUE(record.value.is_object());
          EXPECT_EQ(record.value.size(), 3u);
          EXPECT_NE(record.value.value("mail", kMail), kMail);
        }

        // What came back: the real values, as deep as they were sent.
        for (const std::string& got : protocol.arguments(answer->body(), stream)) {
          SCOPED_TRACE(got);
          ASSERT_TRUE(json::accept(got));
          const Record record = recordIn(got, levels);
          EXPECT_EQ(record.value, real);
        }
      }
    }
  }
  EXPECT_EQ(daemon.terminate(), 0);
  EXPECT_EQ(daemon.errorText(), "");
}

// The user's own values with replacements of their own, so that what a
// pseudonym looks like does not hang on the installation's secret: one
// written in ASCII whose replacement is not, one the other way round.
const std::string kOwnValue = "Kolbraxen";
const std::string kOwnReplacement = "W\xC3\xB6lbraxen";
const std::string kOwnSite = "M\xC3\xBCrzelhof";
const std::string kOwnSiteReplacement = "Tarnelhof";

// A record as a tool writes it, ASCII-only, its city escaped before the
// values that follow it.
std::string codeRecord(const std::string& code, const std::string& site) {
  return dumps({{"city", kCity}, {"code", code}, {"site", site}});
}

// A JSON text in a string spells its own strings: a replacement there, of a
// value written without escapes, is written as that text writes what it
// escapes, on the way out and on the way back, however the levels around it
// write theirs. An Anthropic tool input is an object of the body: two deep
// there, the record is the text in the body's string, whose values take
// the spelling of their own literals, so only three deep counts.
TEST(VelmoradNestedJson, AReplacementIsSpelledAsTheJsonTextItStandsInWritesEscapes) {
  TempDir dir;
  std::filesystem::create_directories(dir.path("state"));
  std::ofstream(dir.path("state/settings.json"))
      << json{{"user_values",
               json::array({{{"id", "uv-1"}, {"value", kOwnValue}, {"replacement", kOwnReplacement}},
                            {{"id", "uv-2"}, {"value", kOwnSite}, {"replacement", kOwnSiteReplacement}}})}}
             .dump();
  const WireProtocol* answering = nullptr;
  int answerLevels = 2;
  bool answerStreamed = false;
  FakeUpstream upstream(answerEach([&](const Request&) {
    return toolCallAnswer(*answering, nestedText(answerLevels, codeRecord("none", kOwnSiteReplacement)),
                          answerStreamed);
  }));
  Daemon daemon(dir, daemonArgs(dir, upstream.port(), {"--protect", "--names"}));
  const Running running = readRunning(daemon, dir, kProtectEnd);
  ASSERT_NE(running.anthropic, 0) << running.banner << daemon.errorText();

  const WireProtocol protocols[] = {anthropic(), chat(), responses()};
  for (const WireProtocol& protocol : protocols) {
    for (const int levels : {2, 3}) {
      if (protocol.name == std::string("anthropic") && levels == 2) continue;
      for (const bool stream : {false, true}) {
        SCOPED_TRACE(std::string(protocol.name) + ", " + std::to_string(levels) + " levels" +
                     (stream ? ", streamed" : ", whole"));
        answering = &protocol;
        answerLevels = levels;
        answerStreamed = stream;
        const std::string text = nestedText(levels, codeRecord(kOwnValue, kOwnSite));
        TestClient client(protocol.target == std::string("/v1/messages") ? running.anthropic : running.openai);
        client.send(makePost(protocol.target, protocol.request(text, text, stream)));
        const auto answer = client.receive();
        ASSERT_TRUE(answer);
        ASSERT_EQ(answer->result_int(), 200) << answer->body();

        const json body = json::parse(upstream.requests().back().body());
        for (const std::string& sent : toolTexts(protocol, body)) {
          SCOPED_TRACE(sent);
          ASSERT_TRUE(json::accept(sent));
          const Record record = recordIn(sent, levels);
          EXPECT_EQ(record.value.value("code", ""), kOwnReplacement);
          EXPECT_EQ(record.value.value("site", ""), kOwnSiteReplacement);
          EXPECT_TRUE(isAscii(record.text)) << record.text;
        }
        for (const std::string& got : protocol.arguments(answer->body(), stream)) {
          SCOPED_TRACE(got);
          ASSERT_TRUE(json::accept(got));
          const Record record = recordIn(got, levels);
          EXPECT_EQ(record.value.value("site", ""), kOwnSite);
          EXPECT_TRUE(isAscii(record.text)) << record.text;
        }
      }
    }
  }
  EXPECT_EQ(daemon.terminate(), 0);
  EXPECT_EQ(daemon.errorText(), "");
}

}  // namespace velmorad_nested_json_test
}  // namespace velmora
