#include "protect/rewrite_memo.h"

#include <string.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <random>

#include "detect/text_set.h"
#include "observe/json_string.h"
#include "protect/encoded_runs.h"
#include "protect/json_text_replace.h"

namespace velmora {
namespace {

constexpr uint64_t kMultiplierA = 0x9E3779B97F4A7C15ULL;
constexpr uint64_t kMultiplierB = 0xC2B2AE3D27D4EB4FULL;

uint64_t finalMix(uint64_t x) {
  x ^= x >> 33;
  x *= 0xFF51AFD7ED558CCDULL;
  x ^= x >> 33;
  x *= 0xC4CEB9FE1A85EC53ULL;
  x ^= x >> 33;
  return x;
}

// Keyed per process, so that nobody who writes into a conversation (a web
// page a tool fetched) can aim at another literal's key.
const std::array<uint64_t, 2>& hashSeeds() {
  static const std::array<uint64_t, 2> seeds = [] {
    std::random_device device;
    std::array<uint64_t, 2> s{};
    for (uint64_t& seed : s) seed = (static_cast<uint64_t>(device()) << 32) ^ device();
    return s;
  }();
  return seeds;
}

bool samePairs(const std::vector<std::pair<std::string, std::string>>& pairs, const Vault& vault) {
  if (pairs.size() != vault.byOriginal.size()) return false;
  auto it = pairs.begin();
  for (const auto& [original, pseudonym] : vault.byOriginal) {
    if (it->first != original || it->second != pseudonym) return false;
    ++it;
  }
  return true;
}

bool samePattern(const RestorePattern& a, const RestorePattern& b) {
  return a.wholeWord == b.wholeWord && a.personName == b.personName && a.wholeToken == b.wholeToken &&
         a.anyCase == b.anyCase && a.from == b.from && a.to == b.to;
}

// memmem skips ahead far better than a search for the needle's first byte
// does when that byte is a common letter.
bool contains(std::string_view text, std::string_view needle) {
  return !needle.empty() && memmem(text.data(), text.size(), needle.data(), needle.size()) != nullptr;
}

bool containsAny(std::string_view text, const std::vector<std::string>& needles) {
  return std::any_of(needles.begin(), needles.end(), [&](const std::string& n) { return contains(text, n); });
}

}  // namespace

LiteralKey RewriteMemo::keyOf(std::string_view raw, bool nested) {
  const auto& seeds = hashSeeds();
  // Four independent lanes, so the multiplications overlap; each lane mixes
  // every fourth word.
  std::array<uint64_t, 4> lane = {seeds[0] ^ raw.size(), seeds[1], seeds[0] + kMultiplierB, seeds[1] ^ kMultiplierA};
  const char* p = raw.data();
  size_t left = raw.size();
  for (; left >= 32; p += 32, left -= 32) {
    for (size_t i = 0; i < 4; ++i) {
      uint64_t word;
      std::memcpy(&word, p + 8 * i, 8);
      lane[i] = std::rotl((lane[i] ^ word) * kMultiplierA, 29) + word;
    }
  }
  for (size_t i = 0; left > 0; ++i) {
    uint64_t word = 0;
    const size_t n = std::min<size_t>(left, 8);
    std::memcpy(&word, p, n);
    lane[i] = std::rotl((lane[i] ^ word ^ n) * kMultiplierA, 29) + word;
    p += n;
    left -= n;
  }
  const uint64_t low = finalMix(lane[0] ^ std::rotl(lane[1], 17) ^ std::rotl(lane[2], 31) ^ std::rotl(lane[3], 47));
  const uint64_t high = finalMix((lane[0] + lane[2]) * kMultiplierB ^ (lane[1] + lane[3]) * kMultiplierA ^ seeds[1]);
  return LiteralKey{low, high, raw.size(), nested};
}

LiteralOutcome* RewriteMemo::touch(const LiteralKey& key) {
  auto it = outcomes_.find(key);
  if (it == outcomes_.end()) {
    if (outcomes_.size() >= kMaxEntries || bytes_ + key.length > kMaxBytes) return nullptr;
    it = outcomes_.emplace(key, LiteralOutcome{}).first;
    bytes_ += key.length;
  }
  it->second.seen = serial_;
  return &it->second;
}

RewriteMemo::Change RewriteMemo::compare(const Vault& vault, const PairList* added) {
  Change change;
  pending_ = true;
  pendingSame_ = true;
  pendingForward_.reset();
  if (forward_) {
    const auto tail = added != nullptr ? pairsAddedSince(*added, forward_->pairs(), vault) : std::nullopt;
    if (!tail || !forward_->add(vault, *tail, &change.added)) {
      // Pairs that came some other way: every outcome is worked out afresh.
      forward_->build(vault);
      change.voided = true;
    }
    change.voided = change.voided || change.added.size() > kMaxAddedPatterns;
    if (change.voided) change.added.clear();
    return change;
  }

  pendingSame_ = samePairs(pairs_, vault);
  if (pendingSame_) return change;
  std::vector<RestorePattern> patterns;
  patterns.reserve(vault.byOriginal.size());
  for (const auto& [original, pseudonym] : vault.byOriginal) {
    // A name only where it stands as a word, as the kept automaton has it.
    const bool person = vault.isPersonName(original);
    patterns.push_back({original, pseudonym, person, person});
  }
  pendingPatterns_ = expandRestorePatterns(std::move(patterns), NamePartsFor::Rewrite, pendingOrigins_);

  // An outcome stays right when its literal holds none of the new patterns,
  // so long as every old one is still there in the same order: which match
  // wins depends only on the patterns that occur, and on their order.
  size_t old = 0;
  for (const RestorePattern& pattern : pendingPatterns_) {
    if (old < patterns_.size() && samePattern(patterns_[old], pattern)) {
      ++old;
    } else if (!pattern.from.empty()) {
      change.added.push_back(pattern.from);
      // Past this many every outcome is void anyway.
      if (change.added.size() > kMaxAddedPatterns) break;
    }
  }
  change.voided = old < patterns_.size() || change.added.size() > kMaxAddedPatterns;
  if (change.voided) change.added.clear();
  if (pendingPatterns_.size() >= kKeptAutomatonPatterns) {
    // Kept as an automaton from here on: it takes the list over, and the
    // pairs are read where the vault keeps them.
    pendingForward_ = std::make_unique<PairAutomaton>(PairPatterns::Rewrite);
    pendingForward_->build(vault, std::move(pendingPatterns_), pendingOrigins_);
    std::vector<RestorePattern>().swap(pendingPatterns_);
    std::vector<PatternOrigin>().swap(pendingOrigins_);
    Pairs().swap(pendingPairs_);
  } else {
    // The room was for every word of every spaced value; phone numbers and
    // IBANs have several and no name part among them, and the list is kept.
    if (pendingPatterns_.capacity() - pendingPatterns_.size() > pendingPatterns_.size() / 8) {
      pendingPatterns_.shrink_to_fit();
    }
    pendingPairs_ = pairsOf(vault);
  }
  return change;
}

void RewriteMemo::adopt() {
  if (!pending_) return;
  pending_ = false;
  std::erase_if(outcomes_, [&](const auto& entry) {
    if (entry.second.seen == serial_) return false;
    bytes_ -= entry.first.length;
    return true;
  });
  if (pendingSame_) return;
  if (pendingForward_) {
    // From here on the automaton grows with the vault; the list goes.
    forward_ = std::move(pendingForward_);
    Pairs().swap(pairs_);
    std::vector<RestorePattern>().swap(patterns_);
    return;
  }
  pairs_ = std::move(pendingPairs_);
  patterns_ = std::move(pendingPatterns_);
}

const RestoreAutomaton& RewriteMemo::forwardFor(const std::vector<std::string_view>& texts,
                                                RestoreAutomaton& scratch) {
  if (forward_) return forward_->automaton();
  uint64_t total = 0;
  for (std::string_view text : texts) total += text.size();
  if (total * patterns_.size() > kSubsetSearchBudget) {
    scratch.build(patterns_);
    return scratch;
  }
  std::vector<RestorePattern> occurring;
  for (const RestorePattern& pattern : patterns_) {
    if (std::any_of(texts.begin(), texts.end(), [&](std::string_view t) { return contains(t, pattern.from); })) {
      occurring.push_back(pattern);
    }
  }
  scratch.build(occurring);
  return scratch;
}

OriginalsIndex RewriteMemo::originals(const Vault& vault, const PairList* added) {
  OriginalsIndex index;
  // The forward automaton holds every original; of its name parts, the
  // guard is told to take no notice.
  if (forward_ && forward_->pairs() == vault.byOriginal.size()) {
    guard_.reset();
    index.automaton = &forward_->automaton();
    index.held = &forward_->heldBytes();
    if (forward_->hasNameParts()) {
      index.isOriginal = [forward = forward_.get()](size_t pattern) { return forward->isPairPattern(pattern); };
      index.originalStarts = forward_->pairStarts();
    }
    return index;
  }
  const auto tail =
      guard_ && added != nullptr ? pairsAddedSince(*added, guard_->pairs(), vault) : std::nullopt;
  if (!tail || !guard_->add(vault, *tail)) {
    guard_ = std::make_unique<PairAutomaton>(PairPatterns::Originals);
    guard_->build(vault);
  }
  index.automaton = &guard_->automaton();
  index.held = &guard_->heldBytes();
  return index;
}

void RewriteMemo::clear() {
  outcomes_.clear();
  bytes_ = 0;
  pairs_.clear();
  patterns_.clear();
  forward_.reset();
  pending_ = false;
  pendingSame_ = false;
  pendingPairs_.clear();
  pendingPatterns_.clear();
  pendingOrigins_.clear();
  pendingForward_.reset();
  guard_.reset();
  clean_.clear();
}

AddedPatterns::AddedPatterns(const std::vector<std::string>& needles) : needles_(needles) {
  for (const std::string& needle : needles) {
    for (unsigned char c : needle) held_[c] = true;
  }
  if (needles.size() > kSearchedOneByOne) {
    // Distinct and not empty, as the search wants them.
    TextSet distinct;
    std::vector<std::string_view> views;
    for (const std::string& needle : needles) {
      if (distinct.insert(needle)) views.push_back(needle);
    }
    search_.emplace(views);
  }
}

bool AddedPatterns::in(std::string_view text) const {
  if (!search_) return containsAny(text, needles_);
  const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
  uint32_t node = NeedleSearch::kStart;
  for (size_t at = 0; at < text.size(); ++at) {
    if (node == NeedleSearch::kStart && !search_->begins(bytes[at])) continue;
    node = search_->next(node, bytes[at]);
    bool found = false;
    search_->forEachEnding(node, [&](size_t, size_t) { found = true; });
    if (found) return true;
  }
  return false;
}

bool AddedPatterns::mayHoldAny(std::string_view raw) const {
  if (needles_.empty()) return false;
  if (mayHoldEncodedRunsInLiteral(raw)) {
    const DecodedJsonString decoded = decodeJsonString(raw, false);
    if (!decoded.valid || in(decoded.text) || in(readEncodedText(decoded.text))) return true;
    return escapesMayChangeMatches(decoded.text, held_) && in(resolveJsonTextEscapes(decoded.text));
  }
  if (raw.find('\\') == std::string_view::npos) return in(raw);
  if (!escapesMayChangeMatches(raw, held_)) return in(raw);
  const DecodedJsonString decoded = decodeJsonString(raw, false);
  if (!decoded.valid || in(decoded.text)) return true;
  return escapesMayChangeMatches(decoded.text, held_) && in(resolveJsonTextEscapes(decoded.text));
}

bool mayHoldAny(std::string_view raw, const std::vector<std::string>& needles) {
  return AddedPatterns(needles).mayHoldAny(raw);
}

}  // namespace velmora
