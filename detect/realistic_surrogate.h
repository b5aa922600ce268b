#pragma once

#include <cstdint>
#include <deque>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "detect/held_originals.h"
#include "detect/lexicon.h"
#include "detect/name_word_owners.h"
#include "detect/surrogate_secret.h"
#include "detect/text_occurrences.h"
#include "detect/text_pieces.h"

namespace velmora {

class Vault;

enum class SurrogateKind : int32_t {
  GivenName = 0,
  Surname = 1,
  FullName = 2,
  City = 3,
  JapaneseScriptCity = 4,
};

// The lexicon entries a replacement may be drawn from, in lexicon order.
struct SurrogatePools {
  std::vector<const LexiconEntry*> givenNames;
  std::vector<const LexiconEntry*> surnames;
  std::vector<const LexiconEntry*> japaneseScriptCities;
  std::vector<const LexiconEntry*> cities;
};

// Built once per process on first use; read-only afterwards.
const SurrogatePools& buildSurrogatePools();

// The replacements already used in one detection, indexed for the clash
// test: a candidate clashes with one that lies inside it or that it lies
// inside (and with an empty one, which lies inside everything). Both tests
// cost the same however many distinct names one text holds.
class UsedSurrogates {
 public:
  UsedSurrogates() = default;
  UsedSurrogates(std::initializer_list<std::string_view> values);
  UsedSurrogates(const UsedSurrogates&) = delete;
  UsedSurrogates& operator=(const UsedSurrogates&) = delete;

  // Adds the value; one already there adds nothing.
  void add(std::string_view value);
  // A value found in the same text: a candidate that holds it or lies inside
  // it in any letter case clashes too ("Riethmüller" beside a find "Müller",
  // "Pizzi" beside "Capizzi"), and so does one that holds it with ss for ß
  // ("Weissnat" beside "Weiß").
  void addFind(std::string_view find);
  // A find written otherwise than the lexicons list its words ("ANNA
  // BECKER", "anna becker"): the text, searched as written, does not show
  // those words as a candidate writes them, so a candidate with one of them
  // as a word or a part of one ("Anna Ohno") clashes, in any letter case.
  void addWordsOfFind(std::string_view find);
  bool clashesWith(std::string_view candidate) const;
  // Whether a word of a candidate makes it clash whatever the other words
  // are: it holds a value or a find, in any letter case, or it is a word of
  // a find written otherwise than listed.
  bool wordClashes(std::string_view word) const;
  // A person's name and the replacement chosen for it: each word of the
  // replacement stands for the matching word of the name from now on.
  void addNameWords(std::string_view name, std::string_view replacement) { nameWords_.add(name, replacement); }
  // Whether a word of a replacement chosen so far stands for another word
  // than `own` (any word when `own` is empty), or is a word of a name.
  bool wordStandsForAnother(std::string_view word, std::string_view own) const {
    return nameWords_.standsForAnother(word, own) || nameWords_.isWordOfAName(word);
  }
  // Whether every entry of the given names' pool (or the surnames') was
  // found standing in the text or in use for another word: a name's words
  // drawn one by one find none there any more. The text and the map stay
  // as they are for one detection, and what is in use only grows: one
  // UsedSurrogates serves one text and one state of the map.
  bool poolSpent(bool givenNames) const { return (spentPools_ & (givenNames ? 1 : 2)) != 0; }
  void markPoolSpent(bool givenNames) const { spentPools_ |= givenNames ? 1 : 2; }

 private:
  std::deque<std::string> values_;  // each once; never moved
  HeldOriginals whole_;  // views of values_
  TextPieces pieces_;  // views of values_
  bool hasEmpty_ = false;
  std::deque<std::string> smallFinds_;  // each once; never moved
  HeldOriginals smallFindsInside_;  // views of smallFinds_
  TextPieces smallFindPieces_;  // views of smallFinds_
  std::unordered_set<std::string> smallFindWords_;
  NameWordOwners nameWords_;
  mutable uint8_t spentPools_ = 0;  // a bit per pool, as poolSpent tells
};

// Whether `candidate` may stand for `value`: not empty, not the value in
// another case, absent from the text, not clashing with a replacement already
// used in this detection nor with any value or pseudonym of the map. A null
// map counts as an empty one.
// `occurrences`, when given, indexes the same text and only speeds the search.
bool isAcceptableSurrogate(std::string_view candidate, std::string_view value, std::string_view text,
                           const UsedSurrogates& used, const Vault* vault,
                           const TextOccurrences* occurrences = nullptr);

// A real-looking replacement of the kind for the value, seeded by the
// value's hash under the secret; empty when no pool entry is acceptable.
// languages 0 means any.
std::string pickFromPool(const SurrogateSecret& secret, SurrogateKind kind, std::string_view value,
                         uint8_t languages, const Vault* vault, std::string_view text, const UsedSurrogates& used,
                         const TextOccurrences* occurrences = nullptr);

// For PERSON and CITY a lexicon replacement (empty when none is acceptable);
// empty for every other type. `occurrences` as for pickFromPool.
std::string realisticSurrogate(const SurrogateSecret& secret, std::string_view type, std::string_view value,
                               const Vault* vault, std::string_view text, const UsedSurrogates& used,
                               const TextOccurrences* occurrences = nullptr);

// The replacements of one detection: a lexicon name or city for people and
// places (each used once in the detection), the coded form for everything
// else or when no lexicon entry fits. A value found again gets the
// replacement it got first. `occurrences`, when given, indexes the same text
// for choices made one value at a time, so that the text is indexed once.
class SurrogateChoices {
 public:
  SurrogateChoices(const SurrogateSecret& secret, std::string_view text, const Vault* vault,
                   const TextOccurrences* occurrences = nullptr)
      : secret_(secret), text_(text), vault_(vault), shared_(occurrences) {}
  const std::string& surrogateFor(const std::string& type, const std::string& value);

 private:
  const SurrogateSecret& secret_;
  std::string_view text_;
  const Vault* vault_;
  const TextOccurrences* shared_;
  UsedSurrogates used_;
  std::map<std::pair<std::string, std::string>, std::string, std::less<>> chosen_;
  std::unordered_set<std::string> coded_;  // the coded forms chosen
  // A long text indexed for the many names the choices look for.
  std::optional<TextOccurrences> occurrences_;
};

}  // namespace velmora
