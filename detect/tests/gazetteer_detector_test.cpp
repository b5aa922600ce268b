/*
 * Tests the gazetteer detector through its public detect call and two helpers. finds runs one text
 * through a fresh detector and vault, checks the source, span and surrogate of every entity, and
 * keeps type, text and the positional flag. describe flattens such a list into one string, so each
 * table case compares the whole ordered result at once. Further tests cover repeated occurrences,
 * distinct surrogates, long texts, user values, the fallback form, independence from block
 * boundaries, odd input and the UTF-8 and honorific helpers.
 */
#include "detect/gazetteer_detector.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "detect/lexicon.h"
#include "detect/realistic_surrogate.h"
#include "detect/tests/test_surrogate_secret.h"
#include "detect/vault.h"

namespace velmora {
namespace gazetteer_detector_test {

using detect_test::testSurrogateSecret;

// The part of a find that the table cases compare; positional defaults to false, so most expected
// entries leave it out.
struct Find {
  std::string type;
  std::string text;
  bool positional = false;
};

std::vector<Find> finds(std::string_view text) {
  // A fresh detector and an empty vault on every call, so no case sees surrogates chosen for an
  // earlier one.
  GazetteerDetector detector(testSurrogateSecret());
  Vault vault;
  std::vector<Find> out;
  for (const DetectedEntity& e : detector.detect(text, &vault)) {
    EXPECT_EQ(e.source, "gazetteer");
    // start and end are byte offsets into the text, so the slice they mark must equal the reported
    // text exactly.
    EXPECT_EQ(text.substr(e.start, e.end - e.start), e.text);
    EXPECT_FALSE(e.surrogate.empty());
    EXPECT_NE(e.surrogate, e.text);
    out.push_back({e.type, e.text, e.positional});
  }
  return out;
}

// Flattens a list in order, e.g. {{"PERSON", "Weber", true}} becomes "PERSON:Weber(pos) ", so a
// mismatch prints both whole lists and a change of order fails too.
std::string describe(const std::vector<Find>& list) {
  std::string s;
  for (const Find& f : list) s += f.type + ":" + f.text + (f.positional ? "(pos) " : " ");
  return s;
}

struct Case {
  const char* text;
  std::vector<Find> expected;
};

void expectFinds(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    const std::vector<Find> got = finds(c.text);
    std::vector<Find> want = c.expected;
    EXPECT_EQ(describe(got), describe(want)) << c.text;
  }
}

TEST(GazetteerDetector, HonorificsAndRoleWords) {
  // The cases fix the spacing rule (two spaces after "Herr" still join the name, three do not). A
  // digit in the word yields nothing. "von" stays part of the name. A role word followed only by
  // another role word yields nothing, and "Mr.Smith" without a space is found but marked
  // positional.
  expectFinds({
      {"Dr. Hans Schmidt", {{"PERSON", "Hans Schmidt"}}},
      {"Ich schreibe Herrn Weber morgen.", {{"PERSON", "Weber", true}}},
      {"Sehr geehrter Herr Dr. med. Müller,", {{"PERSON", "Müller"}}},
      {"Frau Bürgermeisterin Xanthe", {{"PERSON", "Xanthe"}}},
      {"Frau Bürgermeisterin Al", {}},
      {"Herr  Zwiebelmann", {{"PERSON", "Zwiebelmann"}}},
      {"Herr   Zwiebelmann", {}},
      {"Herr Zwiebel2", {}},
      {"Herr von Bülow", {{"PERSON", "von Bülow"}}},
      {"Sig.ra Colombara ha chiamato", {{"PERSON", "Colombara"}}},
      {"Frau Professorin Bürgermeisterin", {}},
      {"Mr.Smith", {{"PERSON", "Smith", true}}},
  });
}

// An honorific in capitals takes a listed name in capitals; an ordinary
// word only after an abbreviation or a role word, since "HERR" and "FRAU"
// are ordinary words too; never a name no lexicon holds.
TEST(GazetteerDetector, HonorificsInCapitals) {
  // Whether a find is positional differs by case: "DR. WEBER" and "FRAU BÜRGERMEISTERIN KOCH" are
  // positional, "HERR MÜLLER" is not. "HERRMANN MÜLLERS" yields nothing, so the honorific must
  // stand as a whole word.
  expectFinds({
      {"HERR MÜLLER RUFT AN.", {{"PERSON", "MÜLLER"}}},
      {"AN HERRN SCHMIDT", {{"PERSON", "SCHMIDT"}}},
      {"DR. WEBER", {{"PERSON", "WEBER", true}}},
      {"GRUSS AN HERRN PROF. DR. MÜLLER", {{"PERSON", "MÜLLER"}}},
      {"FRAU BÜRGERMEISTERIN KOCH", {{"PERSON", "KOCH", true}}},
      {"HERR JÜRGEN", {{"PERSON", "JÜRGEN"}}},
      {"DER HERR WEISS ES.", {}},
      {"FRAU KOCH KOCHT.", {}},
      {"HERR ZWIEBELMANN", {}},
      {"HERRMANN MÜLLERS", {}},
  });
}

TEST(GazetteerDetector, FullAndLoneNames) {
  // A given name alone is found for "Greta" but not for "Amber" or "Max". An unknown word after a
  // given name suppresses even the given name. Two spaces inside a full name stay in the find,
  // while three end it after the given name.
  expectFinds({
      {"Amber", {}},
      {"Amber Smith called", {{"PERSON", "Amber Smith"}}},
      {"Anna De Luca arriva", {{"PERSON", "Anna De Luca"}}},
      {"Greta Xylophon", {}},
      {"Greta kommt heute", {{"PERSON", "Greta"}}},
      {"Greta und Jonas", {{"PERSON", "Greta"}, {"PERSON", "Jonas"}}},
      {"Max kommt", {}},
      {"Hans  Schmidt", {{"PERSON", "Hans  Schmidt"}}},
      {"Hans   Schmidt", {{"PERSON", "Hans"}}},
  });
}

TEST(GazetteerDetector, CommonNamesAreFoundWhole) {
  // Multi-word names are found as one find, not split into given-name and surname pieces.
  expectFinds({
      {"Hans M\xC3\xBCller kommt", {{"PERSON", "Hans M\xC3\xBCller"}}},
      {"Karl Heinz Weber kommt", {{"PERSON", "Karl Heinz Weber"}}},
      {"Owen Reed called", {{"PERSON", "Owen Reed"}}},
      {"Scott Gray called", {{"PERSON", "Scott Gray"}}},
      {"Petra Peters kommt", {{"PERSON", "Petra Peters"}}},
      {"Klaus Peter Wagner kommt", {{"PERSON", "Klaus Peter Wagner"}}},
      {"Hans Peter Schmidt kommt", {{"PERSON", "Hans Peter Schmidt"}}},
      {"Susan Elizabeth Williams called", {{"PERSON", "Susan Elizabeth Williams"}}},
      // A given name that is also a surname ends the name when no surname
      // follows it.
      {"Hans Peter kommt", {{"PERSON", "Hans Peter"}}},
  });
}

TEST(GazetteerDetector, JapaneseNamesAndCities) {
  // A name suffix must touch the name ("Tanaka さん" yields nothing). A city glued to other letters
  // on either side is not found, while the 市 and 駅 after a city stay outside the find.
  expectFinds({
      {"Tanakaさん", {{"PERSON", "Tanaka"}}},
      {"Akira先生に聞いて", {{"PERSON", "Akira"}}},
      {"Tanaka さん", {}},
      {"東京に行きます", {{"CITY", "東京"}}},
      {"大阪市と京都駅", {{"CITY", "大阪"}, {"CITY", "京都"}}},
      {"東京タワー", {}},
      {"新東京に", {}},
      // Found once, protected at every occurrence.
      {"東京タワーから東京へ", {{"CITY", "東京"}, {"CITY", "東京"}}},
  });
}

TEST(GazetteerDetector, CitiesByPrepositionAndPostalCode) {
  // A city needs a preposition or a nearby postal code: "Berlin ist groß", "in,Leipzig" and "from
  // Reading" yield nothing. "Essen" is found only beside a postal code, and then as positional.
  expectFinds({
      {"Ich fahre nach Berlin", {{"CITY", "Berlin"}}},
      {"Nach Berlin", {{"CITY", "Berlin"}}},
      {"Berlin ist groß", {}},
      {"10115 Berlin", {{"CITY", "Berlin"}}},
      {"Berlin 10115", {{"CITY", "Berlin"}}},
      {"in Essen", {}},
      {"45127 Essen", {{"CITY", "Essen", true}}},
      {"flying to New York tomorrow", {{"CITY", "New York"}}},
      {"un viaggio verso Stuttgart", {{"CITY", "Stuttgart"}}},
      {"in  Leipzig", {{"CITY", "Leipzig"}}},
      {"in,Leipzig", {}},
      {"from Reading", {}},
  });
  // A postal code counts up to 24 bytes away on either side.
  expectFinds({
      {"Hamburg........................20095", {{"CITY", "Hamburg"}}},
      {"Hamburg.........................20095", {}},
      {"20095........................Hamburg", {{"CITY", "Hamburg"}}},
      {"20095.........................Hamburg", {}},
      {"Hamburg 200950", {}},
  });
}

TEST(GazetteerDetector, PersonAndPlaceSwitches) {
  Vault vault;
  // The two bool arguments switch finding persons and places; with (true, false) only the PERSON
  // Greta is found, with (false, true) only the CITY Berlin.
  GazetteerDetector personsOnly(testSurrogateSecret(), true, false);
  GazetteerDetector placesOnly(testSurrogateSecret(), false, true);
  const std::string text = "Greta fährt nach Berlin";
  ASSERT_EQ(personsOnly.detect(text, &vault).size(), 1u);
  EXPECT_EQ(personsOnly.detect(text, &vault)[0].type, "PERSON");
  ASSERT_EQ(placesOnly.detect(text, &vault).size(), 1u);
  EXPECT_EQ(placesOnly.detect(text, &vault)[0].type, "CITY");
}

TEST(GazetteerDetector, EmissionAnchorsEveryOccurrenceOnceAndDropsPartsOfLongerNames) {
  GazetteerDetector detector(testSurrogateSecret());
  Vault vault;
  const std::string text = "Dr. Hans Schmidt wohnt in Leipzig. Hans Schmidt mag Leipzig. Herr Schmidt auch.";
  const auto found = detector.detect(text, &vault);
  std::vector<std::string> texts;
  for (const auto& e : found) texts.push_back(e.text);
  // Non-positional finds are protected wherever they stand; "Schmidt" after
  // "Herr" is a word of the longer find and is not emitted by itself.
  EXPECT_EQ(texts, (std::vector<std::string>{"Hans Schmidt", "Leipzig", "Hans Schmidt", "Leipzig"}));
  // Finds with the same text share one surrogate, since both go through the same vault.
  EXPECT_EQ(found[0].surrogate, found[2].surrogate);
  EXPECT_EQ(found[1].surrogate, found[3].surrogate);
  // A two-word name gets a replacement of more than one word.
  EXPECT_NE(found[0].surrogate.find(' '), std::string::npos);

  // An ambiguous word is protected only where it was found.
  const std::string essen = "Wir essen in Essen und fahren dann weiter. 45127 Essen";
  // The vault from the first text is reused; the lowercase verb and "in Essen" still yield no
  // find.
  const auto places = detector.detect(essen, &vault);
  ASSERT_EQ(places.size(), 1u);
  // rfind picks the last "Essen", the one after the postal code 45127.
  EXPECT_EQ(places[0].start, essen.rfind("Essen"));
  EXPECT_TRUE(places[0].positional);
}

TEST(GazetteerDetector, DifferentNamesGetDifferentReplacementsThatAreNotInTheText) {
  GazetteerDetector detector(testSurrogateSecret());
  Vault vault;
  const std::string text = "Greta, Jonas, Lukas und Maria fahren nach Berlin, nach Leipzig und nach Dresden.";
  const auto found = detector.detect(text, &vault);
  // Seven finds: four given names and three cities.
  ASSERT_EQ(found.size(), 7u);
  for (size_t i = 0; i < found.size(); ++i) {
    // No surrogate occurs in the source text, and each pair is checked both ways for containment,
    // so no surrogate is a substring of another.
    EXPECT_EQ(text.find(found[i].surrogate), std::string::npos) << found[i].surrogate;
    for (size_t j = 0; j < i; ++j) {
      EXPECT_EQ(found[i].surrogate.find(found[j].surrogate), std::string::npos);
      EXPECT_EQ(found[j].surrogate.find(found[i].surrogate), std::string::npos);
    }
  }
}

// A long text goes through the index of name starts and the one-pass
// anchoring; the finds are those of the short text at both places.
TEST(GazetteerDetector, LongTextFindsWhatTheShortTextFinds) {
  GazetteerDetector detector(testSurrogateSecret());
  Vault vault;
  const std::string sentence =
      "Greta, Jonas, Lukas, Anna und Maria fahren nach Berlin, nach Leipzig und nach Dresden.";
  // 70000 spaces push the second sentence far beyond the first, so the long-text path runs.
  const std::string text = sentence + std::string(70000, ' ') + sentence;
  const auto shortFinds = detector.detect(sentence, &vault);
  const auto longFinds = detector.detect(text, &vault);
  // Eight finds: five given names and three cities.
  ASSERT_EQ(shortFinds.size(), 8u);
  ASSERT_EQ(longFinds.size(), 2 * shortFinds.size());
  for (size_t i = 0; i < shortFinds.size(); ++i) {
    const DetectedEntity& first = longFinds[i];
    const DetectedEntity& second = longFinds[i + shortFinds.size()];
    EXPECT_EQ(first.text, shortFinds[i].text);
    EXPECT_EQ(first.start, shortFinds[i].start);
    // Each second find lies exactly sentence.size() + 70000 bytes after its match in the short
    // text, and it reuses the same surrogate.
    EXPECT_EQ(second.start, shortFinds[i].start + sentence.size() + 70000);
    EXPECT_EQ(first.surrogate, second.surrogate);
    EXPECT_EQ(text.find(first.surrogate), std::string::npos);
  }
}

TEST(GazetteerDetector, UserValuesComeFirst) {
  GazetteerDetector detector(testSurrogateSecret());
  UserValue client;
  client.value = "Hans Schmidt";
  client.replacement = "Kunde A";
  detector.setUserValues({client});
  Vault vault;
  const auto found = detector.detect("Dr. Hans Schmidt", &vault);
  // Only one find: the gazetteer adds no PERSON of its own for the span the user value already
  // covers.
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].source, "user-value");
  // The user's replacement is used verbatim, not drawn from the lexicon.
  EXPECT_EQ(found[0].surrogate, "Kunde A");
}

