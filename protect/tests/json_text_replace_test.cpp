/*
 * Checks the JSON-aware replacement that puts real values back for pseudonyms in text a JSON
 * serialiser may have escaped, at any depth of JSON held in strings. Every test shares one
 * automaton built from restore patterns. spellings() pairs each input with its expected output and
 * replacement count, and each is run whole through replaceInWholeJsonText and streamed through
 * replaceInJsonText and then finishJsonText. A MatchState and a JsonTextState carry what one
 * streamed call leaves unfinished into the next, so each streamed text needs a fresh pair. Further
 * tests cover held bytes, carrying a literal's spelling, escape resolution and holdsJsonText.
 */
#include "protect/json_text_replace.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

namespace velmora {
namespace json_text_replace_test {

// Pseudonyms to real values, as an answer's restore has them.
const RestoreAutomaton& restore() {
  // A function-local static is built once, on the first call, and every test then reuses it, so no
  // test pays for the build again.
  static const RestoreAutomaton automaton = [] {
    RestoreAutomaton built;
    // The set is passed through expandRestorePatterns. The case "a word after an escaped line
    // break" expects Moguenara alone to become Schmidt, so the expanded set holds more than the
    // six pairs listed here.
    built.build(expandRestorePatterns({
        {"T\xC3\xBC" "bingen", "M\xC3\xBC" "nchen", false},
        {"Brice Moguenara", "Hans Schmidt", false, true},
        {"user1@example.com", "hans.schmidt@example.com", false},
        {"Ola \xF0\x9F\x98\x80", "\xC3\x85se \xF0\x9F\x8E\x89", false},
        {"acme.test/u/7", "corp.example/u/42", false},
        {"Quill", "say \"hi\"", false},
    }));
    return built;
  }();
  return automaton;
}

// replacements is the count the text must report, whether it is given back through the
// out-parameter or through match.replacements.
struct Case {
  const char* name;
  std::string text;
  std::string expected;
  uint64_t replacements;
};

// How JSON serialisers spell the pseudonyms, and what comes back.
const std::vector<Case>& spellings() {
  // Counts follow the matches, not the strings: "escaped letters" holds two in one object, so its
  // count is 2. The last case expects 0, because a string whose text only contains JSON is not
  // read as a further level, and its doubled escape is never decoded.
  static const std::vector<Case> cases = {
      {"raw", "{\"city\": \"T\xC3\xBC" "bingen\"}", "{\"city\": \"M\xC3\xBC" "nchen\"}", 1},
      {"lower-case escape", R"({"city": "T\u00fcbingen"})", R"({"city": "M\u00fcnchen"})", 1},
      {"upper-case escape", R"({"city": "T\u00FCbingen"})", R"({"city": "M\u00FCnchen"})", 1},
      {"escaped letters", R"({"city": "T\u00FCbing\u0065n", "to": "B\u0072ice M\u006Fguenara"})",
       R"({"city": "M\u00FCnchen", "to": "Hans Schmidt"})", 2},
      {"escaped at sign", R"({"mail": "user1\u0040example.com"})", R"({"mail": "hans.schmidt@example.com"})", 1},
      {"surrogate pair", R"({"n": "Ola \ud83d\ude00!"})", R"({"n": "\u00c5se \ud83c\udf89!"})", 1},
      {"upper-case surrogate pair", R"({"n": "Ola \uD83D\uDE00"})", R"({"n": "\u00C5se \uD83C\uDF89"})", 1},
      {"escaped slash", R"({"url": "acme.test\/u\/7"})", R"({"url": "corp.example\/u\/42"})", 1},
      {"every other byte as it came", R"({"a": "x\u00e9\/y\n", "city": "T\u00fcbingen", "b": 3, "c": "\""})",
       R"({"a": "x\u00e9\/y\n", "city": "M\u00fcnchen", "b": 3, "c": "\""})", 1},
      {"a word after an escaped line break", R"({"t": "Hi\nMoguenara!"})", R"({"t": "Hi\nSchmidt!"})", 1},
      {"a real value with a quote", R"({"q": "Quill"})", R"({"q": "say \"hi\""})", 1},
      {"escapes that are none stand for themselves", R"({"a": "\q T\u00fcbingen \u12x \ud800 Quill\"})",
       R"({"a": "\q M\u00fcnchen \u12x \ud800 say \"hi\"\"})", 2},
      {"a backslash at the very end", "Quill \\", "say \\\"hi\\\" \\", 1},
      {"nothing to replace", R"({"a": "T\u00fcbinge", "b": "\u00fc"})", R"({"a": "T\u00fcbinge", "b": "\u00fc"})",
       0},
      // A JSON text in a string of the text: its own escapes are read too, and
      // a replacement is written for both strings it stands in.
      {"two levels", R"({"p": "{\"city\": \"T\\u00fcbingen\", \"mail\": \"user1\\u0040example.com\"}"})",
       R"({"p": "{\"city\": \"M\\u00fcnchen\", \"mail\": \"hans.schmidt@example.com\"}"})", 2},
      {"a real value with a quote two levels down", R"({"p": "{\"q\": \"Quill\"}"})",
       R"({"p": "{\"q\": \"say \\\"hi\\\"\"}"})", 1},
      {"three levels", R"({"a": "{\"b\": \"{\\\"c\\\": \\\"T\\\\u00fcbingen\\\"}\"}"})",
       R"({"a": "{\"b\": \"{\\\"c\\\": \\\"M\\\\u00fcnchen\\\"}\"}"})", 1},
      {"a level's own escapes at the next", "[\"[\\\"Quill\\\", \\\"\\\\u00c5\\\"]\", \"T\\u00fcbingen\"]",
       "[\"[\\\"say \\\\\\\"hi\\\\\\\"\\\", \\\"\\\\u00c5\\\"]\", \"M\\u00fcnchen\"]", 2},
      {"text that only holds JSON is read as plain text", R"({"t": "see {\"c\": \"T\\u00fcbingen\"}"})",
       R"({"t": "see {\"c\": \"T\\u00fcbingen\"}"})", 0},
  };
  return cases;
}

