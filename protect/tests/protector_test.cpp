#include "protect/protector.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "detect/cancel_state.h"
#include "detect/local_pattern_detector.h"
#include "detect/surrogate.h"
#include "detect/tests/test_surrogate_secret.h"
#include "protect/pair_automaton.h"
#include "protect/tests/scripted_detector.h"

namespace velmora {
namespace protector_test {

using detect_test::testSurrogateSecret;
using protect_test::restored;
using protect_test::ScriptedDetector;

constexpr const char* kEmail = "jan.kowalski@firma.pl";

class UnavailableDetector : public Detector {
 public:
  UnavailableDetector() : Detector(testSurrogateSecret()) {}
  std::vector<DetectedEntity> detect(std::string_view, const Vault*) override {
    throw DetectionUnavailable("the service did not answer");
  }
};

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

// A body that does not parse cannot be rewritten: of a known protocol it is
// refused; of none it goes out as it came, unless it carries a value the
// conversation protects, in its bytes or spelled in a form's encoding.
TEST(Protector, BodyThatDoesNotParse) {
  const std::string deep = std::string(100, '[') + std::string(100, ']');
  const std::string notJson = "request body is not parseable JSON";
  const std::string guard =
      "egress guard: 1 protected value(s) present in a request body that cannot be read as JSON to be rewritten";
  struct Case {
    Protocol protocol;
    std::string body;
    std::string refusal;  // empty: forwarded as it came
  };
  const Case cases[] = {
      {Protocol::Unknown, "not json {", ""},
      {Protocol::Unknown, deep, ""},
      {Protocol::Unknown, "Write to user000001@example.com", ""},  // the pseudonym alone
      {Protocol::Unknown, std::string("Write to ") + kEmail, guard},
      {Protocol::Unknown, "to=jan.kowalski%40firma.pl&subject=hi", guard},
      {Protocol::Unknown, std::string("[\"") + kEmail + "\"" + deep, guard},
      {Protocol::AnthropicMessages, "not json {", notJson},
      {Protocol::OpenAiChat, R"({"messages":[]} trailing)", notJson},
      {Protocol::OpenAiResponses, deep, notJson},
      {Protocol::ClaudeWebCompletion, R"({"prompt":"hi")", notJson},
  };
  LocalPatternDetector detector(testSurrogateSecret());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    Conversation conv;
    conv.vault.insert(kEmail, "user000001@example.com");
    const auto r = conv.protect(detector, c.protocol, c.body);
    EXPECT_EQ(r.body, c.body);
    EXPECT_EQ(r.refused, !c.refusal.empty());
    EXPECT_EQ(r.message, c.refusal);
    EXPECT_EQ(r.unrecognised, c.refusal.empty());
    EXPECT_FALSE(r.rewritten);
    EXPECT_EQ(r.vaultAssignments, 0u);
    EXPECT_TRUE(r.warnings.empty());
  }
}

// A call of no known protocol (the web app's title for a conversation) has
// its texts rewritten like a message, with the conversation's pseudonyms;
// its identifiers go out as they came, and a value found there is one that
// leaves in clear.
TEST(Protector, UnknownProtocolRewritesItsTextsButNotItsIdentifiers) {
  ScriptedDetector detector({{"Anna Berg", "PERSON", "Lena Kurz"}});
  Conversation conv;
  conv.vault.insert("Anna Berg", "Lena Kurz");
  conv.vault.insert(kEmail, "user000001@example.com");
  const std::string body = std::string(R"({"message_content":"Anna Berg writes from )") + kEmail +
                           R"(","recent_titles":["Anna Berg"],"uuid":"c-1","conversation_id":")" + kEmail +
                           R"("})";
  const auto r = conv.protect(detector, Protocol::Unknown, body);
  EXPECT_FALSE(r.unrecognised);
  EXPECT_FALSE(r.refused) << r.message;
  EXPECT_TRUE(r.rewritten);
  EXPECT_EQ(r.body, std::string(R"({"message_content":"Lena Kurz writes from user000001@example.com",)") +
                        R"("recent_titles":["Lena Kurz"],"uuid":"c-1","conversation_id":")" + kEmail + R"("})");
  EXPECT_EQ(r.warnings, std::vector<std::string>(1, std::string(kFrozenLeakWarning)));
  EXPECT_EQ(kFrozenLeakWarning.size(), 150u);
}