// When the map leaves no lexicon entry acceptable, the name is still
// replaced, by the obviously fake form.
TEST(GazetteerDetector, FallsBackToTheFakeFormWhenNoLexiconEntryIsAcceptable) {
  Vault vault;
  // Every Latin name holds one of these letters, so no lexicon entry is
  // acceptable any more.
  for (char c = 'a'; c <= 'z'; ++c) vault.insert(std::string(1, c), std::string("Q") + c + "Q");
  const std::string text = "Greta fährt nach Leipzig";
  // Picking a given-name surrogate directly from the pool returns an empty string, which confirms
  // the precondition before the detector runs.
  ASSERT_TRUE(pickFromPool(testSurrogateSecret(), SurrogateKind::GivenName, "Greta", 0, &vault, text, {}).empty());
  GazetteerDetector detector(testSurrogateSecret());
  const auto found = detector.detect(text, &vault);
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found[0].text, "Greta");
  // The fallback surrogate begins with "PER" for a person and "CIT" for a city.
  EXPECT_EQ(found[0].surrogate.substr(0, 3), "PER");
  EXPECT_EQ(found[1].text, "Leipzig");
  EXPECT_EQ(found[1].surrogate.substr(0, 3), "CIT");
}

// Plain ASCII is tokenized in blocks of 64 bytes: wherever the block
// boundaries fall (on a name, a hyphen, an apostrophe or a two-byte
// letter), the same names are found at the same places.
TEST(GazetteerDetector, FindsDoNotDependOnWhereTheTextIsCut) {
  const std::string sentence =
      "Mr. von B\xC3\xBClow met Hans Schmidt, Jean-Luc and James O'Neill in K\xC3\xB6ln; Anna-Lena Weber wrote "
      "from 10115 Berlin to Herrn M\xC3\xBCller-Schmidt, and Greta's friend Lukas flew to London.";
  GazetteerDetector detector(testSurrogateSecret());
  Vault vault;
  std::vector<std::string> reference;
  // Shifts 0 to 79 move the sentence across every offset of a 64-byte block; the trailing spaces
  // keep its end inside the text at every shift.
  for (size_t shift = 0; shift < 80; ++shift) {
    const std::string text = std::string(shift, ' ') + sentence + std::string(70, ' ');
    std::vector<std::string> found;
    for (const DetectedEntity& e : detector.detect(text, &vault)) {
      // Subtracting the shift maps every start back to its position in the unshifted sentence.
      found.push_back(e.type + ":" + e.text + "@" + std::to_string(e.start - shift));
    }
    if (shift == 0) {
      reference = found;
      // At least seven finds, so an empty reference cannot make every later comparison pass
      // trivially.
      EXPECT_GE(reference.size(), 7u);
      continue;
    }
    EXPECT_EQ(found, reference) << "shifted by " << shift;
  }
}

