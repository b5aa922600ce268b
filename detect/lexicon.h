#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace velmora {

// Where a name is at home; several bits may be set.
enum LexiconLanguage : uint8_t {
  kLanguageGerman = 1,
  kLanguageBritish = 2,
  kLanguageAmerican = 4,
  kLanguageFrench = 8,
  kLanguageItalian = 16,
  kLanguageJapanese = 32,
};

enum LexiconFlag : uint8_t {
  kFlagAmbiguous = 1,  // also an ordinary word
  kFlagSeveralWords = 2,
  kFlagParticle = 4,  // begins with "von", "De", ...
  kFlagNonAscii = 8,
  kFlagJapaneseScript = 16,
};

struct LexiconEntry {
  std::string_view text;  // words separated by single spaces
  uint8_t languages;
  uint8_t flags;
};

// The built-in lexicons, each sorted by bytes (generated data).
std::span<const LexiconEntry> givenNameLexicon();
std::span<const LexiconEntry> surnameLexicon();
std::span<const LexiconEntry> placeLexicon();

// The entry whose text is exactly `text`, by bisection; null when absent.
const LexiconEntry* findLexiconEntry(std::span<const LexiconEntry> lexicon, std::string_view text);

struct Honorific {
  std::string_view text;
  bool afterName;  // "さん" follows the name, "Herr" precedes it
};

std::span<const Honorific> honorificList();
// Sorted by bytes.
std::span<const std::string_view> roleWordList();
std::span<const std::string_view> prepositionList();
std::span<const std::string_view> japaneseSuffixList();

// Whether the word, written with a capital first, is a given name or a
// surname the lexicons flag as an ordinary word too ("Will", "Line").
bool isAlsoOrdinaryWord(std::string_view word);
// The same for given names only ("Will", "Mark", "Can"), exactly as written.
bool isAlsoOrdinaryGivenName(std::string_view word);

// Bisection search of a list sorted by bytes.
bool lexiconContains(std::span<const std::string_view> sorted, std::string_view text);

}  // namespace velmora