// Which strings are detected for rewriting: only those whose policy asks for
// it, in body order, never an empty one, never a message the conversation
// already sent. What is not rewritten is searched afterwards, once per
// distinct text, only to report what leaves in clear.
TEST(Protector, DetectsOnlyWhatThePolicyAsksFor) {
  ScriptedDetector detector({});
  Conversation conv;
  const std::string body = R"({"model":"claude-x","system":"sys text",
    "tools":[{"name":"search","description":"tool desc"}],
    "messages":[
      {"role":"user","content":"old message"},
      {"role":"assistant","content":[
        {"type":"thinking","thinking":"thought","signature":"sig"},
        {"type":"text","text":""},
        {"type":"tool_use","id":"tu1","name":"search","input":{"query":"tool query","id":"x1"}}]},
      {"role":"user","content":[
        {"type":"tool_result","tool_use_id":"tu1","content":"tool output"},
        {"type":"image","source":{"type":"base64","media_type":"image/png","data":"AAAA"}},
        {"type":"text","text":"new question"}]}]})";
  const auto r = conv.protect(detector, Protocol::AnthropicMessages, body, 1);
  // A tool's input is all the tool's: its member names and its "id" too.
  // A tool's description is read like the messages.
  const std::vector<std::string> rewritable{"sys text", "tool desc", "query", "tool query", "id", "x1", "tool output",
                                            "new question"};
  ASSERT_GE(detector.seen.size(), rewritable.size());
  EXPECT_EQ(std::vector<std::string>(detector.seen.begin(), detector.seen.begin() + 8), rewritable);
  std::vector<std::string> searched(detector.seen.begin() + 8, detector.seen.end());
  std::sort(searched.begin(), searched.end());
  EXPECT_EQ(searched, (std::vector<std::string>{"AAAA", "assistant", "base64", "claude-x", "content", "data",
                                                "description", "id", "image", "image/png", "input", "media_type",
                                                "messages", "model", "name", "role", "search", "sig",
                                                "signature", "source", "system", "text", "thinking", "thought",
                                                "tool_result", "tool_use", "tool_use_id", "tools",
                                                "tu1", "type", "user"}));
  EXPECT_FALSE(r.refused);
  EXPECT_FALSE(r.rewritten);
  EXPECT_EQ(r.body, body);
}

TEST(Protector, NewValueIsAlsoReplacedInKnownMessages) {
  LocalPatternDetector detector(testSurrogateSecret());
  Conversation conv;
  const std::string body = std::string(R"({"messages":[{"role":"user","content":"write to )") + kEmail +
                           R"( or +48 601 234 567"},{"role":"assistant","content":"ok"},)" +
                           R"({"role":"user","content":"mail )" + kEmail + R"( again"}]})";
  const auto r = conv.protect(detector, Protocol::AnthropicMessages, body, 2);
  ASSERT_FALSE(r.refused) << r.message;
  const auto pseudonym = conv.vault.pseudonymFor(kEmail);
  ASSERT_TRUE(pseudonym.has_value());
  EXPECT_TRUE(r.rewritten);
  EXPECT_EQ(countOf(r.body, kEmail), 0u);
  EXPECT_EQ(countOf(r.body, *pseudonym), 2u);
  // The known message is not searched, so its phone number stays.
  EXPECT_EQ(countOf(r.body, "+48 601 234 567"), 1u);
  EXPECT_EQ(r.substitutions, 2u);
  EXPECT_EQ(r.entitiesByType, (std::map<std::string, uint64_t>{{"EMAIL", 1}}));
  EXPECT_EQ(r.vaultAssignments, 1u);
}

// Everything outside the rewritten literals leaves byte for byte; a literal
// that used \u escapes keeps using them, one that did not stays UTF-8.
TEST(Protector, RewritesOnlyTheLiteralsItChanges) {
  LocalPatternDetector detector(testSurrogateSecret());
  Conversation conv;
  const std::string untouched = R"("untouched \u00e9 \/ \"q\" \\ \u0041\t\ud83d\ude00")";
  const std::string body = std::string("\r\n{ \t\"model\" :\"claude-x\" ,\r\n  \"system\":") +
                           R"("Reach me: jan.kowalski\u0040firma.pl \u00e9t\u00e9 \ud83d\ude00 \/path")" +
                           " ,\n \"messages\" : [ {\"role\":\"user\",\"content\":[ {\"type\":\"text\",\"text\":" +
                           R"("Grüße an jan.kowalski@firma.pl")" + "} ,\n\t{\"type\":\"text\",\"text\":" + untouched +
                           "} ] } ] ,\"max_tokens\" : 1.0E+3 ,\"stop_sequences\":[ \"\\u0041\" ] }\n\n";
  const auto r = conv.protect(detector, Protocol::AnthropicMessages, body);
  ASSERT_FALSE(r.refused) << r.message;
  const std::string p = conv.vault.pseudonymFor(kEmail).value();

  std::string expected = body;
  const auto swap = [&](const std::string& from, const std::string& to) {
    const size_t at = expected.find(from);
    ASSERT_NE(at, std::string::npos) << from;
    expected.replace(at, from.size(), to);
  };
  swap(R"("Reach me: jan.kowalski\u0040firma.pl \u00e9t\u00e9 \ud83d\ude00 \/path")",
       "\"Reach me: " + p + R"( \u00e9t\u00e9 \ud83d\ude00 /path")");
  swap(R"("Grüße an jan.kowalski@firma.pl")", "\"Grüße an " + p + "\"");
  EXPECT_EQ(r.body, expected);
  EXPECT_NE(r.body.find(untouched), std::string::npos);
  EXPECT_EQ(r.substitutions, 2u);
  EXPECT_EQ(nlohmann::json::parse(r.body)["system"], "Reach me: " + p + " \xC3\xA9t\xC3\xA9 \xF0\x9F\x98\x80 /path");
}

