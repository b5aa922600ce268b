// The strings of a request besides its messages' text: those the provider
// reads or keeps beside them, rewritten like them; those that go out as
// they came, searched only to report a value in clear; the numbers of a
// tool's data.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "detect/local_pattern_detector.h"
#include "detect/tests/test_surrogate_secret.h"
#include "protect/protector.h"
#include "protect/tests/scripted_detector.h"

namespace velmora {
namespace protector_fields_test {

using detect_test::testSurrogateSecret;
using protect_test::ScriptedDetector;

constexpr const char* kEmail = "jan.kowalski@firma.pl";

// One conversation: its vault and detection cache, kept across requests.
struct Conversation {
  Vault vault;
  DetectionCache cache;

  Protector::Result protect(Detector& detector, Protocol protocol, std::string_view body, uint64_t known = 0) {
    const Protector protector{&vault, &detector, &cache};
    return protector.protectRequest(protocol, body, known);
  }
};

size_t countOf(std::string_view text, std::string_view needle) {
  size_t n = 0;
  for (size_t at = text.find(needle); at != std::string_view::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

TEST(Protector, KnownValueInAFrozenFieldIsAWarning) {
  LocalPatternDetector detector(testSurrogateSecret());
  Conversation conv;
  const std::string body = std::string(R"({"metadata":{"note":"sends to )") + kEmail +
                           R"("},"messages":[{"role":"user","content":"ask )" + kEmail + R"("}]})";
  const auto r = conv.protect(detector, Protocol::OpenAiChat, body);
  EXPECT_FALSE(r.refused) << r.message;
  EXPECT_EQ(r.warnings, std::vector<std::string>{std::string(kFrozenLeakWarning)});
  EXPECT_EQ(countOf(r.body, kEmail), 1u);
  EXPECT_NE(r.body.find(std::string("sends to ") + kEmail), std::string::npos);
}

// Strings protect mode must not rewrite go out as they came. A value found in
// one is reported, once per value: the warning and the count per type, never
// as protected. What the provider reads or keeps beside the messages (who
// the user is, a tool's description, a stop sequence) is rewritten like them.
TEST(Protector, ValueWhereNothingIsRewrittenIsReportedAsClearText) {
  const std::string mail = kEmail;
  struct Case {
    const char* name;
    Protocol protocol;
    std::string body;
    bool leaks;
  };
  const Case cases[] = {
      {"metadata.user_id", Protocol::AnthropicMessages,
       R"({"metadata":{"user_id":")" + mail + R"("},"messages":[{"role":"user","content":"hi"}]})", false},
      {"OpenAI user", Protocol::OpenAiChat, R"({"user":")" + mail + R"(","messages":[{"role":"user","content":"hi"}]})",
       false},
      {"OpenAI safety identifier", Protocol::OpenAiResponses,
       R"({"safety_identifier":")" + mail + R"(","input":[{"role":"user","content":"hi"}]})", false},
      {"OpenAI metadata", Protocol::OpenAiChat,
       R"({"metadata":{"owner":"ops )" + mail + R"("},"messages":[{"role":"user","content":"hi"}]})", true},
      {"tool description", Protocol::AnthropicMessages,
       R"({"tools":[{"name":"mail","description":"writes to )" + mail +
           R"("}],"messages":[{"role":"user","content":"hi"}]})",
       false},
      {"schema default", Protocol::OpenAiChat,
       R"({"tools":[{"type":"function","function":{"name":"mail","parameters":{"type":"object","properties":)"
       R"({"to":{"type":"string","default":")" + mail + R"("}}}}}],"messages":[{"role":"user","content":"hi"}]})",
       false},
      {"property name", Protocol::OpenAiChat,
       R"({"tools":[{"type":"function","function":{"name":"mail","parameters":{"type":"object","properties":)"
       R"({")" + mail + R"(":{"type":"string"}}}}}],"messages":[{"role":"user","content":"hi"}]})",
       true},
      {"stop sequence", Protocol::AnthropicMessages,
       R"({"stop_sequences":[")" + mail + R"("],"messages":[{"role":"user","content":"hi"}]})", false},
      {"image URL", Protocol::OpenAiChat,
       R"({"messages":[{"role":"user","content":[{"type":"image_url","image_url":{"url":"https://x.io/a?to=)" + mail +
           R"("}}]}]})",
       true},
      {"member name", Protocol::AnthropicMessages,
       R"({"metadata":{")" + mail + R"(":1},"messages":[{"role":"user","content":"hi"}]})", true},
      // A document's text is the user's text, rewritten like a message.
      {"text document data", Protocol::AnthropicMessages,
       R"({"messages":[{"role":"user","content":[{"type":"document","source":{"type":"text","media_type":"text/plain",)"
       R"("data":"contact )" + mail + R"("}}]}]})",
       false},
      {"document content blocks", Protocol::AnthropicMessages,
       R"({"messages":[{"role":"user","content":[{"type":"document","source":{"type":"content","content":)"
       R"([{"type":"text","text":"contact )" + mail + R"("}]}}]}]})",
       false},
      {"thinking, escaped", Protocol::AnthropicMessages,
       R"({"messages":[{"role":"assistant","content":[{"type":"thinking","thinking":"mail jan.kowalski\u0040firma.pl",)"
       R"("signature":"c2ln"}]},{"role":"user","content":"ok"}]})",
       true},
      // A note holding JSON serialised twice: its reader decodes the
      // escaped at sign. In a tool's description it is rewritten.
      {"two JSON texts deep in a metadata note, escaped", Protocol::AnthropicMessages,
       R"({"metadata":{"note":"{\"example\": \"{\\\"to\\\": \\\"jan.kowalski\\\\u0040firma.pl\\\"}\"}"},)"
       R"("messages":[{"role":"user","content":"ok"}]})",
       true},
      {"two JSON texts deep in a tool description", Protocol::AnthropicMessages,
       R"({"tools":[{"name":"t","description":"{\"example\": \"{\\\"to\\\": \\\"jan.kowalski\\\\u0040firma.pl\\\"}\"}"}],)"
       R"("messages":[{"role":"user","content":"ok"}]})",
       false},
      {"only in a message", Protocol::AnthropicMessages,
       R"({"messages":[{"role":"user","content":"mail )" + mail + R"("}]})", false},
      {"base64 image data", Protocol::AnthropicMessages,
       R"({"messages":[{"role":"user","content":[{"type":"image","source":{"type":"base64","media_type":"image/png",)"
       R"("data":")" + std::string(200, 'A') + R"(4111111111111111"}}]}]})",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LocalPatternDetector detector(testSurrogateSecret());
    Conversation conv;
    const auto r = conv.protect(detector, c.protocol, c.body);
    ASSERT_FALSE(r.refused) << r.message;
    EXPECT_EQ(r.warnings, std::vector<std::string>(c.leaks ? 1 : 0, std::string(kFrozenLeakWarning)));
    EXPECT_EQ(r.clearTextByType,
              (c.leaks ? std::map<std::string, uint64_t>{{"EMAIL", 1}} : std::map<std::string, uint64_t>{}));
    EXPECT_EQ(countOf(r.body, mail), c.leaks && std::string_view(c.name).find("escaped") == std::string_view::npos ? 1u : 0u);
  }
}

