/*
 * Holds the fixed word lists that name detection consults (honorifics, role words, prepositions,
 * Japanese suffixes) and answers lookups in the generated name lexicons. Lookups go by bisection
 * over byte order, so any list handed to findLexiconEntry or lexiconContains must stay sorted that
 * way. The ambiguity test over both name lexicons is built into a hash set once, on first call,
 * and reused after that.
 */
#include "detect/lexicon.h"

#include <algorithm>
#include <string>
#include <unordered_set>

#include "detect/letter_case.h"

namespace velmora {
namespace {

// Each entry pairs the text with whether it follows the name: the Japanese forms and "Jr."/"Sr."
// come after it, the rest before.
constexpr Honorific kHonorifics[] = {
    {"Avv.", false},   {"Dame", false},    {"Dipl.", false},  {"Dipl.-Ing.", false},
    {"Dott.", false},  {"Dr.", false},     {"Frau", false},   {"Herr", false},
    {"Ing.", false},   {"Lady", false},    {"Lord", false},   {"M.", false},
    {"Miss", false},   {"Mlle", false},    {"Mme", false},    {"Mr.", false},
    {"Mrs.", false},   {"Ms.", false},     {"Prof.", false},  {"Rev.", false},
    {"Sig.", false},   {"Sig.na", false},  {"Sig.ra", false}, {"Sir", false},
    {"Jr.", true},     {"Sr.", true},      {"さん", true},    {"先生", true},
    {"君", true},      {"様", true},       {"殿", true},      {"氏", true},
};

// Byte order puts capitals before lower case and a byte above ASCII after both, so "Professorin"
// precedes "Präsident" and the lowercase abbreviations close the list.
constexpr std::string_view kRoleWords[] = {
    "Abgeordnete",    "Abgeordneter",      "Ambassador",      "Anwalt",
    "Anwältin",       "Bundeskanzler",     "Bundeskanzlerin", "Bürgermeister",
    "Bürgermeisterin", "Captain",          "Chairman",        "Chairwoman",
    "Chef",           "Chefarzt",          "Chefin",          "Colonel",
    "Dipl",           "Director",          "Direktor",        "Direktorin",
    "Doktor",         "General",           "Geschäftsführer", "Geschäftsführerin",
    "Governor",       "Ingenieur",         "Judge",           "Justice",
    "Kanzler",        "Kanzlerin",         "Kollege",         "Kollegen",
    "Kollegin",       "Leiter",            "Leiterin",        "Mag",
    "Mayor",          "Minister",          "Ministerin",      "Ministerpräsident",
    "Nachbar",        "Nachbarin",         "Notar",           "Notarin",
    "Oberarzt",       "Officer",           "Pfarrer",         "Pfarrerin",
    "President",      "Professor",         "Professorin",     "Präsident",
    "Präsidentin",    "Rechtsanwalt",      "Rechtsanwältin",  "Richter",
    "Richterin",      "Secretary",         "Speaker",         "Staatsanwalt",
    "Staatsanwältin", "Vorsitzende",       "Vorsitzender",    "Vorstand",
    "habil",          "jur",               "med",             "nat",
    "phil",           "rer",
};

constexpr std::string_view kPrepositions[] = {
    "Richtung", "a",    "ab",     "at",  "aus",  "bei",   "da",      "de",  "from",
    "in",       "nach", "near",   "of",  "outside", "presso", "près", "to", "toward",
    "towards",  "um",   "vers",   "verso", "via", "von",  "à",       "über",
};

constexpr std::string_view kJapaneseSuffixes[] = {
    "から", "で", "と", "に", "の", "は", "へ", "まで", "も", "や",
    "区",   "市", "府", "村", "港", "町", "県", "空港", "都", "駅",
};

}  // namespace

const LexiconEntry* findLexiconEntry(std::span<const LexiconEntry> lexicon, std::string_view text) {
  // The comparator orders entries by the bytes of their text, as the lexicons are sorted, and only
  // an exact hit counts: with entries "Anna", "Mark", "Will", the text "Max" stops at "Will" and
  // gives null.
  const auto it = std::lower_bound(lexicon.begin(), lexicon.end(), text,
                                   [](const LexiconEntry& e, std::string_view t) { return e.text < t; });
  return it != lexicon.end() && it->text == text ? &*it : nullptr;
}

bool isAlsoOrdinaryWord(std::string_view word) {
  // Asked for every word of every pair a restore is built for: a small set
  // of its own answers without bisecting the large lexicons.
  static const std::unordered_set<std::string_view> ordinary = [] {
    // Built once, on the first call; it holds views into the lexicon entries, and a word flagged
    // in both lexicons is stored once.
    std::unordered_set<std::string_view> words;
    for (const auto lexicon : {givenNameLexicon(), surnameLexicon()}) {
      for (const LexiconEntry& e : lexicon) {
        if ((e.flags & kFlagAmbiguous) != 0) words.insert(e.text);
      }
    }
    return words;
  }();
  // The word is title-cased first, so a lowercase "will" finds the entry "Will".
  return ordinary.contains(titleCase(word));
}

bool isAlsoOrdinaryGivenName(std::string_view word) {
  // No case change here, unlike isAlsoOrdinaryWord: "will" finds nothing where "Will" is flagged.
  const LexiconEntry* entry = findLexiconEntry(givenNameLexicon(), word);
  return entry != nullptr && (entry->flags & kFlagAmbiguous) != 0;
}

std::span<const Honorific> honorificList() { return kHonorifics; }
std::span<const std::string_view> roleWordList() { return kRoleWords; }
std::span<const std::string_view> prepositionList() { return kPrepositions; }
std::span<const std::string_view> japaneseSuffixList() { return kJapaneseSuffixes; }

bool lexiconContains(std::span<const std::string_view> sorted, std::string_view text) {
  // An unsorted list can miss words it holds.
  return std::binary_search(sorted.begin(), sorted.end(), text);
}

}  // namespace velmora
