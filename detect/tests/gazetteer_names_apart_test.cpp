// Names whose words stand apart, as lists, tables, file names and German
// prose write them: what the gazetteer finds, and that every word takes
// its word of one full name's replacement in its own writing.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "detect/escaped_letters.h"
#include "detect/gazetteer_detector.h"
#include "detect/letter_case.h"
#include "detect/lexicon.h"
#include "detect/machine_readable_names.h"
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

// Every word of one person is found wherever one is, in the writings
// that keep a name's words apart: emphasis or a line break between them,
// the surname first in a mail header or a ticket, an initial between
// them, a hyphenated given name in a row or a file name, the surname
// first in a file name, letters written as HTML entities or as the octal
// escapes git quotes a path with, the name field of a passport's
// machine-readable line, the columns a table's header names.
TEST(GazetteerNamesApart, EveryWordOfOnePersonIsFound) {
  const Case cases[] = {
      {"Anna\nSchmidt kam.", "Anna(pos) Schmidt(pos)"},
      {"Gr\xC3\xBC\xC3\x9F" "e\r\n  Anna\r\nSchmidt", "Anna(pos) Schmidt(pos)"},
      {"**Thomas** M\xC3\xBCller hat geschrieben.", "Thomas(pos) M\xC3\xBCller(pos)"},
      {"_Anna_ Schmidt", "Anna(pos) Schmidt(pos)"},
      {"*Wei\xC3\x9F*, J\xC3\xBCrgen", "Wei\xC3\x9F(pos) J\xC3\xBCrgen(pos)"},
      {"From: Schmidt Anna <anna.schmidt@example.org>", "Schmidt(pos) Anna(pos) anna(pos) schmidt(pos)"},
      {"To: \"SCHMIDT Anna\"", "SCHMIDT(pos) Anna(pos)"},
      {"Karl von Bergen kommt.", "Karl von Bergen"},
      {"Jan van der Meer kommt.", "Jan van der Meer"},
      {"Frau van der Meer kommt.", "van der Meer"},
      {"Anna M. Schmidt kommt.", "Anna(pos) Schmidt(pos)"},
      {"1005,Hans-Peter,Gro\xC3\x9F,Lager", "Hans-Peter(pos) Gro\xC3\x9F(pos)"},
      {"Lebenslauf_Hans-Peter_Schmidt.pdf", "Hans-Peter(pos) Schmidt(pos)"},
      {"R\xC3\xBC" "ckruf_Schmidt_Anna.txt", "Schmidt(pos) Anna(pos)"},
      {"R\xC3\xBC" "ckruf_Lef\xC3\xA8vre_Otto-Roberta.txt", "Lef\xC3\xA8vre(pos) Otto-Roberta(pos)"},
      {"Ru\xCC\x88" "ckruf_Lefe\xCC\x80vre_Otto-Roberta.txt", "Lefe\xCC\x80vre(pos) Otto-Roberta(pos)"},
      {" R\\303\\274ckruf_Lef\\303\\250vre_Otto-Roberta.txt | 2 +-", "Lef\\303\\250vre(pos) Otto-Roberta(pos)"},
      {"MUELLER/THOMAS MR", "MUELLER(pos) THOMAS(pos)"},
      {"J&uuml;rgen Wei&szlig; kommt.", "J&uuml;rgen Wei&szlig;(pos)"},
      {"<td>M&#252;ller, J&#xFC;rgen</td>", "M&#252;ller(pos) J&#xFC;rgen(pos)"},
      {"P<DEUMUSTERMANN<<ERIKA<<<<<<<<<<<<<<<<<<<<<<\nC01X00T478DEU6408125F2702283<<<<<<<<<<<<<<<4",
       "P<DEUMUSTERMANN<<ERIKA<<<<<<<<<<<<<<<<<<<<<<(pos)"},
      {"IDD<<T220001293<<<<<<<<<<<<<<<\n6408125<2702283D<<<<<<<<<<<<<4\nMUSTERMANN<<ERIKA<<<<<<<<<<<<<",
       "MUSTERMANN<<ERIKA<<<<<<<<<<<<<(pos)"},
      {"first_name,last_name,email\nSiobhan,O'Brien,so@example.org\n", "Siobhan(pos) O'Brien(pos)"},
      {"id;Vorname;Nachname\n7;Giulia;Kowalczyk\n", "Giulia(pos) Kowalczyk(pos)"},
      {"nachname\nSchmidt\n", "Schmidt(pos)"},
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
      // Constants, emphasis and lines of ordinary words, code and tables
      // without names.
      {"MAX_CONN, WILL_RETRY and MARK_SWEEP stay.", ""},
      {"**Note** Rose bushes\nLine 4", ""},
      {"Rose\nWill\nMark", ""},
      {"From: Build Bot <ci@example.org>", ""},
      {"URL/PATH MR", ""},
      {"Die Via del Corso ist lang.", ""},
      {"a &amp; b &lt; c; x\\303y", ""},
      {"first_name,last_name\nOpen,Closed\n", ""},
      {"P<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<", ""},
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

// One person in the new writings takes one replacement: each word its
// word of the full name's, in the writing the text gives it, the field of
// a machine-readable line filled to its width, an escaped name escaped.
TEST(GazetteerNamesApart, OnePersonInEveryWritingTakesOneReplacement) {
  const std::string mrz = "P<DEUSCHMIDT<<ANNA<<<<<<<<<<<<<<<<<<<<<<<<<<";
  const std::string text = "Anna Schmidt kam.\n**Anna** Schmidt\nFrom: Schmidt Anna <a@example.org>\nAnna M. Schmidt\n"
                           "R\xC3\xBC" "ckruf_Schmidt_Anna.txt\nSCHMIDT/ANNA MRS\n" + mrz + "\nAnna\nSchmidt";
  const std::vector<DetectedEntity> finds = detect(text);
  ASSERT_FALSE(finds.empty());
  ASSERT_EQ(finds[0].text, "Anna Schmidt");
  const std::vector<std::string_view> words = splitAt(finds[0].surrogate, ' ');
  ASSERT_EQ(words.size(), 2u) << finds[0].surrogate;
  const std::string given(words[0]), surname(words[1]);
  std::string rewritten = text;
  for (auto it = finds.rbegin(); it != finds.rend(); ++it) rewritten.replace(it->start, it->end - it->start, it->surrogate);
  const std::string line = gazetteer::machineReadableLine(given + " " + surname, mrz);
  ASSERT_EQ(line.size(), mrz.size());
  EXPECT_EQ(rewritten, given + " " + surname + " kam.\n**" + given + "** " + surname + "\nFrom: " + surname + " " + given +
                           " <a@example.org>\n" + given + " M. " + surname + "\nR\xC3\xBC" "ckruf_" + surname + "_" + given +
                           ".txt\n" + upperCase(surname) + "/" + upperCase(given) + " MRS\n" + line + "\n" + given +
                           "\n" + surname);
  EXPECT_EQ(rewritten.find("Anna"), std::string::npos) << rewritten;
}

// A name written with entities or octal escapes takes the replacement of
// the name written plainly, its letters past ASCII written the same way.
TEST(GazetteerNamesApart, EscapedNamesTakeTheReplacementEscaped) {
  for (const std::string escaped : {"J&uuml;rgen Wei&szlig;", "J&#252;rgen Wei&#xDF;", "J\\303\\274rgen Wei\\303\\237"}) {
    SCOPED_TRACE(escaped);
    const std::string text = "J\xC3\xBCrgen Wei\xC3\x9F kam. " + escaped + " auch.";
    const std::vector<DetectedEntity> finds = detect(text);
    ASSERT_EQ(finds.size(), 2u);
    EXPECT_EQ(finds[1].text, escaped);
    const EscapedLetters read(finds[1].surrogate);
    EXPECT_EQ(read ? std::string(read.text()) : finds[1].surrogate, finds[0].surrogate);
    EXPECT_TRUE(std::all_of(finds[1].surrogate.begin(), finds[1].surrogate.end(),
                            [](char c) { return static_cast<unsigned char>(c) < 0x80; }))
        << finds[1].surrogate;
  }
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