// An earlier answer's pseudonym quoted where nothing is rewritten reveals
// nothing; the same value in two frozen places is one value.
TEST(Protector, ClearTextCountsDistinctValuesAndSkipsPseudonyms) {
  LocalPatternDetector detector(testSurrogateSecret());
  Conversation conv;
  conv.vault.insert("ann@corp.io", "user000001@example.com");
  const std::string body =
      R"({"metadata":{"note":"bob@corp.io"},)"
      R"("messages":[{"role":"assistant","content":[{"type":"thinking","thinking":"ask user000001@example.com, )"
      R"(bob@corp.io or eve@corp.io","signature":"c2ln"}]},{"role":"user","content":"and ann@corp.io"}]})";
  const auto r = conv.protect(detector, Protocol::AnthropicMessages, body);
  ASSERT_FALSE(r.refused) << r.message;
  EXPECT_EQ(r.clearTextByType, (std::map<std::string, uint64_t>{{"EMAIL", 2}}));
  EXPECT_EQ(r.warnings.size(), 2u);
  EXPECT_EQ(countOf(r.body, "ann@corp.io"), 0u);
}

// Identifiers in fields that go out as they came are no leak: neither the
// rules nor another detector's find of a piece of a UUID warns, while the same
// piece standing on its own beside it does.
TEST(Protector, PiecesOfUuidsInUnrewrittenFieldsAreNoClearText) {
  const std::string root = "00000000-0000-4000-8000-000000000000";
  const std::string other = "6f9619ff-8b86-d011-b42d-00c04fd430c8";
  LocalPatternDetector patterns(testSurrogateSecret());
  ScriptedDetector scripted({{"b42d", "OTHER", "x000"}});
  struct Case {
    const char* name;
    Detector* detector;
    Protocol protocol;
    std::string body;
    size_t leaks;
  };
  const Case cases[] = {
      {"web app parent", &patterns, Protocol::ClaudeWebCompletion,
       R"({"prompt":"hello","parent_message_uuid":")" + root + R"(","timezone":"UTC"})", 0},
      {"all-digit id", &patterns, Protocol::AnthropicMessages,
       R"({"messages":[{"role":"assistant","content":[{"type":"tool_use","id":"user_12345678-1234-1234-1234-123456789012",)"
       R"("name":"t","input":{}}]}]})",
       0},
      {"another detector's piece", &scripted, Protocol::AnthropicMessages,
       R"({"messages":[{"role":"assistant","content":[{"type":"tool_use","id":")" + other +
           R"(","name":"t","input":{}}]}]})",
       0},
      {"the piece on its own too", &scripted, Protocol::AnthropicMessages,
       R"({"messages":[{"role":"assistant","content":[{"type":"tool_use","id":")" + other +
           R"( b42d","name":"t","input":{}}]}]})",
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Conversation conv;
    const auto r = conv.protect(*c.detector, c.protocol, c.body);
    ASSERT_FALSE(r.refused) << r.message;
    EXPECT_EQ(r.warnings.size(), c.leaks);
    EXPECT_EQ(r.clearTextByType.size(), c.leaks);
  }
}