// An agent pastes a log that names one user thousands of times.
TEST(Protector, ValueRepeatedThousandsOfTimesIsReplacedEverywhere) {
  std::string log;
  for (int i = 0; i < 3000; ++i) log += "10:00:" + std::to_string(i % 60) + " login " + kEmail + " ok\\n";
  const std::string body = R"({"model":"x","messages":[{"role":"user","content":"why? )" + log + R"("}]})";
  LocalPatternDetector detector(testSurrogateSecret());
  Conversation conv;
  const auto r = conv.protect(detector, Protocol::AnthropicMessages, body);
  ASSERT_FALSE(r.refused) << r.message;
  EXPECT_EQ(countOf(r.body, kEmail), 0u);
  EXPECT_EQ(r.substitutions, 3000u);
  EXPECT_EQ(countOf(r.body, conv.vault.byOriginal.at(kEmail)), 3000u);
  EXPECT_EQ(r.entitiesByType, (std::map<std::string, uint64_t>{{"EMAIL", 1}}));
}

TEST(Protector, RepeatedStringIsServedFromTheCache) {
  ScriptedDetector detector({{"Anna Berg", "PERSON", "Lena Kurz"}});
  detector.skew = 2;
  Conversation conv;
  const std::string body = R"({"system":"Anna Berg is the client","messages":[{"role":"user","content":"hi"}]})";
  // Only the two message texts count here; short frozen strings and member
  // names are searched afresh every time and never cached.
  const auto detections = [&] {
    return std::count_if(detector.seen.begin(), detector.seen.end(),
                         [](const std::string& text) { return text == "Anna Berg is the client" || text == "hi"; });
  };
  const auto first = conv.protect(detector, Protocol::AnthropicMessages, body);
  EXPECT_EQ(first.unanchored, 1u);
  EXPECT_EQ(detections(), 2);
  const auto second = conv.protect(detector, Protocol::AnthropicMessages, body);
  EXPECT_EQ(detections(), 2);
  EXPECT_EQ(second.unanchored, 0u);
  EXPECT_EQ(second.body, first.body);
  EXPECT_NE(second.body.find("Lena Kurz is the client"), std::string::npos);
  EXPECT_EQ(conv.cache.hits(), 2u);

  // Without a cache every request runs detection again.
  const Protector uncached{&conv.vault, &detector, nullptr};
  uncached.protectRequest(Protocol::AnthropicMessages, body, 0);
  EXPECT_EQ(detections(), 4);
}

TEST(Protector, CountsNewPseudonymsPerType) {
  ScriptedDetector detector({{"a@x.org", "EMAIL", "user000001@example.com"},
                             {"b@x.org", "EMAIL", "user000002@example.com"},
                             {"Quux", "", "Zorp"}});
  Conversation conv;
  const std::string body = R"({"messages":[{"role":"user","content":"a@x.org, b@x.org and Quux; a@x.org"}]})";
  const auto first = conv.protect(detector, Protocol::OpenAiChat, body);
  EXPECT_EQ(first.entitiesByType, (std::map<std::string, uint64_t>{{"EMAIL", 2}, {"OTHER", 1}}));
  EXPECT_EQ(first.substitutions, 4u);
  EXPECT_EQ(first.vaultAssignments, 3u);
  const auto second = conv.protect(detector, Protocol::OpenAiChat, body);
  EXPECT_TRUE(second.entitiesByType.empty());
  EXPECT_EQ(second.substitutions, 4u);
  EXPECT_EQ(second.vaultAssignments, 3u);
  EXPECT_EQ(second.body, R"({"messages":[{"role":"user","content":"user000001@example.com, )"
                         R"(user000002@example.com and Zorp; user000001@example.com"}]})");
}

