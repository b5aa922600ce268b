#include "protect/json_body_restore.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace velmora {
namespace json_body_restore_test {

RestoreAutomaton automatonOf(const std::vector<RestorePattern>& pairs) {
  RestoreAutomaton automaton;
  automaton.build(expandRestorePatterns(pairs));
  return automaton;
}

const RestoreAutomaton& quill() {
  static const RestoreAutomaton automaton = automatonOf({{"Quill", "Ember", false}});
  return automaton;
}

TEST(RestoreJsonBody, BodiesThatAreNotRestoredComeBackUnchanged) {
  const RestoreAutomaton empty = automatonOf({});
  uint64_t count = 7;
  EXPECT_EQ(restoreJsonBody(empty, "not json Quill", &count), "not json Quill");
  EXPECT_EQ(restoreJsonBody(empty, R"({"content":"Quill"})", &count), R"({"content":"Quill"})");
  EXPECT_EQ(restoreJsonBody(quill(), "", &count), "");

  const std::string html = "<html><body>Quill</body></html>";
  EXPECT_EQ(restoreJsonBody(quill(), html, &count), html);
  const std::string trailing = R"({"content":"Hi Quill"}x)";
  EXPECT_EQ(restoreJsonBody(quill(), trailing, &count), trailing);
  const std::string truncated = R"({"content":"Hi Quill")";
  EXPECT_EQ(restoreJsonBody(quill(), truncated, &count), truncated);
  const std::string nothingToDo = R"({"content":"Hi there"})";
  EXPECT_EQ(restoreJsonBody(quill(), nothingToDo, &count), nothingToDo);
  EXPECT_EQ(count, 7u);
  EXPECT_EQ(restoreJsonBody(quill(), html, nullptr), html);
}

TEST(RestoreJsonBody, OnlyTheChangedLiteralsChange) {
  const std::string body =
      "{ \"id\" : \"msg_Quill\",\n\t\"content\":[ {\"text\":\"Hi Quill\" , \"type\":\"text\"},"
      "{\"type\":\"text\",\"text\":\"bye \\\"Quill\\\" Quill\"}],\r\n\"n\":1.50e+1 }  ";
  uint64_t count = 3;
  const std::string out = restoreJsonBody(quill(), body, &count);
  EXPECT_EQ(
      out,
      "{ \"id\" : \"msg_Quill\",\n\t\"content\":[ {\"text\":\"Hi Ember\" , \"type\":\"text\"},"
      "{\"type\":\"text\",\"text\":\"bye \\\"Ember\\\" Ember\"}],\r\n\"n\":1.50e+1 }  ");
  EXPECT_EQ(count, 6u);  // one per value put back
  uint64_t again = 0;
  EXPECT_EQ(restoreJsonBody(quill(), body, &again), out);
  EXPECT_EQ(restoreJsonBody(quill(), body, nullptr), out);
}

TEST(RestoreJsonBody, OutputFieldsAreRestoredOthersKeepTheirPseudonyms) {
  struct Case {
    const char* body;
    bool restored;
  };
  const Case cases[] = {
      {R"({"content":[{"type":"text","text":"Quill"}]})", true},
      {R"({"content":[{"type":"tool_use","name":"Quill","input":{"to":["Quill"]}}]})", true},
      {R"({"content":[{"type":"tool_use","input":{"deep":{"a":[{"b":"Quill"}]}}}]})", true},
      {R"({"choices":[{"message":{"role":"assistant","content":"Quill"}}]})", true},
      {R"({"choices":[{"message":{"tool_calls":[{"function":{"name":"f","arguments":"{\"to\":\"Quill\"}"}}]}}]})",
       true},
      {R"({"output":[{"type":"message","content":[{"type":"output_text","text":"Quill"}]}]})",
       true},
      {R"({"output":[{"type":"function_call","arguments":"{\"x\":\"Quill\"}"}]})", true},
      // Refusals are written from the request too, in both OpenAI shapes.
      {R"({"choices":[{"message":{"role":"assistant","content":null,"refusal":"Not to Quill."}}]})", true},
      {R"({"output":[{"type":"message","content":[{"type":"refusal","refusal":"Not to Quill."}]}]})", true},
      {R"({"content":[{"type":"thinking","thinking":"Quill","signature":"Quill"}]})", false},
      {R"({"redacted_thinking":{"text":"Quill"}})", false},
      {R"({"signature":{"content":"Quill"}})", false},
      {R"({"thinking":{"text":"Quill"}})", false},
      {R"({"input":{"thinking":"Quill"}})", false},
      {R"({"content":[{"type":"tool_use","name":"Quill","id":"Quill"}]})", false},
      {R"({"model":"Quill","stop_reason":"Quill","id":"Quill"})", false},
      {R"({"tags":["Quill"]})", false},
      {R"({"content":["Quill"]})", false},
      {R"("Quill")", false},
      {R"(["Quill"])", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    uint64_t count = 0;
    const std::string out = restoreJsonBody(quill(), c.body, &count);
    EXPECT_EQ(count, c.restored ? 1u : 0u);
    if (c.restored) {
      EXPECT_NE(out.find("Ember"), std::string::npos) << out;
    } else {
      EXPECT_EQ(out, c.body);
    }
  }
  // A tool name next to restored input keeps its pseudonym.
  EXPECT_EQ(restoreJsonBody(quill(), R"({"name":"Quill","input":{"to":"Quill"}})", nullptr),
            R"({"name":"Quill","input":{"to":"Ember"}})");
}

