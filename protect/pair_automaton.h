#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "detect/vault.h"
#include "protect/restore_automaton.h"

namespace velmora {

using PairList = std::vector<std::pair<std::string, std::string>>;

// What an automaton over a pseudonym map's pairs replaces.
enum class PairPatterns {
  Restore,    // pseudonym to original, with the name parts of a restore
  Rewrite,    // original to pseudonym, with the name parts of a rewrite
  Originals,  // each original by itself: finds them, nothing more
};

// The automaton over a map's pairs (with the name parts expandRestorePatterns
// adds) that grows with the map instead of being built again: it matches
// exactly as one built over the whole map does. Of patterns with the same
// `from`, a whole pair's goes before a name in another writing, that before
// any word of a name, and among alike ones the pair whose original sorts
// first goes first, as in the map's own order.
class PairAutomaton {
 public:
  explicit PairAutomaton(PairPatterns kind);

  // Over every pair of the vault, in its order.
  void build(const Vault& vault);
  // The same, given what expandRestorePatterns made of the pairs' patterns
  // and where each pattern came from.
  void build(const Vault& vault, std::vector<RestorePattern>&& expanded, const std::vector<PatternOrigin>& origins);
  // Adds pairs (original, pseudonym) of the vault new to it, and puts into
  // `changed` (may be null) the `from` of every pattern that is new or now
  // stands for something else. False, with nothing added, when a pair's own pattern is
  // held already: the pairs are not what the map gained, and only a build
  // over the map is sure. An automaton handed out with shared() stays as it
  // was: this one goes on with a copy.
  bool add(const Vault& vault, std::span<const std::pair<std::string, std::string>> pairs,
           std::vector<std::string>* changed = nullptr);

  size_t pairs() const { return pairs_; }
  size_t patternCount() const { return automaton_->patterns().size(); }
  // Whether some pattern stands for one word of a name.
  bool hasNameParts() const { return parts_ > 0; }
  // Whether the pattern at this index is a pair's own (not a name part).
  bool isPairPattern(size_t pattern) const { return ranks_[pattern].part == 0; }
  // Every byte of every original and pseudonym it holds.
  const std::array<bool, 256>& heldBytes() const { return held_; }
  // Where a pair's own pattern may begin, for a rewrite (null for the other
  // kinds): a text is searched for originals alone without stopping
  // wherever a writing or a word of a name may begin.
  const StartFilter* pairStarts() const { return pairStarts_.get(); }
  const RestoreAutomaton& automaton() const { return *automaton_; }
  std::shared_ptr<const RestoreAutomaton> shared() const { return automaton_; }

 private:
  static constexpr uint32_t kNoPattern = UINT32_MAX;
  struct Rank {
    uint32_t source = 0;  // the pair, in the order given
    uint16_t part = 0;    // 0 for the pair's own pattern, else its derived pattern
    uint16_t tier = 0;    // as PatternOrigin::tier
  };
  // The originals and bytes of the vault's pairs, and their own patterns
  // when `patterns` is given.
  void takePairs(const Vault& vault, std::vector<RestorePattern>* patterns);
  void takePatterns(std::vector<RestorePattern>&& expanded, const std::vector<PatternOrigin>& origins);
  bool goesBefore(Rank a, Rank b) const;
  void buildPairStarts();
  void offer(RestorePattern pattern, Rank rank, std::vector<std::string>& changed);
  std::string_view originalOf(uint32_t source) const;
  RestorePattern patternOf(const std::string& original, const std::string& pseudonym, bool personName) const;

  PairPatterns kind_;
  std::shared_ptr<RestoreAutomaton> automaton_;
  // Per pair given, the index of its own pattern, which holds its original
  // (as `to` when restoring, else as `from`) and is never given to another
  // pair: where name parts need the originals, they are read there rather
  // than kept a second time.
  std::vector<uint32_t> wholes_;
  std::vector<Rank> ranks_;             // per pattern of the automaton
  size_t pairs_ = 0;
  size_t parts_ = 0;  // patterns that now stand for a name part
  std::array<bool, 256> held_{};
  std::unique_ptr<StartFilter> pairStarts_;  // over the originals, for a rewrite
};

// Every pair of the vault, in its order.
PairList pairsOf(const Vault& vault);

// The pairs a map gained since it held `covered` of them: the last ones of
// `added` (every pair added since, in order, and maybe some before), when it
// lists that many and each stands in the map as listed.
std::optional<std::span<const std::pair<std::string, std::string>>> pairsAddedSince(const PairList& added,
                                                                                     size_t covered,
                                                                                     const Vault& vault);

}  // namespace velmora
