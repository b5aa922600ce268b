/*
 * Keeps a RestoreAutomaton built from a vault's pairs in one of three directions: pseudonym to
 * original, original to pseudonym, or each original to itself. Each pattern has a rank that
 * settles which pair owns a pattern that several produce. build makes everything anew, while add
 * grows the automaton by new pairs, copying it first when it is shared so that readers keep a
 * fixed copy. ranks_ runs parallel to the automaton's pattern indices, and wholes_ maps each
 * pair's index to its own whole pattern; originalOf and the start filter read through wholes_.
 * pairsAddedSince tells which pairs a vault gained since a count of covered pairs.
 */
#include "protect/pair_automaton.h"

#include <atomic>
#include <unordered_set>

#include "protect/coded_writings.h"
#include "protect/egress_guard.h"

namespace velmora {
namespace {

NamePartsFor namePartsOf(PairPatterns kind) {
  return kind == PairPatterns::Restore ? NamePartsFor::Restore : NamePartsFor::Rewrite;
}

}  // namespace

// Starts with an empty automaton so that find and patterns work before any build.
PairAutomaton::PairAutomaton(PairPatterns kind) : kind_(kind), automaton_(std::make_shared<RestoreAutomaton>()) {}

RestorePattern PairAutomaton::patternOf(const std::string& original, const std::string& pseudonym,
                                        bool personName) const {
  switch (kind_) {
    case PairPatterns::Restore: {
      const bool coded = !personName && isCodedPair(pseudonym, original);
      return {pseudonym, original, false, personName, coded, coded && isCaseFreeCode(pseudonym)};
    }
    case PairPatterns::Rewrite:
      // A name is replaced where it stands as a word, never inside a
      // longer one: "Anna Von" leaves "Anna Vondrak" whole.
      return {original, pseudonym, personName, personName};
    case PairPatterns::Originals:
      break;
  }
  return {original, original, false};
}

void PairAutomaton::build(const Vault& vault) {
  std::vector<RestorePattern> patterns;
  patterns.reserve(vault.byOriginal.size());
  takePairs(vault, &patterns);
  std::vector<PatternOrigin> origins;
  if (kind_ == PairPatterns::Originals) {
    origins.reserve(patterns.size());
    for (size_t k = 0; k < patterns.size(); ++k) origins.push_back({static_cast<uint32_t>(k), 0, 0});
  } else {
    // Adds name writings and words for each pair; origins receives, for each expanded pattern, its
    // pair's index, part and tier.
    patterns = expandRestorePatterns(std::move(patterns), namePartsOf(kind_), origins);
  }
  takePatterns(std::move(patterns), origins);
}

void PairAutomaton::build(const Vault& vault, std::vector<RestorePattern>&& expanded,
                          const std::vector<PatternOrigin>& origins) {
  // Only marks bytes and counts pairs here: the source indices in `origins` are read as positions
  // in this vault's pair order, and wholes_ is sized by that count.
  takePairs(vault, nullptr);
  takePatterns(std::move(expanded), origins);
}

void PairAutomaton::takePairs(const Vault& vault, std::vector<RestorePattern>* patterns) {
  const auto& pairs = vault.byOriginal;
  held_.fill(false);
  // One pass over the pairs, which a large map keeps far apart.
  for (const auto& [original, pseudonym] : pairs) {
    if (patterns != nullptr) patterns->push_back(patternOf(original, pseudonym, vault.isPersonName(original)));
    markBytes(held_, original, pseudonym);
  }
  pairs_ = pairs.size();
}

void PairAutomaton::buildPairStarts() {
  if (kind_ != PairPatterns::Rewrite) return;
  std::vector<std::string_view> starts;
  starts.reserve(pairs_);
  for (uint32_t source = 0; source < pairs_; ++source) starts.push_back(originalOf(source));
  if (!pairStarts_) pairStarts_ = std::make_unique<StartFilter>();
  pairStarts_->build(starts);
}

void PairAutomaton::takePatterns(std::vector<RestorePattern>&& expanded, const std::vector<PatternOrigin>& origins) {
  // The automaton leaves out empty patterns; the ranks follow it.
  ranks_.clear();
  ranks_.reserve(expanded.size());
  parts_ = 0;
  // Originals keep wholes_ empty, so originalOf gives nothing for them; the other kinds fill it
  // with each pair's part-0 pattern index.
  wholes_.assign(kind_ != PairPatterns::Originals ? pairs_ : 0, kNoPattern);
  for (size_t k = 0; k < expanded.size(); ++k) {
    if (expanded[k].from.empty()) continue;
    if (origins[k].part == 0 && origins[k].source < wholes_.size()) {
      wholes_[origins[k].source] = static_cast<uint32_t>(ranks_.size());
    }
    ranks_.push_back(
        {origins[k].source, static_cast<uint16_t>(origins[k].part), static_cast<uint16_t>(origins[k].tier)});
    parts_ += origins[k].part != 0;
  }
  auto built = std::make_shared<RestoreAutomaton>();
  built->build(std::move(expanded));
  // Readers holding the previous automaton keep it; the pointer is replaced only once the new
  // automaton is complete.
  automaton_ = std::move(built);
  // Runs after the swap, since originalOf reads the new automaton's patterns through wholes_.
  buildPairStarts();
}

bool PairAutomaton::add(const Vault& vault, std::span<const std::pair<std::string, std::string>> pairs,
                        std::vector<std::string>* changed) {
  std::unordered_set<std::string_view> wholes;
  for (const auto& [original, pseudonym] : pairs) {
    const std::string& from = kind_ == PairPatterns::Restore ? pseudonym : original;
    if (from.empty()) continue;
    const int64_t held = automaton_->find(from);
    // Checked before anything changes: two new pairs with the same `from`, or a `from` already
    // owned by an existing pair's whole pattern, refuse the whole batch. A `from` held only by a
    // name part does not refuse it.
    if (!wholes.insert(from).second || (held >= 0 && ranks_[static_cast<size_t>(held)].part == 0)) return false;
  }
  if (pairs.empty()) return true;
  // Exchanges may still be reading the one handed out; once nobody else
  // holds it, their last reads happened before this.
  if (automaton_.use_count() > 1) {
    automaton_ = std::make_shared<RestoreAutomaton>(*automaton_);
  } else {
    std::atomic_thread_fence(std::memory_order_acquire);
  }
  std::vector<std::string> ignored;
  std::vector<std::string>& froms = changed != nullptr ? *changed : ignored;
  bool startsAdded = true;
  for (const auto& [original, pseudonym] : pairs) {
    const auto source = static_cast<uint32_t>(pairs_++);
    const RestorePattern whole = patternOf(original, pseudonym, vault.isPersonName(original));
    if (pairStarts_ && startsAdded && !original.empty()) {
      // Only the first kPrefixBytes of the original go in; once an add fails, the filter is
      // rebuilt from all pairs after the loop.
      startsAdded = pairStarts_->add(std::string_view(original).substr(0, StartFilter::kPrefixBytes));
    }
    markBytes(held_, original, pseudonym);
    offer(whole, {source, 0, 0}, froms);
    if (kind_ != PairPatterns::Originals) {
      const int64_t own = automaton_->find(whole.from);
      wholes_.push_back(own >= 0 ? static_cast<uint32_t>(own) : kNoPattern);
    }
    if (kind_ == PairPatterns::Originals) continue;
    const NamePartsFor use = namePartsOf(kind_);
    auto writings = nameWritingPatterns(whole, use);
    auto words = nameWordPatterns(whole, use);
    for (size_t n = 0; n < writings.size(); ++n) {
      // Writings rank at tier 1 and words at tier 2, and a guessed form at 3; parts number the
      // writings first, then the words, from 1.
      const uint16_t tier = guessedWriting(whole, writings[n], use) ? 3 : 1;
      offer(std::move(writings[n]), {source, static_cast<uint16_t>(n + 1), tier}, froms);
    }
    for (size_t n = 0; n < words.size(); ++n) {
      const uint16_t tier = guessedWriting(whole, words[n], use) ? 3 : 2;
      offer(std::move(words[n]), {source, static_cast<uint16_t>(writings.size() + n + 1), tier}, froms);
    }
  }
  if (!startsAdded) buildPairStarts();
  return true;
}

bool PairAutomaton::goesBefore(Rank a, Rank b) const {
  if (a.tier != b.tier) return a.tier < b.tier;
  // Pairs of a map with originals alone never share a pattern.
  if (kind_ == PairPatterns::Originals) return false;
  if (a.source != b.source) {
    // Between pairs, the one with the lexicographically smaller original wins, then the lower
    // index, so pairs with different originals settle the same way whichever arrived first.
    const int order = originalOf(a.source).compare(originalOf(b.source));
    if (order != 0) return order < 0;
    return a.source < b.source;
  }
  return a.part < b.part;
}

void PairAutomaton::offer(RestorePattern pattern, Rank rank, std::vector<std::string>& changed) {
  if (pattern.from.empty()) return;
  const int64_t held = automaton_->find(pattern.from);
  if (held < 0) {
    automaton_->add(pattern);
    ranks_.push_back(rank);
    parts_ += rank.part != 0;
    changed.push_back(std::move(pattern.from));
    return;
  }
  const auto index = static_cast<size_t>(held);
  if (!goesBefore(rank, ranks_[index])) return;
  // Unsigned arithmetic: a whole (0) replacing a part (1) adds 0 - 1, which wraps to the maximum
  // and wraps back on the addition, so parts_ drops by one.
  parts_ += static_cast<size_t>(rank.part != 0) - static_cast<size_t>(ranks_[index].part != 0);
  ranks_[index] = rank;
  const PatternView before = automaton_->patterns()[index];
  // The rank is taken over even when the target and flags stay the same, but then nothing is
  // retargeted or reported as changed.
  if (before.to == pattern.to && before.wholeWord == pattern.wholeWord && before.wholeToken == pattern.wholeToken) {
    return;
  }
  automaton_->retarget(index, std::move(pattern.to), pattern.wholeWord, pattern.wholeToken);
  changed.push_back(std::move(pattern.from));
}

std::string_view PairAutomaton::originalOf(uint32_t source) const {
  // A pair's own pattern is refused when its `from` is empty, and only
  // then is there none.
  if (source >= wholes_.size() || wholes_[source] == kNoPattern) return {};
  const PatternView whole = automaton_->patterns()[wholes_[source]];
  // A Restore pattern runs from pseudonym to original, so the original is its target.
  return kind_ == PairPatterns::Restore ? whole.to : whole.from;
}

PairList pairsOf(const Vault& vault) { return {vault.byOriginal.begin(), vault.byOriginal.end()}; }

std::optional<std::span<const std::pair<std::string, std::string>>> pairsAddedSince(const PairList& added,
                                                                                     size_t covered,
                                                                                     const Vault& vault) {
  const size_t size = vault.byOriginal.size();
  // The vault is taken to have grown only by the last entries of `added`: with 10 pairs, 8 covered
  // and 5 listed, the last 2 listed are checked.
  if (covered > size || size - covered > added.size()) return std::nullopt;
  const auto tail = std::span(added).last(size - covered);
  for (const auto& [original, pseudonym] : tail) {
    const auto found = vault.byOriginal.find(original);
    // Each one must still be in the vault with the same pseudonym; otherwise nothing is returned.
    if (found == vault.byOriginal.end() || found->second != pseudonym) return std::nullopt;
  }
  return tail;
}

}  // namespace velmora