TEST(Protector, NestedJsonStaysJsonOrGoesOutUnchanged) {
  const std::string body =
      R"({"model":"gpt-x","messages":[{"role":"user","content":"weather in Springfield, zip 12345?"},)"
      R"({"role":"assistant","tool_calls":[{"id":"c1","type":"function","function":{"name":"weather",)"
      R"("arguments":"{\"city\":\"Springfield\",\"zip\":12345,\"days\":3}"}}]}]})";
  const auto argumentsOf = [](const std::string& sent) {
    const auto doc = nlohmann::json::parse(sent);
    return nlohmann::json::parse(doc["messages"][1]["tool_calls"][0]["function"]["arguments"].get<std::string>());
  };
  {
    ScriptedDetector detector({{"Springfield", "CITY", "Shelbyville"}, {"12345", "ZIP", "54321"}});
    Conversation conv;
    const auto r = conv.protect(detector, Protocol::OpenAiChat, body);
    ASSERT_FALSE(r.refused) << r.message;
    EXPECT_TRUE(r.warnings.empty());
    EXPECT_EQ(argumentsOf(r.body), nlohmann::json::parse(R"({"city":"Shelbyville","zip":54321,"days":3})"));
  }
  {
    // A quote in a replacement is escaped within the inner document.
    ScriptedDetector detector({{"Springfield", "CITY", "Shelby\"ville"}});
    Conversation conv;
    const auto r = conv.protect(detector, Protocol::OpenAiChat, body);
    ASSERT_FALSE(r.refused) << r.message;
    EXPECT_TRUE(r.warnings.empty());
    EXPECT_EQ(argumentsOf(r.body), nlohmann::json::parse(R"({"city":"Shelby\"ville","zip":12345,"days":3})"));
  }
  {
    // A value that stands as a number stays a number of its length, even
    // where its pseudonym is two words.
    ScriptedDetector detector({{"12345", "ZIP", "123 45"}});
    Conversation conv;
    const auto r = conv.protect(detector, Protocol::OpenAiChat, body);
    ASSERT_FALSE(r.refused) << r.message;
    EXPECT_TRUE(r.warnings.empty());
    const nlohmann::json arguments = argumentsOf(r.body);
    ASSERT_TRUE(arguments["zip"].is_number_unsigned()) << arguments;
    EXPECT_EQ(std::to_string(arguments["zip"].get<uint64_t>()).size(), 5u);
    EXPECT_NE(arguments["zip"], 12345);
    EXPECT_NE(r.body.find("zip 123 45?"), std::string::npos);
    EXPECT_EQ(r.substitutions, 2u);
  }
  {
    // Inside a negative number it would break the inner document.
    const std::string negative =
        R"({"model":"gpt-x","messages":[{"role":"user","content":"weather in Springfield, zip 12345?"},)"
        R"({"role":"assistant","tool_calls":[{"id":"c1","type":"function","function":{"name":"weather",)"
        R"("arguments":"{\"city\":\"Springfield\",\"zip\":-12345,\"days\":3}"}}]}]})";
    ScriptedDetector detector({{"12345", "ZIP", "123 45"}});
    Conversation conv;
    const auto r = conv.protect(detector, Protocol::OpenAiChat, negative);
    EXPECT_EQ(r.warnings, std::vector<std::string>{
                              "nested JSON would not survive rewrite at /messages/1/tool_calls/0/function/arguments"});
    EXPECT_NE(r.body.find(R"("arguments":"{\"city\":\"Springfield\",\"zip\":-12345,\"days\":3}")"),
              std::string::npos);
    EXPECT_NE(r.body.find("zip 123 45?"), std::string::npos);
    EXPECT_TRUE(r.refused);
    EXPECT_EQ(r.message, "egress guard: 1 protected value(s) still present in a field that should have been rewritten");
    EXPECT_EQ(r.substitutions, 1u);  // only the replacement that went out
  }
}

// A JSON text inside a string is read as its reader decodes it: values
// escaped there are found and replaced, each replacement spelled as its
// literal is, every other byte as it came.
TEST(Protector, ValuesEscapedInJsonTextsAreFoundAndReplacedInTheirSpelling) {
  ScriptedDetector detector({{"M\xC3\xBCnchen", "CITY", "T\xC3\xBC" "bingen"},
                             {"Hans Schmidt", "PERSON", "J\xC3\xB6rg Wei\xC3\x9F"}});
  Conversation conv;
  const std::string body =
      R"({"messages":[{"role":"assistant","tool_calls":[{"id":"c1","type":"function","function":{"name":"f",)"
      R"("arguments":"{\"city\":\"M\\u00fcnchen\",\"who\":\"H\\u0061ns Schmidt\",\"n\":\"\\n\"}"}}]},)"
      R"({"role":"tool","tool_call_id":"c1","content":"{\"customer\":\"Hans Schmidt\",\"city\":\"M\\u00FCnchen\"}"}]})";
  const auto r = conv.protect(detector, Protocol::OpenAiChat, body);
  ASSERT_FALSE(r.refused) << r.message;
  EXPECT_TRUE(r.warnings.empty());
  EXPECT_EQ(r.body,
            R"({"messages":[{"role":"assistant","tool_calls":[{"id":"c1","type":"function","function":{"name":"f",)"
            R"("arguments":"{\"city\":\"T\\u00fcbingen\",\"who\":\"J\\u00f6rg Wei\\u00df\",\"n\":\"\\n\"}"}}]},)"
            R"({"role":"tool","tool_call_id":"c1","content":"{\"customer\":\")"
            "J\xC3\xB6rg Wei\xC3\x9F"
            R"(\",\"city\":\"T\\u00FCbingen\"}"}]})");
  EXPECT_EQ(r.substitutions, 4u);
  // The detectors read the values, not their escapes.
  EXPECT_NE(std::find(detector.seen.begin(), detector.seen.end(),
                      "{\"city\":\"M\xC3\xBCnchen\",\"who\":\"Hans Schmidt\",\"n\":\"\n\"}"),
            detector.seen.end());
}

TEST(Protector, MediaAttachmentTextPassesUntouched) {
  struct Case {
    const char* name;
    std::string fileType;
    std::string extracted;
    bool extractedRewritten;
    bool refused;
  };
  const Case cases[] = {
      {"pdf", "application/pdf", "call +48 601 234 567", false, false},
      {"image", "image/png", "call +48 601 234 567", false, false},
      {"plain text is the user's", "text/plain", "call +48 601 234 567", true, false},
      {"known original in a pdf", "application/pdf", "Anna Berg, call +48 601 234 567", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedDetector detector({{"Anna Berg", "PERSON", "Lena Kurz"}, {"+48 601 234 567", "PHONE", "+1 555 0100"}});
    Conversation conv;
    // file_type after the text: the attachment is known only once the walk is over.
    const std::string body = R"({"prompt":"see attached","attachments":[{"file_name":"Anna Berg CV.pdf",)"
                             R"("extracted_content":")" + c.extracted + R"(","file_type":")" + c.fileType +
                             R"("}],"model":"claude-x"})";
    const auto r = conv.protect(detector, Protocol::ClaudeWebCompletion, body);
    EXPECT_NE(r.body.find(R"("file_name":"Lena Kurz CV.pdf")"), std::string::npos);
    EXPECT_EQ(r.body.find(c.extracted) == std::string::npos, c.extractedRewritten);
    EXPECT_EQ(r.refused, c.refused) << r.message;
    // Text that goes out as it came is still searched: the number leaves in clear.
    if (!c.refused) {
      EXPECT_EQ(r.clearTextByType, (c.extractedRewritten ? std::map<std::string, uint64_t>{}
                                                         : std::map<std::string, uint64_t>{{"PHONE", 1}}));
    }
  }
}

