#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "detect/source_text.h"
#include "detect/surrogate_secret.h"
#include "detect/text_occurrences.h"
#include "detect/vault.h"
#include "protect/restore_automaton.h"

namespace velmora {

// What a rewrite with a conversation's pairs cannot do by itself, noted
// while literals are rewritten and then given pairs of their own:
// - known values that overlap in a text ("Ada Lovelace" and
//   "Lovelace-Byron" in "Ada Lovelace-Byron"): the scan replaces the first
//   and leaves the tail of the other in clear, so their union gets a pair;
// - a word of a name whose replacement is, or holds, an original (the
//   surname's pseudonym is the name of a person found since): the word gets
//   a pair of its own rather than be replaced by that name;
// - a name or a word of one written with ß, met in capitals with SS
//   ("WEISS" for Weiß): the writing keeps the pseudonym the rewrite gave it
//   as a pair of its own, so that a restore gives back SS and not ß.
// Built per request over the conversation's map.
class PairRepairs {
 public:
  PairRepairs(Vault& vault, const SurrogateSecret& secret) : vault_(vault), secret_(secret) {}

  // Notes what rewriting `text` with `automaton` showed: `state` after the
  // whole text went through (its `overlaps`, and where it noted them, the
  // patterns `overlapped`), and the patterns it used.
  // `text` must outlive the repairs.
  void noteRewrite(const RestoreAutomaton& automaton, std::string_view text, const MatchState& state,
                   const std::vector<size_t>& used);

  bool empty() const { return values_.empty() && writings_.empty(); }

  // A pair given to a noted value.
  struct Pair {
    std::string original;
    std::string pseudonym;
    std::string type;  // "PERSON", or "OTHER" where none of the values was a person's name
  };
  // Gives every noted value that has none a pair, in the order noted, and
  // forgets them. Nothing when some value could get no pseudonym at all
  // (the pairs made before it stay in the map).
  std::optional<std::vector<Pair>> makePairs();

  // Whether a value new to the map may be what a word of a name is
  // replaced by: it lies inside some pseudonym (as written, or with capital
  // initials).
  static bool mayBeAWordsReplacement(const Vault& vault, std::string_view original);

 private:
  struct Value {
    std::string text;
    bool personName = false;
    std::string_view source;  // the text it was met in
  };
  // A text values were met in, indexed once for all the values and rounds
  // of the request: a pasted list may hold hundreds of values to repair.
  struct Source {
    explicit Source(std::string_view text) : size(text.size()), text(text) {}
    size_t size;
    SourceText text;
    std::optional<TextOccurrences> occurrences;  // made for the first name, in a long text
  };
  Source& sourceOf(std::string_view text, bool personName);
  // Whether a word's replacement, in any writing, is or holds an original.
  bool holdsAnOriginal(std::string_view replacement) const;

  Vault& vault_;
  const SurrogateSecret& secret_;
  std::vector<Value> values_;
  // Writings met that keep the pseudonym they went out with: (writing,
  // pseudonym in that writing, the text it was met in).
  struct Writing {
    std::string text;
    std::string pseudonym;
    std::string_view source;
  };
  std::vector<Writing> writings_;
  std::unordered_set<std::string> checkedWords_;  // words whose replacement was looked at since pairs were last made
  std::unordered_map<const char*, std::unique_ptr<Source>> sources_;  // by where the text begins
};

}  // namespace velmora
