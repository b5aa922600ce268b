#include "protect/pair_repairs.h"

#include <algorithm>
#include <utility>

#include "detect/realistic_surrogate.h"
#include "detect/surrogate.h"
#include "detect/letter_case.h"

namespace velmora {
namespace {

constexpr std::string_view kPersonType = "PERSON";
constexpr std::string_view kOtherType = "OTHER";

// A word of a name standing alone, or a one-word name in another writing:
// neither side holds a space. A whole name's other writing stands for the
// whole pseudonym, which may hold an original as a pseudonym always could.
bool isLoneWord(const PatternView& pattern) {
  return pattern.wholeWord && pattern.from.find(' ') == std::string_view::npos &&
         pattern.to.find(' ') == std::string_view::npos;
}

}  // namespace

void PairRepairs::noteRewrite(const RestoreAutomaton& automaton, std::string_view text, const MatchState& state,
                              const std::vector<size_t>& used) {
  const auto& patterns = automaton.patterns();
  if (state.overlaps > 0) {
    const std::vector<RestoreAutomaton::Overlap> overlaps =
        state.overlapped != nullptr ? automaton.overlapsIn(text, *state.overlapped) : automaton.overlapsIn(text);
    for (const RestoreAutomaton::Overlap& overlap : overlaps) {
      // Words and other writings are only ever made for people's names.
      const bool personName = std::any_of(overlap.patterns.begin(), overlap.patterns.end(), [&](size_t p) {
        return patterns[p].wholeWord || vault_.isPersonName(patterns[p].from);
      });
      values_.push_back({std::string(text.substr(overlap.start, overlap.end - overlap.start)), personName, text});
    }
  }
  for (const size_t p : used) {
    const PatternView pattern = patterns[p];
    if (pattern.wholeWord && vault_.isCapitalsWithSsOfAPersonName(pattern.from) &&
        std::none_of(writings_.begin(), writings_.end(), [&](const Writing& w) { return w.text == pattern.from; })) {
      writings_.push_back({std::string(pattern.from), std::string(pattern.to), text});
    }
    if (!isLoneWord(pattern) || !checkedWords_.insert(std::string(pattern.from)).second) continue;
    if (holdsAnOriginal(pattern.to)) values_.push_back({std::string(pattern.from), true, text});
  }
}

bool PairRepairs::holdsAnOriginal(std::string_view replacement) const {
  return vault_.containsAnOriginal(replacement) || vault_.containsAnOriginal(titleCase(replacement)) ||
         vault_.containsAnOriginal(upperCase(replacement)) || vault_.containsAnOriginal(lowerCase(replacement));
}

std::optional<std::vector<PairRepairs::Pair>> PairRepairs::makePairs() {
  std::vector<Pair> made;
  std::vector<Writing> writings = std::move(writings_);
  writings_.clear();
  for (const Writing& writing : writings) {
    if (vault_.byOriginal.contains(writing.text)) continue;
    // Where the map cannot take the pair, the writing goes on being
    // replaced as before and comes back with ß.
    if (!vault_.assignPseudonym(writing.text, writing.pseudonym, sourceOf(writing.source, false).text, nullptr)) {
      continue;
    }
    vault_.markPersonName(writing.text);
    made.push_back({writing.text, writing.pseudonym, std::string(kPersonType)});
  }
  std::vector<Value> values = std::move(values_);
  values_.clear();
  for (const Value& value : values) {
    if (vault_.byOriginal.contains(value.text)) continue;
    const std::string type(value.personName ? kPersonType : kOtherType);
    // As a detector would have proposed one, then the fallbacks of a value
    // whose proposal was refused.
    Source& source = sourceOf(value.source, value.personName);
    SurrogateChoices choices(secret_, value.source, &vault_, source.occurrences ? &*source.occurrences : nullptr);
    std::optional<std::string> pseudonym =
        vault_.assignPseudonym(value.text, choices.surrogateFor(type, value.text), source.text, nullptr);
    for (int attempt = 1; !pseudonym && attempt <= kFallbackSurrogates; ++attempt) {
      pseudonym = vault_.assignPseudonym(value.text, fallbackSurrogate(secret_, type, value.text, attempt), source.text,
                                         nullptr);
    }
    if (!pseudonym) return std::nullopt;
    if (value.personName) vault_.markPersonName(value.text);
    made.push_back({value.text, std::move(*pseudonym), type});
  }
  // The values just given pairs are originals now, which a word's
  // replacement looked at in an earlier round may hold.
  if (!made.empty()) checkedWords_.clear();
  return made;
}

PairRepairs::Source& PairRepairs::sourceOf(std::string_view text, bool personName) {
  std::unique_ptr<Source>& source = sources_[text.data()];
  if (!source || source->size != text.size()) source = std::make_unique<Source>(text);
  // Only a person's name gets a lexicon replacement, whose words are looked for.
  if (personName && !source->occurrences && text.size() >= TextOccurrences::kWorthFrom) {
    source->occurrences.emplace(text);
  }
  return *source;
}

bool PairRepairs::mayBeAWordsReplacement(const Vault& vault, std::string_view original) {
  return vault.isPieceOfAPseudonym(original) || vault.isPieceOfAPseudonym(titleCase(original));
}

}  // namespace velmora
