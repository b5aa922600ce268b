#pragma once

#include <cstdint>
#include <deque>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "detect/lexicon.h"
#include "detect/text_numbers.h"

namespace velmora::gazetteer {

// How a word of a name is written beside the way the lexicons list it.
enum class Writing : uint8_t {
  AsListed = 0,  // "Jürgen"
  Capitals = 1,  // "JÜRGEN", "WEISS" for "Weiß"
  Small = 2,     // "jürgen"
  // A passport's machine-readable line that holds the name
  // ("P<DEUMUSTERMANN<<ERIKA<<<<").
  MachineReadable = 3,
};

// Capitals: two letters or more, none of them small ("ß", which has no
// capital of its own here, counts as one). Small: no capital at all.
bool isAllCapitals(std::string_view word);
bool isAllSmall(std::string_view word);

// The forms a lexicon may list a word in capitals under: "JÜRGEN" gives
// "Jürgen"; "WEISS" gives "Weiss" and "Weiß", since the capital of ß is SS.
std::vector<std::string> listedFormsOfCapitals(std::string_view word);

// The text with every "ss" written "ß".
std::string withSharpS(std::string_view text);

// The given names and surnames of one word that are no ordinary word, in
// small letters: "jürgen", never "will".
struct SmallNames {
  std::deque<std::string> texts;  // what the sets' views refer to; never moved
  TextNumbers givenNames{4096};
  TextNumbers surnames{4096};
  std::vector<const LexiconEntry*> givenEntries;
  std::vector<const LexiconEntry*> surnameEntries;

  SmallNames();

 private:
  void fill(std::span<const LexiconEntry> lexicon, TextNumbers& set, std::vector<const LexiconEntry*>& entries);
};

const SmallNames& smallNames();

}  // namespace velmora::gazetteer
