#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "protect/restore_automaton.h"
#include "detect/vault.h"

namespace velmora {

// Finds the originals of one pseudonym map in a text in one pass instead of
// one search per pair: an automaton over the pairs it was last built with,
// and the few originals added since, searched one by one until there are
// enough of them to build again. A map that changed in any other way (a
// load, a reset) is noticed by its size and built afresh.
class KnownValueIndex {
 public:
  // An original the caller has just added to `map`.
  void noteAdded(std::string original);

  // Every occurrence of every original of `map` in `text`, overlapping ones
  // included, as (start, end, original) in no particular order.
  struct Occurrence {
    size_t start;
    size_t end;
    std::string_view original;
  };
  std::vector<Occurrence> occurrences(const Vault& map, std::string_view text);

  // Whether any original of `map` occurs in `text`.
  bool anyIn(const Vault& map, std::string_view text);

 private:
  void refresh(const Vault& map);

  // Originals added since the build are searched one by one until they are
  // a quarter of the built ones (at least this many): a build costs about
  // as much as that many searches over a few hundred texts.
  static constexpr size_t kMinAddedBeforeBuild = 64;

  std::unique_ptr<RestoreAutomaton> automaton;
  std::vector<std::string> built;  // the automaton's originals, by pattern index
  std::vector<std::string> added;
};

}  // namespace velmora