// A value that went out as a number of a tool's input comes back as one,
// and only where it stays a number; the stop sequence that ended the
// answer is one of the request's, rewritten.
TEST(RestoreJsonBody, NumbersOfAToolsInputAndTheStopSequenceAreRestored) {
  const RestoreAutomaton automaton = automatonOf({{"4000 0000 0000 9022", "4111111111111111", false, false, true},
                                                  {"+1 555 0199", "4915123456789", false, false, true},
                                                  {"5550100", "+49 170 1234567", false, false, true},
                                                  {"Quill", "Ember", false}});
  struct Case {
    const char* body;
    const char* expected;
    uint64_t count;
  };
  const Case cases[] = {
      {R"({"content":[{"type":"tool_use","input":{"card":4000000000009022,"to":[1555000000199],"n":12}}]})",
       R"({"content":[{"type":"tool_use","input":{"card":4111111111111111,"to":[4915123456789],"n":12}}]})", 2},
      {R"({"content":[{"type":"tool_use","input":{"phone":5550100,"card":-4000000000009022}}]})",
       R"({"content":[{"type":"tool_use","input":{"phone":5550100,"card":-4000000000009022}}]})", 0},
      {R"({"usage":{"output_tokens":4000000000009022},"input":4000000000009022})",
       R"({"usage":{"output_tokens":4000000000009022},"input":4000000000009022})", 0},
      {R"({"stop_reason":"stop_sequence","stop_sequence":"Quill"})",
       R"({"stop_reason":"stop_sequence","stop_sequence":"Ember"})", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    uint64_t count = 0;
    EXPECT_EQ(restoreJsonBody(automaton, c.body, &count), c.expected);
    EXPECT_EQ(count, c.count);
  }
}

TEST(RestoreJsonBody, ChangedLiteralsKeepTheirEscapeStyle) {
  const RestoreAutomaton automaton = automatonOf({{"Quill", "Zoë", false}});
  struct Case {
    const char* body;
    const char* expected;
  };
  const Case cases[] = {
      // \u forms in, \u forms out (lower case), for every non-ASCII character.
      {R"({"text":"caf\u00E9 Quill ü"})", R"({"text":"caf\u00e9 Zo\u00eb \u00fc"})"},
      {R"({"text":"\ud83d\ude00 Quill"})", R"({"text":"\ud83d\ude00 Zo\u00eb"})"},
      // Raw UTF-8 without \u escapes stays raw.
      {R"({"text":"café Quill"})", R"({"text":"café Zoë"})"},
      // A changed literal is written in the plain form; an unchanged one is not touched.
      {R"({"text":"a\/b Quill","content":"a\/b"})", R"({"text":"a/b Zoë","content":"a\/b"})"},
      {R"({"text":"tab\there\nQuill \"q\""})", R"({"text":"tab\there\nZoë \"q\""})"},
      // An escape that does not decode leaves its string alone, not the others.
      {R"({"text":"bad \q Quill","content":"Quill"})",
       R"({"text":"bad \q Quill","content":"Zoë"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    EXPECT_EQ(restoreJsonBody(automaton, c.body, nullptr), c.expected);
  }
}

TEST(RestoreJsonBody, RealValuesInJsonArgumentsStayValidJson) {
  // A real value with a quote and a backslash must not break the arguments'
  // own JSON text; in decoded tool input it is plain text.
  const std::string real = R"(say "hi" from C:\Users\ann)";
  const RestoreAutomaton automaton = automatonOf({{"Quill", real, false}});
  const std::string body =
      R"({"choices":[{"message":{"tool_calls":[{"function":{"name":"send",)"
      R"("arguments":"{\"to\":\"Quill\",\"n\":1}"}}]}}],)"
      R"("content":[{"type":"tool_use","input":{"arguments":"Quill","to":["Quill"]}}]})";
  uint64_t count = 0;
  const std::string out = restoreJsonBody(automaton, body, &count);
  EXPECT_EQ(count, 3u);
  const auto parsed = nlohmann::json::parse(out);
  const std::string arguments =
      parsed["choices"][0]["message"]["tool_calls"][0]["function"]["arguments"];
  const auto args = nlohmann::json::parse(arguments);
  EXPECT_EQ(args["to"], real);
  EXPECT_EQ(args["n"], 1);
  EXPECT_EQ(parsed["content"][0]["input"]["arguments"], real);
  EXPECT_EQ(parsed["content"][0]["input"]["to"][0], real);
}

