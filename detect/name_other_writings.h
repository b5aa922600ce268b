#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "detect/lexicon.h"
#include "detect/name_scan.h"

namespace velmora::gazetteer {

// What the lexicons make of a word written otherwise than they list it:
// names joined by hyphens ("Hans-Peter", "Schmidt-Weber"), each part a
// listed name, and a word in capitals ("JÜRGEN", "WEISS" for "Weiß").
struct OtherWriting {
  // Where every part is a given name (a surname): the least ambiguous
  // part's entry, and the listed form of the whole.
  const LexiconEntry* given = nullptr;
  const LexiconEntry* surname = nullptr;
  std::string givenListed;
  std::string surnameListed;
  bool joined = false;
  bool capitals = false;
};

// Nothing for a word neither joined by hyphens nor in capitals.
OtherWriting otherWritingOf(std::string_view word);

// Fills the given name and the surname of `l` that it has not got yet
// from the word's other writing; a listed form that differs from the word
// is added to `forms`, and `l` keeps 1 + its index.
void lookUpOtherWritings(std::string_view word, Lookup& l, std::vector<std::string>& forms);

}  // namespace velmora::gazetteer