// A detector that sends its texts away: what it is asked to look at on the
// device and what it sends are kept apart.
class SendingDetector : public ScriptedDetector {
 public:
  using ScriptedDetector::ScriptedDetector;
  std::vector<DetectedEntity> detectOnDevice(std::string_view text, const Vault*) override {
    onDevice.emplace_back(text);
    return {};
  }
  std::vector<std::string> onDevice;
};

// Only the texts of the messages and the system prompt leave the machine
// for detection, each once per request however often it comes and whatever
// the cache could keep; member names, tool definitions (rewritten all the
// same) and thinking are searched on the device only, and a message's text
// met first in a tool's description is still sent.
TEST(Protector, OnlyRewrittenTextsAreSentAndEachOnce) {
  SendingDetector detector({{"Anna Berg", "PERSON", "Lena Kurz"}});
  Vault vault;
  DetectionCache cache(/*maxEntries=*/1);
  const Protector protector{&vault, &detector, &cache};
  const std::string body =
      R"({"model":"claude-sonnet-4-5","system":"be brief","tools":[{"name":"lookup","description":"finds people",)"
      R"("input_schema":{"type":"object"}},{"name":"ask","description":"ask Anna Berg"}],)"
      R"("messages":[{"role":"user","content":"ask Anna Berg"},)"
      R"({"role":"assistant","content":[{"type":"thinking","thinking":"who is she","signature":"c2ln"},)"
      R"({"type":"text","text":"ok"}]},{"role":"user","content":"ask Anna Berg"},)"
      R"({"role":"user","content":"be brief"}]})";
  const auto r = protector.protectRequest(Protocol::AnthropicMessages, body, 0);
  ASSERT_FALSE(r.refused) << r.message;
  EXPECT_EQ(countOf(r.body, "Anna Berg"), 0u);
  std::vector<std::string> sent = detector.seen;
  std::sort(sent.begin(), sent.end());
  EXPECT_EQ(sent, (std::vector<std::string>{"ask Anna Berg", "be brief", "ok"}));
  for (const char* unrewritten :
       {"model", "claude-sonnet-4-5", "finds people", "ask Anna Berg", "who is she", "role", "content"}) {
    SCOPED_TRACE(unrewritten);
    EXPECT_NE(std::find(detector.onDevice.begin(), detector.onDevice.end(), unrewritten), detector.onDevice.end());
  }

  // Texts first met unrewritten never pass for texts the service has seen.
  SendingDetector fresh(std::vector<ScriptedDetector::Rule>{});
  Vault otherVault;
  DetectionCache shared;
  const Protector first{&otherVault, &fresh, &shared};
  first.protectRequest(Protocol::AnthropicMessages,
                       R"({"metadata":{"note":")" + std::string(300, 'x') +
                           R"("},"messages":[{"role":"user","content":"hi"}]})",
                       0);
  first.protectRequest(Protocol::AnthropicMessages,
                       R"({"messages":[{"role":"user","content":")" + std::string(300, 'x') + R"("}]})", 0);
  EXPECT_NE(std::find(fresh.seen.begin(), fresh.seen.end(), std::string(300, 'x')), fresh.seen.end());
}

