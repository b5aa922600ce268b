// Names whose words stand apart, as lists, tables, file names and German
// prose write them: what the gazetteer finds, and that every word takes
// its word of one full name's replacement in its own writing.

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "detect/gazetteer_detector.h"
#include "detect/letter_case.h"
#include "detect/lexicon.h"
#include "detect/tests/test_surrogate_secret.h"
#include "detect/text_split.h"
#include "detect/vault.h"

namespace velmora {
namespace gazetteer_names_apart_test {

using detect_test::testSurrogateSecret;

std::vector<DetectedEntity> detect(std::string_view text, const Vault& vault = Vault()) {
  GazetteerDetector detector(testSurrogateSecret());
  return detector.detect(text, &vault);
}

// The finds as "text" each, "(pos)" for one meant where it stands.
std::string described(std::string_view text) {
  std::string out;
  for (const DetectedEntity& e : detect(text)) {
    EXPECT_EQ(e.type, "PERSON") << e.text;
    EXPECT_EQ(text.substr(e.start, e.end - e.start), e.text);
    out += (out.empty() ? "" : " ") + e.text + (e.positional ? "(pos)" : "");
  }
  return out;
}

struct Case {
  const char* text;
  const char* finds;
};

TEST(GazetteerNamesApart, WritingsOfListsFilesAndProseAreFound) {
  const Case cases[] = {
      // The genitive after a full name: found without its s.
      {"Anna Schmidts Fahrrad steht draußen.", "Anna Schmidt(pos)"},
      {"Peter Müllers Hund bellt.", "Peter Müller(pos)"},
      {"Anna Schmidt's bike is outside.", "Anna Schmidt(pos)"},
      // The surname first with a comma.
      {"Schmidt, Anna (Einkauf)", "Schmidt(pos) Anna(pos)"},
      {"SCHMIDT, Anna", "SCHMIDT(pos) Anna(pos)"},
      {"Weber,Jürgen", "Weber(pos) Jürgen(pos)"},
      // Neighbouring cells of a CSV or SQL row, in either order.
      {"1003,Giulia,Rossi,Einkauf", "Giulia(pos) Rossi(pos)"},
      {"id,vorname,nachname\n1003,Giulia,Rossi\r\n1004,Jürgen,Müller\n", "Giulia(pos) Rossi(pos) Jürgen(pos) Müller(pos)"},
      {"(7, 'Jürgen', 'Müller', 'Lager')", "Jürgen(pos) Müller(pos)"},
      {"8;\"Anna\";\"Schmidt\"", "Anna(pos) Schmidt(pos)"},
      {"Rossi\tGiulia\tEinkauf", "Rossi(pos) Giulia(pos)"},
      // A surname that is a given name too, where no list of given names
      // makes it one.
      {"Walter, Francesca (Einkauf)", "Walter(pos) Francesca(pos)"},
      {"5191,Laura,Walter,Lager", "Laura(pos) Walter(pos)"},
      {"Lebenslauf_Daniel_Walter.pdf", "Daniel(pos) Walter(pos)"},
      // Joined into identifiers and file names.
      {"Lebenslauf_Anna_Schmidt.pdf", "Anna(pos) Schmidt(pos)"},
      {"Schreib @AnnaSchmidt an.", "Anna(pos) Schmidt(pos)"},
      {"user = anna_schmidt", "anna(pos) schmidt(pos)"},
      {"https://example.org/anna.schmidt/", "anna(pos) schmidt(pos)"},
      {"https://example.org/anna-schmidt", "anna(pos) schmidt(pos)"},
      {"ANNA_SCHMIDT", "ANNA(pos) SCHMIDT(pos)"},
      {"Anna_Maria_Schmidt", "Anna Maria(pos) Schmidt(pos)"},
  };
  for (const Case& c : cases) EXPECT_EQ(described(c.text), c.finds) << c.text;
}

// Words that only look like these writings: code, headers, prose lists of
// given names, ordinary words side by side, a longer surname, double names.
TEST(GazetteerNamesApart, LookalikesAreNoNames) {
  const Case cases[] = {
      {"for line_number, line in enumerate(readline()):", ""},
      {"first_name,last_name,email,status", ""},
      {"MaxLength = getMaxLength(); setHoverColor(color.darker())", ""},
      {"Rose,Will,Mark", ""},
      {"Bitte, Danke, Gerne", ""},
      // A given name listed after a surname that is a given name too is a
      // list of given names; a space after a comma is prose.
      {"Greta, Jonas, Lukas", "Greta Jonas Lukas"},
      {"Anna Schmidtsen kommt.", ""},
      {"Anna-Lena kommt.", "Anna-Lena"},
      {"Frau Elisha-Kamiya kommt.", "Elisha-Kamiya"},
  };
  for (const Case& c : cases) EXPECT_EQ(described(c.text), c.finds) << c.text;
}

// Every word of a name written apart takes its word of the replacement the
// full name has, in its own writing: the same person written as a list, a
// file name, an identifier and whole has one replacement.
TEST(GazetteerNamesApart, WordsTakeTheirWordOfOneReplacement) {
  const std::string text =
      "Anna Schmidt kam. Schmidt, Anna (Einkauf); SCHMIDT, Anna; Lebenslauf_Anna_Schmidt.pdf; anna_schmidt";
  const std::vector<DetectedEntity> finds = detect(text);
  ASSERT_FALSE(finds.empty());
  ASSERT_EQ(finds[0].text, "Anna Schmidt");
  const std::vector<std::string_view> words = splitAt(finds[0].surrogate, ' ');
  ASSERT_EQ(words.size(), 2u) << finds[0].surrogate;
  const std::string given(words[0]), surname(words[1]);
  std::string rewritten = text;
  for (auto it = finds.rbegin(); it != finds.rend(); ++it) rewritten.replace(it->start, it->end - it->start, it->surrogate);
  EXPECT_EQ(rewritten, given + " " + surname + " kam. " + surname + ", " + given + " (Einkauf); " + upperCase(surname) +
                           ", " + given + "; Lebenslauf_" + given + "_" + surname + ".pdf; " + lowerCase(given) + "_" +
                           lowerCase(surname));
}

// A person the conversation knows keeps the pseudonym: its words, written
// as the list writes them.
TEST(GazetteerNamesApart, AKnownNameLendsItsPseudonymsWords) {
  Vault vault;
  vault.insert("Anna Schmidt", "Lisa Wagner", true);
  std::string rewritten = "Schmidt, Anna; Lebenslauf_Anna_Schmidt.pdf; 1003,Anna,Schmidt,Einkauf";
  const std::vector<DetectedEntity> finds = detect(rewritten, vault);
  for (auto it = finds.rbegin(); it != finds.rend(); ++it) rewritten.replace(it->start, it->end - it->start, it->surrogate);
  EXPECT_EQ(rewritten, "Wagner, Lisa; Lebenslauf_Lisa_Wagner.pdf; 1003,Lisa,Wagner,Einkauf");
}

// The words of a name written apart stand in quoted cells and
// identifiers: their replacements hold no apostrophe ("O'Hara" would
// close the quote of 'Müller') and no hyphen.
TEST(GazetteerNamesApart, ReplacementsInCellsAreLettersOnly) {
  size_t rows = 0;
  for (const LexiconEntry& surname : surnameLexicon()) {
    if (surname.flags != 0 || findLexiconEntry(givenNameLexicon(), surname.text) != nullptr) continue;
    if (++rows > 400) break;
    const std::string row = "(7, 'Giulia', '" + std::string(surname.text) + "', 'Lager')";
    const std::vector<DetectedEntity> finds = detect(row);
    ASSERT_EQ(finds.size(), 2u) << row;
    for (const DetectedEntity& e : finds) {
      EXPECT_EQ(e.surrogate.find_first_of("'-. "), std::string::npos) << row << ": " << e.surrogate;
    }
  }
}

}  // namespace gazetteer_names_apart_test
}  // namespace velmora