TEST(Protector, RefusedCandidateFallsBackToAnotherPseudonym) {
  ScriptedDetector detector({{"Anna Berg", "PERSON", "ANNA BERG"}});
  Conversation conv;
  const auto r = conv.protect(detector, Protocol::AnthropicMessages,
                              R"({"messages":[{"role":"user","content":"Anna Berg called"}]})");
  ASSERT_FALSE(r.refused) << r.message;
  const std::string fallback = makeSurrogate(testSurrogateSecret(), "PERSON", "Anna Berg#1");
  EXPECT_EQ(conv.vault.pseudonymFor("Anna Berg"), fallback);
  EXPECT_EQ(r.body, R"({"messages":[{"role":"user","content":")" + fallback + R"( called"}]})");
  EXPECT_EQ(r.entitiesByType, (std::map<std::string, uint64_t>{{"PERSON", 1}}));
}

// There are only a hundred surrogate phone numbers; the hundred-and-first
// phone number of a conversation still gets a pseudonym.
TEST(Protector, FallbackOutlastsNarrowSurrogateShapes) {
  LocalPatternDetector detector(testSurrogateSecret());
  Conversation conv;
  for (int i = 0; i < 100; ++i) {
    char taken[16];
    std::snprintf(taken, sizeof taken, "+1 555 01%02d", i);
    conv.vault.insert("+48 600 000 " + std::to_string(100 + i), taken);
  }
  const auto r = conv.protect(detector, Protocol::AnthropicMessages,
                              R"({"messages":[{"role":"user","content":"call +48 601 234 567"}]})");
  ASSERT_FALSE(r.refused) << r.message;
  const auto pseudonym = conv.vault.pseudonymFor("+48 601 234 567");
  ASSERT_TRUE(pseudonym.has_value());
  EXPECT_EQ(pseudonym->rfind("PHO", 0), 0u) << *pseudonym;
  EXPECT_EQ(r.entitiesByType, (std::map<std::string, uint64_t>{{"PHONE", 1}}));
}

TEST(Protector, RefusesWhenNoPseudonymIsAccepted) {
  ScriptedDetector detector({{"Anna Berg", "PERSON", "Lena Kurz"}});
  Conversation conv;
  // Every candidate already stands in the text, so the vault takes none.
  std::string text = "Anna Berg, Lena Kurz";
  for (int i = 1; i <= 64; ++i) {
    const std::string seed = "Anna Berg#" + std::to_string(i);
    // Appended: GCC 12 at -O3 warns falsely (-Wrestrict) on " " + a temporary.
    text.append(" ")
        .append(makeSurrogate(testSurrogateSecret(), "PERSON", seed))
        .append(" ")
        .append(makeSurrogate(testSurrogateSecret(), "PER", seed));
  }
  const std::string body = R"({"messages":[{"role":"user","content":")" + text + R"("}]})";
  const auto r = conv.protect(detector, Protocol::AnthropicMessages, body);
  EXPECT_TRUE(r.refused);
  EXPECT_EQ(r.message, "no pseudonym could be found for a detected PERSON value; refusing to send it in clear text");
  EXPECT_EQ(r.body, body);
  EXPECT_FALSE(conv.vault.pseudonymFor("Anna Berg").has_value());
}

// A surname found later that is part of a pseudonym already in the
// conversation must not make every following request fail.
TEST(Protector, NewOriginalInsideAPseudonymIsNoLeak) {
  ScriptedDetector detector({{"Anna Berg", "PERSON", "Lena Hoffmann"}, {"Hoffmann", "PERSON", "Kurz"}});
  Conversation conv;
  std::string body = R"({"messages":[{"role":"user","content":"Anna Berg called"}]})";
  auto r = conv.protect(detector, Protocol::AnthropicMessages, body);
  ASSERT_FALSE(r.refused) << r.message;

  body = R"({"messages":[{"role":"user","content":"Anna Berg called"},{"role":"assistant","content":"ok"},)"
         R"({"role":"user","content":"and Hoffmann too"}]})";
  for (int turn = 0; turn < 2; ++turn) {
    r = conv.protect(detector, Protocol::AnthropicMessages, body, 2);
    ASSERT_FALSE(r.refused) << r.message;
    EXPECT_NE(r.body.find("Lena Hoffmann called"), std::string::npos);
    EXPECT_NE(r.body.find("and Kurz too"), std::string::npos);
  }
}