// The text fed in these pieces, with what each call gave back joined.
std::string inPieces(const std::vector<std::string>& pieces, uint64_t& replacements) {
  // Fresh state for each call, so no held bytes or count leak from one text into the next.
  MatchState match;
  JsonTextState state;
  std::string out;
  for (const std::string& piece : pieces) out += replaceInJsonText(restore(), match, state, piece);
  // finishJsonText gives out what the streaming calls still hold as a possible match start;
  // without it the tail of the text would be missing.
  out += finishJsonText(restore(), match, state);
  // The count is read after finishing, so a match that is completed in the finish is counted too.
  replacements = match.replacements;
  return out;
}

TEST(JsonTextReplace, PseudonymsAreFoundHoweverTheyAreSpelled) {
  for (const Case& c : spellings()) {
    SCOPED_TRACE(c.name);
    uint64_t replacements = 0;
    EXPECT_EQ(replaceInWholeJsonText(restore(), c.text, &replacements), c.expected);
    EXPECT_EQ(replacements, c.replacements);
  }
}

TEST(JsonTextReplace, StreamedTextCutAnywhereComesOutTheSame) {
  for (const Case& c : spellings()) {
    SCOPED_TRACE(c.name);
    // The cut runs to size inclusive, so an empty first piece and an empty last piece are both
    // tried.
    for (size_t cut = 0; cut <= c.text.size(); ++cut) {
      SCOPED_TRACE(cut);
      uint64_t replacements = 0;
      EXPECT_EQ(inPieces({c.text.substr(0, cut), c.text.substr(cut)}, replacements), c.expected);
      EXPECT_EQ(replacements, c.replacements);
    }
    // One byte per piece splits every multi-byte UTF-8 character and every escape at each possible
    // point.
    std::vector<std::string> bytes;
    for (const char b : c.text) bytes.emplace_back(1, b);
    uint64_t replacements = 0;
    EXPECT_EQ(inPieces(bytes, replacements), c.expected);
    EXPECT_EQ(replacements, c.replacements);
  }
}

// Texts made of the pieces nested JSON texts and escapes are made of, cut
// at random: each comes out as the whole text does.
TEST(JsonTextReplace, NestedTextsCutAtRandomComeOutTheSame) {
  // The parts include quotes and backslashes escaped for one and two levels, and half-written
  // surrogate escapes, so random joins build nested texts as well as broken escapes.
  const std::vector<std::string> parts = {"{\"a\": \"", "\"", "\\\"", "\\\\\\\"", "{", "[", "}", "]", " ",
                                          "T\\u00fcbingen", "T\\\\u00fcbingen", "Quill", "\\ud83d", "\\\\ude00",
                                          "\\\\", "\\u005c", "u0040", "user1", "@example.com", ", "};
  // A fixed seed makes every round the same on each run, so a failure can be replayed.
  std::mt19937 random(11);
  for (int round = 0; round < 1000; ++round) {
    std::string text;
    // Between 1 and 16 parts per text.
    const size_t count = 1 + random() % 16;
    for (size_t k = 0; k < count; ++k) text += parts[random() % parts.size()];
    SCOPED_TRACE(text);
    uint64_t wholeReplacements = 0;
    const std::string whole = replaceInWholeJsonText(restore(), text, &wholeReplacements);
    // Two cuts in [0, size], sorted so the middle length is never negative; equal cuts give an
    // empty middle piece.
    std::vector<size_t> cuts = {random() % (text.size() + 1), random() % (text.size() + 1)};
    std::sort(cuts.begin(), cuts.end());
    uint64_t replacements = 0;
    EXPECT_EQ(inPieces({text.substr(0, cuts[0]), text.substr(cuts[0], cuts[1] - cuts[0]), text.substr(cuts[1])},
                       replacements),
              whole);
    EXPECT_EQ(replacements, wholeReplacements);
  }
}

