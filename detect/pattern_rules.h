#pragma once

#include <bitset>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "detect/regex.h"

namespace velmora {

// One row of the built-in pattern table. Text fields are empty when absent.
struct PatternRule {
  std::string_view type;
  std::string_view pattern;
  bool leftBoundary = false;       // reject a match right after a word byte
  int64_t minDigits = 0;           // 0: no test
  bool (*validator)(std::string_view match) = nullptr;
  // Whether a match that passed the validator is a value where it stands.
  bool (*inPlace)(std::string_view text, size_t start, size_t end) = nullptr;
  std::string_view contextWords;   // lower-case keywords, "|"-separated
  int64_t contextWindow = 48;      // bytes before the match searched for them
  std::string_view prefilter;      // "|"-separated; the rule runs only if the text holds one
  std::string_view extendLeft;     // bytes a match grows over to the left
  std::string_view extendRight;    // ... and to the right
  // The match also grows left over letters past ASCII ("jose.müller@"), so
  // that a find never begins inside a word.
  bool extendLeftOverLetters = false;
  // Every match holds `anchor` at most `anchorReach` bytes after its start,
  // so a search only tries the starts in reach of an occurrence. It saves
  // trying every capital letter of a long base64 run for a street name.
  std::string_view anchor;
  int64_t anchorReach = 0;
  // The pattern without its optional tail, tried at the same start when the
  // validator rejects a match: the tail may have taken the next word.
  std::string_view withoutTail;
};

// The 20 rows in table order; earlier rows win ties.
const std::vector<PatternRule>& patternRules();

struct CompiledPatternRule {
  const PatternRule* rule;
  Regex regex;
  std::optional<Regex> withoutTail = std::nullopt;  // compiled `withoutTail`, when the row has one
};

// The rows whose pattern compiled, in table order, each searching with the
// given match limit. A row that does not compile is left out.
std::vector<CompiledPatternRule> compilePatternRules(uint32_t matchLimit);

// compilePatternRules with the default limit, built once per process on first
// use (safe if two threads get there together) and read-only afterwards.
const std::vector<CompiledPatternRule>& compiledPatternRules();

// Which rules of a list have one of their context words anywhere in a lowered
// text: for each rule the answer of containsAnyKeyword, found in one pass over
// the text instead of one search of the whole text per keyword.
class ContextWordIndex {
 public:
  explicit ContextWordIndex(const std::vector<CompiledPatternRule>& rules);
  // One flag per rule of the list; false for a rule without context words.
  std::vector<bool> present(std::string_view lowered) const;

 private:
  struct Keyword {
    uint16_t pair;  // the first two bytes
    std::string_view word;
    size_t rule;
  };
  std::vector<Keyword> keywords_;  // by pair; two bytes or longer
  std::vector<Keyword> singleBytes_;
  std::bitset<65536> pairs_;
  size_t rules_ = 0;
};

// Answers the callout of the LEGAL_REF pattern: does a digit stand at or after
// a position within the run of letters, digits, "-", "/" and ":" that starts
// there? One per text; positions are asked in rising order during a detection,
// so each run is scanned once. Searches of that pattern take it as callout data.
class DigitAheadCache {
 public:
  explicit DigitAheadCache(std::string_view text) : text_(text) {}
  bool digitAhead(size_t position);

 private:
  std::string_view text_;
  size_t from_ = 0;
  size_t runEnd_ = 0;  // [from_, runEnd_) is the part of one run already scanned
  size_t lastDigit_ = 0;
  bool anyDigit_ = false;
};

// True when a non-empty keyword of the "|"-separated list occurs in the text as
// an exact byte substring. Empty keywords are ignored; an empty list or text
// gives false.
bool containsAnyKeyword(std::string_view text, std::string_view keywords);

}  // namespace velmora