TEST(Protector, DetectorFailureAndCancellationPropagate) {
  const std::string body = R"({"model":"x","messages":[{"role":"user","content":"hello"}]})";
  Conversation conv;
  UnavailableDetector unavailable;
  EXPECT_THROW(conv.protect(unavailable, Protocol::AnthropicMessages, body), DetectionUnavailable);

  ScriptedDetector detector({});
  CancelState state;
  state.cancel();
  CancelScope scope(&state);
  EXPECT_THROW(conv.protect(detector, Protocol::AnthropicMessages, body), OperationCancelled);
  EXPECT_TRUE(detector.seen.empty());
  // No string at all, nothing to cancel.
  const auto r = conv.protect(detector, Protocol::AnthropicMessages, R"({})");
  EXPECT_FALSE(r.refused);
}

TEST(Protector, InvalidLiteralIsLeftToTheGuard) {
  LocalPatternDetector detector(testSurrogateSecret());
  Conversation conv;
  const std::string body = std::string(R"({"messages":[{"role":"user","content":"mail )") + kEmail + R"( \x"}]})";
  auto r = conv.protect(detector, Protocol::OpenAiChat, body);
  EXPECT_FALSE(r.refused);
  EXPECT_EQ(r.body, body);
  conv.vault.insert(kEmail, "user000001@example.com");
  r = conv.protect(detector, Protocol::OpenAiChat, body);
  EXPECT_TRUE(r.refused);
  EXPECT_EQ(r.body, body);
}

// Between two requests of one conversation the vault can gain a value behind
// the protector's back (the store loads a pair) and the user can add a value
// of their own (the engine then clears the caches). Either is replaced in the
// resent strings, those of known messages included.
TEST(Protector, ValueAddedBetweenRequestsIsStillReplaced) {
  LocalPatternDetector detector(testSurrogateSecret());
  Conversation conv;
  const std::string older = std::string(R"({"system":"Project Falcon notes","messages":[)") +
                            R"({"role":"user","content":"mail )" + kEmail + R"( about Anna Berg"},)" +
                            R"({"role":"assistant","content":"Anna Berg? Will do."})";
  const auto first = conv.protect(detector, Protocol::AnthropicMessages, older + "]}");
  ASSERT_FALSE(first.refused) << first.message;
  ASSERT_EQ(countOf(first.body, kEmail), 0u);
  ASSERT_EQ(countOf(first.body, "Anna Berg"), 2u);

  conv.vault.insert("Anna Berg", "Lena Kurz");
  const std::string second = older + R"(,{"role":"user","content":"thanks"}]})";
  const auto r2 = conv.protect(detector, Protocol::AnthropicMessages, second, 2);
  ASSERT_FALSE(r2.refused) << r2.message;
  EXPECT_EQ(countOf(r2.body, "Anna Berg"), 0u);
  EXPECT_EQ(countOf(r2.body, "Lena Kurz"), 2u);
  EXPECT_EQ(countOf(r2.body, kEmail), 0u);
  EXPECT_EQ(r2.substitutions, 3u);

  detector.setUserValues({UserValue{"u1", "Project Falcon", "", true, "Project Osprey", ""}});
  conv.cache.clear();
  const std::string third = older + R"(,{"role":"user","content":"thanks"},{"role":"user","content":"and?"}]})";
  const auto r3 = conv.protect(detector, Protocol::AnthropicMessages, third, 3);
  ASSERT_FALSE(r3.refused) << r3.message;
  EXPECT_EQ(countOf(r3.body, "Project Falcon"), 0u);
  EXPECT_NE(r3.body.find(R"("system":"Project Osprey notes")"), std::string::npos);
  EXPECT_EQ(countOf(r3.body, "Anna Berg"), 0u);
}

// Whatever the conversation remembers, each request of a growing conversation
// leaves exactly as it would from scratch with the same vault: new values that
// also stand in known messages, name parts, escapes, nested JSON, a pair
// loaded in between and one whose pseudonym changed.
// A conversation past the size where automata are kept gains values turn by
// turn, names that share words among them; the protector grows its automata
// by the pairs it lists, and each body is the one written with nothing kept.
TEST(Protector, GrowingConversationMatchesAFreshRewrite) {
  std::vector<ScriptedDetector::Rule> rules;
  std::string roster;
  for (size_t k = 0; k < kKeptAutomatonPatterns + 6; ++k) {
    rules.push_back({"user" + std::to_string(k) + "@firm.test", "EMAIL", "mail" + std::to_string(k) + "@ex.test"});
    roster += rules.back().text + " ";
  }
  for (const auto& [name, pseudonym] : std::vector<std::pair<std::string, std::string>>{
           {"Anna Berg", "Lena Kurz"}, {"Jan Berg", "Olaf Storm"}, {"Anna", "Mia"}, {"Berg", "Tal"}}) {
    rules.push_back({name, "PERSON", pseudonym});
  }
  ScriptedDetector detector(rules);
  Vault vault;
  DetectionCache cache;
  PairList added;
  std::string list = R"({"role":"user","content":")" + roster + R"("})";
  const std::vector<std::string> turns = {"Anna Berg called", "then Jan Berg", "Anna alone", "Berg, Anna Berg, Jan"};
  for (size_t i = 0; i <= turns.size(); ++i) {
    SCOPED_TRACE(i);
    if (i > 0) list += R"(,{"role":"user","content":")" + turns[i - 1] + R"("})";
    const std::string body = R"({"model":"gpt-x","messages":[)" + list + "]}";
    Vault fresh = vault;
    const auto expected = Protector{&fresh, &detector, nullptr}.protectRequest(Protocol::OpenAiChat, body, i);
    Protector protector{&vault, &detector, &cache};
    protector.addedPairs = &added;
    const auto r = protector.protectRequest(Protocol::OpenAiChat, body, i);
    ASSERT_FALSE(r.refused) << r.message;
    EXPECT_EQ(r.body, expected.body);
    EXPECT_EQ(r.substitutions, expected.substitutions);
    EXPECT_EQ(vault.byOriginal, fresh.byOriginal);
  }
  EXPECT_EQ(countOf(list, "Berg"), 4u);
}

TEST(Protector, ResentConversationMatchesAFreshRewrite) {
  ScriptedDetector detector({{"Anna Berg", "PERSON", "Lena Kurz"},
                             {"Jan Nowak", "PERSON", "Olaf Storm"},
                             {kEmail, "EMAIL", "user000001@example.com"},
                             {"Quux", "", "Zorp"}});
  const std::vector<std::string> messages = {
      R"({"role":"system","content":"Notes on Anna Berg.\nKeep short."})",
      R"({"role":"user","content":"Write to jan.kowalski@firma.pl, cc Nowak"})",
      R"({"role":"assistant","content":null,"tool_calls":[{"id":"c1","type":"function","function":{"name":"send",)"
      R"("arguments":"{\"to\":\"jan.kowalski@firma.pl\",\"note\":\"Berg\"}"}}]})",
      R"({"role":"tool","tool_call_id":"c1","content":"sent to jan.kowalski\u0040firma.pl for Jan Nowak"})",
      R"({"role":"user","content":"Jan Nowak and Anna met; Nowak agreed. Quux\t\u00e9"})",
      R"({"role":"user","content":"Keep short, Anna Berg said."})",
      R"({"role":"user","content":"Anna Berg again"})",
  };
  Conversation conv;
  std::string list;
  for (size_t i = 0; i < messages.size(); ++i) {
    SCOPED_TRACE(i);
    if (i == 4) conv.vault.insert("Keep short", "Stay brief");
    if (i == 6) conv.vault.insert("Anna Berg", "Mia Wolf");
    list += (i == 0 ? "" : ",") + messages[i];
    const std::string body = R"({"model":"gpt-x","messages":[)" + list + "]}";
    const uint64_t known = i;  // the previous request carried one message less

    Vault fresh = conv.vault;
    const auto expected = Protector{&fresh, &detector, nullptr}.protectRequest(Protocol::OpenAiChat, body, known);
    const auto r = conv.protect(detector, Protocol::OpenAiChat, body, known);
    EXPECT_EQ(r.body, expected.body);
    EXPECT_EQ(r.rewritten, expected.rewritten);
    EXPECT_EQ(r.substitutions, expected.substitutions);
    EXPECT_EQ(r.entitiesByType, expected.entitiesByType);
    EXPECT_EQ(r.vaultAssignments, expected.vaultAssignments);
    EXPECT_EQ(r.warnings, expected.warnings);
    EXPECT_EQ(r.refused, expected.refused);
    EXPECT_EQ(r.message, expected.message);
    EXPECT_EQ(conv.vault.byOriginal, fresh.byOriginal);
  }
  // The last body still held every value somewhere; none of them left.
  const auto last = conv.protect(detector, Protocol::OpenAiChat,
                                 R"({"model":"gpt-x","messages":[)" + list + "]}", messages.size());
  ASSERT_FALSE(last.refused) << last.message;
  for (const char* value : {"Anna Berg", "Jan Nowak", "jan.kowalski", "Quux", "Keep short", "Nowak", "Anna"}) {
    EXPECT_EQ(countOf(last.body, value), 0u) << value;
  }
}