// What is held back is handed out as it was spelled: given out so far and
// held, the text is all there, byte for byte.
TEST(JsonTextReplace, HeldBytesKeepTheirSpelling) {
  // Each string is a near miss: a prefix of Tübingen, a name one letter off, an emoji and an
  // escaped slash. The replacer must therefore hold bytes back, yet since nothing matches, the
  // output must equal the input.
  const std::string text = R"({"a": "T\u00fcbinge", "b": "Brine Moguenar\u00e9", "c": "\ud83d\ude01 x\/"})";
  for (size_t step : {size_t{1}, size_t{2}, size_t{5}, size_t{7}}) {
    SCOPED_TRACE(step);
    MatchState match;
    JsonTextState state;
    std::string out;
    for (size_t at = 0; at < text.size(); at += step) {
      out += replaceInJsonText(restore(), match, state, text.substr(at, step));
      // When at + step passes the end, substr stops at the end, so the last check compares against
      // the whole text.
      EXPECT_EQ(out + heldJsonText(match, state), text.substr(0, at + step));
    }
    out += finishJsonText(restore(), match, state);
    EXPECT_EQ(out, text);
    // Once finished, nothing is held.
    EXPECT_EQ(heldJsonText(match, state), "");
  }
}

// On the way out a value takes the escapes of the literal it stands in,
// though the value it replaces was written without any.
TEST(JsonTextReplace, ALiteralsSpellingGoesToItsReplacements) {
  RestoreAutomaton rewrite;
  // The pattern is used as given, without expandRestorePatterns.
  rewrite.build(std::vector<RestorePattern>{{"Hans Schmidt", "J\xC3\xB6rg Wei\xC3\x9F", false}});
  const std::string text = R"({"who": "Hans Schmidt", "note": "caf\u00E9 for Hans Schmidt", "url": "a\/b Hans Schmidt"})";
  const LiteralSpellingAt literals = spellingOfLiteralsIn(text);
  uint64_t replacements = 0;
  EXPECT_EQ(replaceInWholeJsonText(rewrite, text, &replacements, &literals),
            "{\"who\": \"J\xC3\xB6rg Wei\xC3\x9F\", \"note\": \"caf\\u00E9 for J\\u00F6rg Wei\\u00DF\", "
            "\"url\": \"a\\/b J\xC3\xB6rg Wei\xC3\x9F\"}");
  // One replacement per string, three in all.
  EXPECT_EQ(replacements, 3u);
}