TEST(GazetteerDetector, OddInputNeverBreaksIt) {
  GazetteerDetector detector(testSurrogateSecret());
  Vault vault;
  EXPECT_TRUE(detector.detect("", &vault).empty());
  // A lone lead byte at the end of the text.
  EXPECT_TRUE(detector.detect("\xC3", &vault).empty());
  EXPECT_TRUE(detector.detect("\xE6\x9D\xB1\xE4\xBA", &vault).empty());  // 東 and a cut sequence
  EXPECT_TRUE(detector.detect("Herr", &vault).empty());
  EXPECT_TRUE(detector.detect("nach", &vault).empty());
  // Bytes that are not valid UTF-8 after an honorific yield no find.
  EXPECT_TRUE(detector.detect("Herr \xFF\xFE", &vault).empty());
  // A null map is read as an empty one.
  EXPECT_EQ(detector.detect("Greta kommt", nullptr).size(), 1u);
}

TEST(GazetteerHelpers, DecodeUtf8At) {
  struct {
    std::string text;
    size_t pos;
    uint32_t cp;
    size_t len;
  } cases[] = {
      {"a", 0, 'a', 1},          {"a", 1, 0, 0},
      {"\xC3\xA9", 0, 0xE9, 2},  {"\xE6\x9D\xB1", 0, 0x6771, 3},
      {"\xF0\x9F\x98\x80", 0, 0x1F600, 4},
      {"\xC3", 0, 0xC3, 1},      {"\xC3" "a", 0, 0xC3, 1},
      {"\xA9", 0, 0xA9, 1},      {"\xF8\x80", 0, 0xF8, 1},
      {"\xE6\x9D", 0, 0xE6, 1},
  };
  for (const auto& c : cases) {
    // Returns the code point and its byte length. At the end of the text both are 0. A truncated
    // sequence, a lone continuation byte or an invalid lead byte returns that byte's value with
    // length 1, e.g. "\xC3" followed by "a" gives 0xC3 and 1.
    const auto [cp, len] = decodeUtf8At(c.text, c.pos);
    EXPECT_EQ(cp, c.cp) << c.text;
    EXPECT_EQ(len, c.len) << c.text;
  }
}

