#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "detect/name_honorifics.h"
#include "detect/name_tokens.h"
#include "detect/name_writings.h"
#include "detect/person_marks.h"
#include "detect/realistic_surrogate.h"

namespace velmora::gazetteer {

// The longest phrase of each lexicon that starts at a token, with what the
// rules ask about the token after it: the rules walk these in order rather
// than the tokens.
struct Lookup {
  uint32_t token = 0;
  // Positions in the lexicons (each far below 65535 entries), plus one;
  // 0 = none. Small records keep the rules' passes in the cache.
  uint16_t given = 0;
  uint16_t surname = 0;
  uint16_t place = 0;
  uint8_t givenLen = 0;
  uint8_t surnameLen = 0;
  uint8_t placeLen = 0;
  bool smallGapAfter : 1 = false;  // a next token follows after at most two spaces
  bool capitalAfter : 1 = false;   // a next token begins with a capital
  bool japaneseHonorificAfter : 1 = false;  // さん, 先生, ... follow at once
  bool covered : 1 = false;  // the token is part of a find already
  bool hyphenated : 1 = false;  // "Hans-Peter": listed names joined by hyphens
  Writing writing : 2 = Writing::AsListed;
  // For a word not written as the lexicon lists it ("JÜRGEN", "Hans-Peter"
  // in capitals): 1 + its listed form's index in ScanLists::forms; 0 = the
  // token's own text.
  uint32_t givenForm = 0;
  uint32_t surnameForm = 0;
};

struct GazetteerMatch {
  size_t start;
  size_t end;
  const char* type;
  SurrogateKind kind;
  uint8_t languages;
  bool positional;
  Writing writing = Writing::AsListed;
  std::string listed;  // the name as the lexicons write it, when it is written otherwise
  // A word of a name whose words stand apart ("Schmidt, Anna", cells of a
  // row, "Anna_Schmidt"): the whole name as the lexicons write it, given
  // names first, and which word of it this is. Empty for any other match.
  std::string whole;
  uint8_t wordOfWhole = 0;
};

// An honorific before a name, at the start of a token.
struct HonorificFind {
  uint32_t token;
  uint32_t length;  // bytes
  bool capitals;  // written in capitals: "HERR", "DR."
};

// The working lists of a detection. A long text's lists run to megabytes;
// the worker keeps one set and reuses it, so a detection does not fault in
// fresh pages every time.
struct ScanLists {
  std::vector<Token> tokens;
  std::vector<uint32_t> capitalised;
  std::vector<Lookup> lookups;
  std::vector<uint32_t> postalCodes;
  std::vector<HonorificFind> honorifics;
  std::vector<GazetteerMatch> matches;
  std::vector<uint32_t> nameOf;  // per match: its name, or kAbsent when it is no find
  std::vector<uint8_t> positional;  // per match: whether it is meant where it stands
  std::vector<uint32_t> japaneseStarts;
  std::vector<std::string> forms;  // listed forms of words written otherwise
  std::vector<NameCandidate> candidates;  // given names alone, asked whether the text shows a person
  std::vector<size_t> candidateLookups;   // the lookup of each
};

// The names of persons and of places the rules find in `text`, in the
// order the rules find them; the lists hold them until the next scan.
const std::vector<GazetteerMatch>& scanNames(std::string_view text, ScanLists& lists, bool persons, bool places);

}  // namespace velmora::gazetteer