// The guard of a resent conversation looks for the values found since the
// previous request as well as the older ones.
TEST(Protector, GuardFindsAValueNewToTheConversation) {
  // A negative number cannot become two words in the arguments' inner
  // document.
  ScriptedDetector detector({{"Anna Berg", "PERSON", "Lena Kurz"}, {"12345", "ZIP", "123 45"}});
  Conversation conv;
  std::string body = R"({"model":"gpt-x","messages":[{"role":"user","content":"ask Anna Berg"}]})";
  ASSERT_FALSE(conv.protect(detector, Protocol::OpenAiChat, body).refused);
  body = R"({"model":"gpt-x","messages":[{"role":"user","content":"ask Anna Berg"},)"
         R"({"role":"assistant","tool_calls":[{"id":"c1","type":"function","function":{"name":"weather",)"
         R"("arguments":"{\"zip\":-12345}"}}]}]})";
  const auto r = conv.protect(detector, Protocol::OpenAiChat, body, 1);
  EXPECT_TRUE(r.refused);
  EXPECT_EQ(r.message, "egress guard: 1 protected value(s) still present in a field that should have been rewritten");
}

// Where values the conversation knows overlap in a text, their union goes
// out under a pseudonym of its own, so no byte of either is left, and comes
// back whole: with few pairs and with enough to keep an automaton. The union
// of names is a name; one of other values is not.
TEST(Protector, OverlappingKnownValuesGoOutAsOne) {
  for (const int padding : {0, 80}) {
    SCOPED_TRACE(padding);
    ScriptedDetector detector({{"Lovelace-Byron", "PERSON", "Kim Roe"}, {"Corp Ltd", "ORG", "Zed Inc"}});
    Conversation conv;
    conv.vault.insert("Ada Lovelace", "Saori Betz", true);
    conv.vault.insert("ACME Corp", "CUS111111");
    for (int k = 0; k < padding; ++k) {
      conv.vault.insert("v" + std::to_string(k) + "@x.org", "p" + std::to_string(k) + "@y.org");
    }
    const std::string text = "Ada Lovelace-Byron and Lovelace of ACME Corp Ltd";
    const auto r = conv.protect(detector, Protocol::OpenAiChat,
                                R"({"model":"gpt-x","messages":[{"role":"user","content":")" + text + R"("}]})");
    ASSERT_FALSE(r.refused) << r.message;
    const std::string sent = nlohmann::json::parse(r.body)["messages"][0]["content"];
    for (const char* part : {"Ada", "Lovelace", "Byron", "ACME", "Corp", "Ltd"}) {
      EXPECT_EQ(countOf(sent, part), 0u) << sent;
    }
    EXPECT_EQ(restored(conv.vault, sent), text);
    EXPECT_TRUE(conv.vault.isPersonName("Ada Lovelace-Byron"));
    ASSERT_TRUE(conv.vault.byOriginal.contains("ACME Corp Ltd"));
    EXPECT_FALSE(conv.vault.isPersonName("ACME Corp Ltd"));
    EXPECT_EQ(r.entitiesByType, (std::map<std::string, uint64_t>{{"ORG", 1}, {"OTHER", 1}, {"PERSON", 2}}));
  }
}