TEST(GazetteerHelpers, HonorificLengthAt) {
  struct {
    std::string text;
    size_t pos;
    size_t length;
  } cases[] = {
      {"Herr Weber", 0, 4},       {"Herrn Weber", 0, 5},    {"Herrmann", 0, 0},
      {"Herrn", 0, 5},            {"Dr. Weber", 0, 3},      {"Dr.Weber", 0, 3},
      {"Dipl.-Ing. Weber", 0, 10}, {"Sig.ra Rossi", 0, 6},  {"Sig.na Rossi", 0, 6},
      {"Sig. Rossi", 0, 4},       {"xDr. Weber", 1, 0},     {"ÜDr. Weber", 2, 0},
      {"M. Dupont", 0, 2},        {"Mme Dupont", 0, 3},     {"Mmes", 0, 0},
      {"Frau", 0, 4},             {"Tanakaさん", 6, 0},      {"Herr", 4, 0},
  };
  // The byte length of an honorific starting at pos, or 0. It must be a whole word ("Herrmann",
  // "Mmes" give 0), and a letter just before pos also gives 0, even a two-byte one. Dotted forms
  // need no space after them ("Dr.Weber" gives 3), "Dipl.-Ing." counts all 10 bytes, a position at
  // the end gives 0, and the さん suffix is not counted here.
  for (const auto& c : cases) EXPECT_EQ(honorificLengthAt(c.text, c.pos), c.length) << c.text;
}

TEST(GazetteerHelpers, Description) {
  // The exact text is compared, so a change to any lexicon's size changes this expectation.
  EXPECT_EQ(gazetteerDescription(), "on-device gazetteer (2500 given names, 3131 surnames, 379 places)");
}

}  // namespace
}  // namespace velmora