// A card that stands as a number of a tool's input leaves as a number of
// its length, found on the device; a shorter number is only replaced where
// it is a known value, and no other number changes.
TEST(Protector, NumbersOfAToolsInputStayNumbers) {
  SendingDetector detector(std::vector<ScriptedDetector::Rule>{});
  LocalPatternDetector patterns(testSurrogateSecret());
  Conversation conv;
  conv.vault.insert("12345", "POS000123");
  const std::string body =
      R"({"messages":[{"role":"assistant","content":[{"type":"tool_use","id":"t1","name":"pay","input":)"
      R"({"card":4111111111111111,"zip":12345,"n":7,"f":41.5,"ids":[4111111111111111,99]}}]},)"
      R"({"role":"user","content":[{"type":"tool_result","tool_use_id":"t1","content":"ok"}]}],"max_tokens":12345})";
  for (Detector* chain : {static_cast<Detector*>(&detector), static_cast<Detector*>(&patterns)}) {
    SCOPED_TRACE(chain == &detector ? "service" : "patterns");
    const auto r = conv.protect(*chain, Protocol::AnthropicMessages, body);
    ASSERT_FALSE(r.refused) << r.message;
    EXPECT_TRUE(r.warnings.empty());
    const nlohmann::json sent = nlohmann::json::parse(r.body);
    const nlohmann::json& input = sent["messages"][0]["content"][0]["input"];
    ASSERT_TRUE(input["zip"].is_number_unsigned()) << input;
    EXPECT_EQ(std::to_string(input["zip"].get<uint64_t>()).size(), 5u);
    EXPECT_NE(input["zip"], 12345);
    EXPECT_EQ(input["n"], 7);
    EXPECT_EQ(input["f"], 41.5);
    EXPECT_EQ(input["ids"][1], 99);
    EXPECT_EQ(sent["max_tokens"], 12345);
    if (chain == &detector) {
      // The numbers are looked at on the device only, and the short ones not
      // at all.
      for (const char* number : {"4111111111111111", "12345", "7", "99"}) {
        EXPECT_EQ(std::count(detector.seen.begin(), detector.seen.end(), number), 0) << number;
      }
      EXPECT_EQ(std::count(detector.onDevice.begin(), detector.onDevice.end(), "4111111111111111"), 1);
      EXPECT_EQ(std::count(detector.onDevice.begin(), detector.onDevice.end(), "7"), 0);
      EXPECT_EQ(input["card"], 4111111111111111u);
      continue;
    }
    ASSERT_TRUE(input["card"].is_number_unsigned()) << input;
    EXPECT_EQ(std::to_string(input["card"].get<uint64_t>()).size(), 16u);
    EXPECT_NE(input["card"], 4111111111111111u);
    EXPECT_EQ(input["ids"][0], input["card"]);
    EXPECT_EQ(conv.vault.byOriginal.count("4111111111111111"), 1u);
  }
}

}  // namespace protector_fields_test
}  // namespace velmora