// A JSON text in a string spells its own strings: a replacement there is
// written as that text writes what it escapes so far, whatever the levels
// around it do, and a text that begins anew has written nothing yet. Whole,
// whole with the literals' spelling, and cut anywhere, the same.
TEST(JsonTextReplace, EveryLevelWritesAReplacementAsItsOwnTextDoes) {
  RestoreAutomaton rewrite;
  rewrite.build(std::vector<RestorePattern>{{"Hans Schmidt", "J\xC3\xB6rg Wei\xC3\x9F", false}});
  const std::string joerg = "J\xC3\xB6rg Wei\xC3\x9F";
  struct Case {
    const char* name;
    std::string text;
    std::string expected;
  };
  const Case cases[] = {
      {"inner text in \\u escapes", R"({"payload": "{\"city\": \"M\\u00fcnchen\", \"who\": \"Hans Schmidt\"}"})",
       R"({"payload": "{\"city\": \"M\\u00fcnchen\", \"who\": \"J\\u00f6rg Wei\\u00df\"}"})"},
      {"outer text raw, inner in \\u escapes",
       "{\"ort\": \"Z\xC3\xBCrich\", "
       R"("payload": "{\"city\": \"M\\u00FCnchen\", \"who\": \"Hans Schmidt\"}"})",
       "{\"ort\": \"Z\xC3\xBCrich\", "
       R"("payload": "{\"city\": \"M\\u00FCnchen\", \"who\": \"J\\u00F6rg Wei\\u00DF\"}"})"},
      {"three levels, the innermost in \\u escapes",
       R"({"a": "{\"b\": \"{\\\"c\\\": \\\"M\\\\u00fcnchen\\\", \\\"w\\\": \\\"Hans Schmidt\\\"}\"}"})",
       R"({"a": "{\"b\": \"{\\\"c\\\": \\\"M\\\\u00fcnchen\\\", \\\"w\\\": \\\"J\\\\u00f6rg Wei\\\\u00df\\\"}\"}"})"},
      {"a text that begins anew", R"({"a": "{\"c\": \"M\\u00fcnchen\"}", "b": "{\"w\": \"Hans Schmidt\"}"})",
       "{\"a\": \"{\\\"c\\\": \\\"M\\\\u00fcnchen\\\"}\", \"b\": \"{\\\"w\\\": \\\"" + joerg + "\\\"}\"}"},
      {"a value before the text's first escape", R"({"p": "{\"w\": \"Hans Schmidt\", \"c\": \"M\\u00fcnchen\"}"})",
       "{\"p\": \"{\\\"w\\\": \\\"" + joerg + "\\\", \\\"c\\\": \\\"M\\\\u00fcnchen\\\"}\"}"},
      {"a level's text in its own string", R"({"p": "{\"c\": \"M\\u00fcnchen\"}", "w": "Hans Schmidt"})",
       "{\"p\": \"{\\\"c\\\": \\\"M\\\\u00fcnchen\\\"}\", \"w\": \"" + joerg + "\"}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // With no literals passed, the nested texts' own escapes alone decide the spelling.
    EXPECT_EQ(replaceInWholeJsonText(rewrite, c.text), c.expected);
    const LiteralSpellingAt literals = spellingOfLiteralsIn(c.text);
    // Passing the literals must not change a result the nested levels already decide.
    EXPECT_EQ(replaceInWholeJsonText(rewrite, c.text, nullptr, &literals), c.expected);
    for (size_t cut = 0; cut <= c.text.size(); ++cut) {
      MatchState match;
      JsonTextState state;
      std::string out = replaceInJsonText(rewrite, match, state, c.text.substr(0, cut));
      out += replaceInJsonText(rewrite, match, state, c.text.substr(cut));
      out += finishJsonText(rewrite, match, state);
      // ASSERT stops at the first failing cut, which keeps the output to one message per case.
      ASSERT_EQ(out, c.expected) << "cut at " << cut;
    }
  }
  // The outer text's escapes are its literal's, as on one level.
  const std::string outerEscaped = R"({"payload": "{\"city\": \"M\u00fcnchen\", \"who\": \"Hans Schmidt\"}"})";
  const LiteralSpellingAt literals = spellingOfLiteralsIn(outerEscaped);
  EXPECT_EQ(replaceInWholeJsonText(rewrite, outerEscaped, nullptr, &literals),
            R"({"payload": "{\"city\": \"M\u00fcnchen\", \"who\": \"J\u00f6rg Wei\u00df\"}"})");
}

TEST(JsonTextReplace, EscapesAreResolvedForReading) {
  EXPECT_EQ(resolveJsonTextEscapes(R"({"a": "M\u00fcnchen \ud83d\ude00 \/ \"q\" \q \u12"})"),
            "{\"a\": \"M\xC3\xBCnchen \xF0\x9F\x98\x80 / \"q\" \\q \\u12\"}");
  // What a tool's JSON text holds in a string as serialised JSON in turn.
  EXPECT_EQ(resolveJsonTextEscapes(
                R"({"payload": "{\"mail\": \"hans.mueller\\u0040firma.de\", \"who\": \"J\\u00fcrgen Wei\\u00df\"}"})"),
            "{\"payload\": \"{\"mail\": \"hans.mueller@firma.de\", \"who\": \"J\xC3\xBCrgen Wei\xC3\x9F\"}\"}");
}

TEST(JsonTextReplace, WhichStringsHoldJsonText) {
  struct Case {
    FieldPolicy policy;
    const char* text;
    bool expected;
  };
  // NestedJson accepts any complete JSON value, even a bare string, but not an unclosed object.
  // DetectSubstitute takes an array after leading whitespace, but not a bare string or non-JSON.
  // Substitute rejects JSON followed by more text.
  const Case cases[] = {
      {FieldPolicy::NestedJson, R"({"a": 1})", true},
      {FieldPolicy::NestedJson, R"("just a string")", true},
      {FieldPolicy::NestedJson, R"({"a": 1)", false},
      {FieldPolicy::DetectSubstitute, " \n[1, {\"a\": \"b\"}]", true},
      {FieldPolicy::DetectSubstitute, R"("just a string")", false},
      {FieldPolicy::DetectSubstitute, "{ not: json }", false},
      {FieldPolicy::Substitute, R"({"a": "b"} and more)", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(holdsJsonText(c.policy, c.text), c.expected);
  }
}

}  // namespace json_text_replace_test
}  // namespace velmora