// The answer named a person by the surname's pseudonym, which the user read
// as the real surname. When a person of that very name turns up, the earlier
// answer's word gets a replacement of its own: the request goes out with
// neither person in clear, also where the earlier answer's rewrite was
// kept from the request before, and the answer restores.
TEST(Protector, AWordWhoseReplacementBecameAValueGetsItsOwn) {
  for (const int padding : {0, 80}) {
    SCOPED_TRACE(padding);
    ScriptedDetector detector({{"Ada Lovelace", "PERSON", "Saori Betz"}, {"Betz", "PERSON", "Kim Roe"}});
    Conversation conv;
    for (int k = 0; k < padding; ++k) {
      conv.vault.insert("v" + std::to_string(k) + "@x.org", "p" + std::to_string(k) + "@y.org");
    }
    const auto body = [](const std::vector<std::string>& texts) {
      nlohmann::json messages = nlohmann::json::array();
      for (size_t k = 0; k < texts.size(); ++k) {
        messages.push_back({{"role", k % 2 == 0 ? "user" : "assistant"}, {"content", texts[k]}});
      }
      return nlohmann::json{{"model", "gpt-x"}, {"messages", messages}}.dump();
    };
    const auto first = conv.protect(detector, Protocol::OpenAiChat, body({"Erzaehl von Ada Lovelace.", "Lovelace"}));
    ASSERT_FALSE(first.refused) << first.message;
    EXPECT_EQ(nlohmann::json::parse(first.body)["messages"][1]["content"], "Betz");

    const std::vector<std::string> texts = {"Erzaehl von Ada Lovelace.", "Lovelace", "Mein Nachbar heisst Betz."};
    const auto r = conv.protect(detector, Protocol::OpenAiChat, body(texts), 2);
    ASSERT_FALSE(r.refused) << r.message;
    const auto messages = nlohmann::json::parse(r.body)["messages"];
    for (size_t k = 1; k < 3; ++k) {
      const std::string sent = messages[k]["content"];
      EXPECT_EQ(countOf(sent, "Betz"), 0u) << sent;
      EXPECT_EQ(countOf(sent, "Lovelace"), 0u) << sent;
      EXPECT_EQ(restored(conv.vault, sent), texts[k]);
    }
    EXPECT_TRUE(conv.vault.byOriginal.contains("Lovelace"));
  }
}

TEST(JsonPathText, Steps) {
  const auto key = [](std::string k) { return PathStep{std::move(k), 0, false}; };
  const auto index = [](uint64_t i) { return PathStep{"", i, true}; };
  EXPECT_EQ(jsonPathText({}), "");
  EXPECT_EQ(jsonPathText({key("messages"), index(12), key("content")}), "/messages/12/content");
  EXPECT_EQ(jsonPathText({key("a/b~c"), key("")}), "/a/b~c/");
}

TEST(IsMediaExtractedContent, Cases) {
  const std::unordered_set<std::string> media = {"/attachments/0", ""};
  struct Case {
    std::string path;
    bool expected;
  };
  const Case cases[] = {
      {"/attachments/0/extracted_content", true},  {"/attachments/1/extracted_content", false},
      {"/attachments/0/file_name", false},         {"/extracted_content", true},
      {"/attachments/0/extracted_contents", false}, {"extracted_content", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(isMediaExtractedContent(media, ProtectSpan{0, 1, FieldPolicy::DetectSubstitute, c.path}), c.expected);
  }
}

}  // namespace
}  // namespace velmora