// Arguments are JSON text in a string: a pseudonym there may be spelled with
// the inner text's own escapes, and the real value takes its spelling.
TEST(RestoreJsonBody, PseudonymsInArgumentsAreFoundHoweverSpelled) {
  const RestoreAutomaton automaton = automatonOf({{"Quill", "Zo\xC3\xAB", false}});
  const std::string body = R"({"output":[{"type":"function_call","arguments":)"
                           R"("{\"a\": \"Q\\u0075ill\", \"b\": \"Quill \\u00E9\", \"c\": \"\\/\"}"}]})";
  uint64_t count = 0;
  EXPECT_EQ(restoreJsonBody(automaton, body, &count),
            R"({"output":[{"type":"function_call","arguments":)"
            R"("{\"a\": \"Zo\\u00eb\", \"b\": \")"
            "Zo\xC3\xAB"
            R"( \\u00E9\", \"c\": \"\\/\"}"}]})");
  EXPECT_EQ(count, 2u);
}

TEST(RestoreJsonBody, ExpandedNamePartsAreRestored) {
  const RestoreAutomaton automaton = automatonOf({{"Nora Vale", "Jonas Weber", false, true}});
  uint64_t count = 0;
  EXPECT_EQ(restoreJsonBody(automaton, R"({"text":"Nora Vale, or Ms Vale; Valerie"})", &count),
            R"({"text":"Jonas Weber, or Ms Weber; Valerie"})");
  EXPECT_EQ(count, 2u);
}

}  // namespace
}  // namespace velmora

namespace velmora {
namespace json_body_restore_test {

// An error answer quotes the request wherever its provider puts it: every
// string of a JSON error is restored, and so is an error that is plain text.
// A successful answer restores an error's message alone.
TEST(RestoreJsonBody, ErrorAnswersAreRestoredWhereverTheyQuoteTheRequest) {
  struct Case {
    const char* name;
    std::string body;
    bool error;  // the answer's status says it failed
    std::string expected;
    uint64_t count;
  };
  const Case cases[] = {
      {"Anthropic error", R"({"type":"error","error":{"type":"invalid_request_error","message":"Hi Quill"}})", true,
       R"({"type":"error","error":{"type":"invalid_request_error","message":"Hi Ember"}})", 1},
      {"OpenAI error with a parameter", R"({"error":{"message":"Quill?","param":"Quill","code":null}})", true,
       R"({"error":{"message":"Ember?","param":"Ember","code":null}})", 2},
      {"gateway's own shape", R"({"detail":[{"msg":"bad: Quill"}]})", true, R"({"detail":[{"msg":"bad: Ember"}]})", 1},
      {"plain text", "Bad request: Quill", true, "Bad request: Ember", 1},
      {"text that is not UTF-8", "Bad request: Quill \xFF", true, "Bad request: Quill \xFF", 0},
      {"error message in a successful answer", R"({"error":{"message":"Quill","param":"Quill"}})", false,
       R"({"error":{"message":"Ember","param":"Quill"}})", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    uint64_t count = 0;
    EXPECT_EQ(c.error ? restoreErrorBody(quill(), c.body, &count) : restoreJsonBody(quill(), c.body, &count),
              c.expected);
    EXPECT_EQ(count, c.count);
  }
}

}  // namespace json_body_restore_test
}  // namespace velmora
