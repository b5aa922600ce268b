// The gazetteer's finds on varied multilingual texts, pinned as they were
// recorded from the straightforward implementation (bisection of every
// lexicon, searches of the whole text), and recorded again whenever the
// lexicons change: the faster matching must find the same spans, types and
// replacements. The replacements are those chosen under the test secret.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "detect/gazetteer_detector.h"
#include "detect/lexicon.h"
#include "detect/tests/test_surrogate_secret.h"
#include "detect/vault.h"

namespace velmora {
namespace gazetteer_pinned_test {

using detect_test::testSurrogateSecret;

// The spans pinned in kPassageFinds are byte offsets into this exact text, so adding or removing
// even one byte here shifts every later pinned span. The text also keeps two spaces in "New York
// with", a line of stray and cut-off bytes, and names glued to neighbouring words, and the finds
// must hold across all of these.
const char kPassage[] =
    "Dr. Hans Schmidt traf Frau B\xC3\xBCrgermeisterin Xanthe und Herrn Weber in 10115 Berlin. "
    "Ich fahre nach K\xC3\xB6ln, dann \xC3\xBC"
    "ber M\xC3\xBCnchen nach Bad T\xC3\xB6lz; in Essen bleibe ich nicht.\n"
    "Sehr geehrter Herr Dr. med. M\xC3\xBCller, bitte gr\xC3\xBC\xC3\x9F"
    "en Sie Greta Xylophon und Amber Smith.\n"
    "James O'Neill flew from London to New York  with Jean-Luc Martin and Mr. von B\xC3\xBClow; Amber stayed.\n"
    "M. Dupont part \xC3\xA0 Paris vers Lyon; Mme Camille Dubois reste pr\xC3\xA8s de Marseille. "
    "La Dott. De Luca e il Sig. Rossi vanno a Milano, poi NACH Hamburg.\n"
    "\xE7\x94\xB0\xE4\xB8\xAD\xE3\x81\x95\xE3\x82\x93\xE3\x81\xAF\xE6\x9D\xB1\xE4\xBA\xAC\xE3\x81\xAB\xE8\xA1\x8C"
    "\xE3\x81\x8D\xE3\x81\xBE\xE3\x81\x99\xE3\x80\x82\xE5\xA4\xA7\xE9\x98\xAA\xE9\xA7\x85\xE3\x81\xA7 "
    "Tanaka\xE3\x81\x95\xE3\x82\x93 \xE3\x81\xA8 Suzuki\xE6\xA7\x98 \xE3\x81\xAB\xE4\xBC\x9A\xE3\x81\x84"
    "\xE3\x81\xBE\xE3\x81\x99\xE3\x80\x82\xE4\xBA\xAC\xE9\x83\xBD\n"
    "Christophe's letter reached 45127 Essen and 80331 M\xC3\xBCnchen; Mag. Dipl.-Ing. Gruber signed. "
    "Broken \xC3( bytes \xE6\x9D and \xFF"
    "Anna near Annabel, Anna\xC3\xA9, Zo\xC3\xA9line. Kollegin Frau Weber.\n";

// A long text naming a few hundred people and places many times over: the
// passage between sentences woven from the lexicons, so a long text's index
// and sorting are used.
std::string longText() {
  const auto given = givenNameLexicon();
  const auto surnames = surnameLexicon();
  const auto places = placeLexicon();
  std::string text;
  // k counts sentences until the text reaches 200 KiB. Every 40th sentence repeats kPassage, so
  // the passage's finds recur throughout the long text.
  for (size_t k = 0; text.size() < 200 * 1024; ++k) {
    if (k % 40 == 0) text += kPassage;
    // Only 97 values of pick exist, so each lexicon yields at most 97 distinct names, and each one
    // recurs many times. The strides 37, 53 and 11 spread those picks over the lexicons. For
    // example, k = 100 gives pick 3, which selects given name 111, surname 159 and place 33, since
    // 111 < 2500, 159 < 3131 and 33 < 379.
    const size_t pick = k % 97;
    const std::string_view g = given[pick * 37 % given.size()].text;
    const std::string_view s = surnames[pick * 53 % surnames.size()].text;
    const std::string_view p = places[pick * 11 % places.size()].text;
    // The five sentence shapes give different signs of a person: a given name before a surname,
    // "Herrn" before a surname, a given name after "Meet", a Japanese suffix after a surname, and
    // "Ms."/"Mme" before hyphenated and single names.
    switch (k % 5) {
      case 0:
        text.append(g).append(" ").append(s).append(" wohnt in ").append(p).append(". ");
        break;
      case 1:
        text.append("Herrn ").append(s).append(" schrieb aus ").append(p).append(" an ").append(g).append(". ");
        break;
      case 2:
        text.append("Meet ").append(g).append(" near ").append(p).append(", ").append(s).append(" said. ");
        break;
      case 3:
        // The modulo binds before the addition, so the number runs from 10000 to 99998 and always
        // has five digits. For k = 3 it is 10021.
        text.append(std::to_string(10000 + k * 7 % 89999))
            .append(" ")
            .append(p)
            .append(" \xE2\x80\x94 ")
            .append(s)
            .append("\xE3\x81\x95\xE3\x82\x93\n");
        break;
      default:
        text.append("Ms. ")
            .append(g)
            .append("-")
            .append(s)
            .append(" et Mme ")
            .append(s)
            .append(" vers ")
            .append(p)
            .append(". ");
        break;
    }
  }
  return text;
}

// Each line gives the start and end byte offsets with the end excluded, then the type, the found
// text, the replacement and the positional mark. "Dr. " takes four bytes, so the first find starts
// at 4 and ends at 4 + 12 = 16. The replacements follow from the test secret, so changing that
// secret changes every right-hand side.
const char kPassageFinds[] = R"(4-16 PERSON Hans Schmidt > Sena Ahrens
44-50 PERSON Xanthe > Kihn
61-66 PERSON Weber > Hirthe (positional)
76-82 CITY Berlin > Aschaffenburg
99-104 CITY Köln > Düsseldorf
117-125 CITY München > Fürth
197-204 PERSON Müller > Gröss
244-255 PERSON Amber Smith > Vidal Lozano
257-270 PERSON James O'Neill > Stephan Cummerata
281-287 CITY London > Ipswich
291-299 CITY New York > Baltimore
306-321 PERSON Jean-Luc Martin > Cortez-Edmond Bianchini
330-340 PERSON von Bülow > Brückner
359-365 PERSON Dupont > Martinez
395-409 PERSON Camille Dubois > Lisann Machida
445-452 PERSON De Luca > Zaccaria
463-468 PERSON Rossi > Labate (positional)
494-501 CITY Hamburg > Bornheim
518-524 CITY 東京 > 尼崎
542-548 CITY 大阪 > 岡山
555-561 PERSON Tanaka > Sano
572-578 PERSON Suzuki > Fujii
641-646 CITY Essen > Rosenheim (positional)
657-665 CITY München > Fürth
683-689 PERSON Gruber > Tamburini
732-739 PERSON Annabel > Yoshiko
773-778 PERSON Weber > Hirthe (positional)
)";

// This builds the same line format as kPassageFinds, so a mismatch in one comparison shows every
// differing find at once.
std::string describe(const std::vector<DetectedEntity>& finds) {
  std::string out;
  for (const DetectedEntity& e : finds) {
    out += std::to_string(e.start) + "-" + std::to_string(e.end) + " " + e.type + " " + e.text + " > " + e.surrogate +
           (e.positional ? " (positional)" : "") + "\n";
  }
  return out;
}

// Each byte is XORed into the state and the state is then multiplied, wrapping at 64 bits, so both
// byte order and byte content count. This lets one number pin a description of thousands of lines,
// but a failure says only that something differs, not where.
uint64_t digest(std::string_view text) {
  uint64_t h = 1469598103934665603ull;
  for (const unsigned char c : text) {
    h ^= c;
    h *= 1099511628211ull;
  }
  return h;
}

TEST(GazetteerPinned, MultilingualPassage) {
  GazetteerDetector detector(testSurrogateSecret());
  Vault vault;
  const std::vector<DetectedEntity> finds = detector.detect(kPassage, &vault);
  // Every find must carry the gazetteer as its source, so no other detector's finds may appear
  // here.
  for (const DetectedEntity& e : finds) EXPECT_EQ(e.source, "gazetteer");
  EXPECT_EQ(describe(finds), kPassageFinds);
}

TEST(GazetteerPinned, LongTextOfManyNames) {
  const std::string text = longText();
  GazetteerDetector detector(testSurrogateSecret());
  Vault vault;
  // The count and digest below hold only with this vault entry in place before detection, so it
  // must stay.
  vault.insert("Hans Schmidt", "Peter Neumann");
  const std::vector<DetectedEntity> finds = detector.detect(text, &vault);
  const std::string described = describe(finds);
  EXPECT_EQ(finds.size(), 7003u);
  EXPECT_EQ(digest(described), 13262939150465870870ull);
  // A second detection in the same worker reuses its lists and must agree.
  EXPECT_EQ(describe(detector.detect(text, &vault)), described);
}

}  // namespace
}  // namespace velmora
