#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "detect/needle_search.h"
#include "protect/egress_guard.h"
#include "protect/literal_key.h"
#include "protect/pair_automaton.h"
#include "protect/restore_automaton.h"
#include "detect/vault.h"

namespace velmora {

// What the protector worked out for one literal. The decoding facts hold
// for good; the rewrite holds for the pairs the memo was last adopted for.
struct LiteralOutcome {
  enum class Rewrite : uint8_t {
    Unknown,       // not worked out for the memo's pairs
    Unchanged,     // no replacement
    Edited,        // `encoded` replaces the literal's content
    NestedBroken,  // the rewrite would not stay JSON: it goes out as it came
  };

  bool decodeKnown = false;
  bool valid = true;         // every escape is well formed
  bool jsonText = false;     // the decoded text is a JSON text, rewritten as its reader decodes it
  bool hashed = false;       // decodedHash and decodedLength are set
  uint64_t decodedHash = 0;  // the detection cache's key of the decoded text
  uint64_t decodedLength = 0;
  Rewrite rewrite = Rewrite::Unknown;
  uint64_t replacements = 0;
  std::string encoded;
  uint64_t seen = 0;  // the last request that held the literal
};

// What one conversation's protection keeps between requests. Clients resend
// the whole conversation each time, so nearly every literal of a request was
// rewritten before under nearly the same pairs: the memo holds each literal's
// outcome for the pairs it was computed with, and the automata over those
// pairs. Bounded; only the literals of the latest request stay. Not
// synchronised; all use is on the protection worker.
class RewriteMemo {
 public:
  static constexpr uint64_t kMaxEntries = 65'536;
  static constexpr uint64_t kMaxBytes = 8'388'608;  // raw literal bytes covered

  // More new patterns than this since the last request: every outcome is
  // worked out afresh rather than checked against each of them. A person's
  // name brings a dozen (its writings, its words and theirs).
  static constexpr size_t kMaxAddedPatterns = 64;
  // Beyond this many text bytes times patterns, searching the texts for each
  // pattern costs more than building the automaton over all of them.
  static constexpr uint64_t kSubsetSearchBudget = 1'048'576;

  static LiteralKey keyOf(std::string_view raw, bool nested);

  // Starts a request: literals touched from now on count as its own.
  void beginRequest() { ++serial_; }

  // The literal's outcome, created unknown when new and marked as held by
  // this request; null when the memo is full. Stays valid until adopt drops
  // it, clear, or the memo's end.
  LiteralOutcome* touch(const LiteralKey& key);

  // How the patterns over the vault's pairs differ from those the outcomes
  // hold for: every outcome is void, or it stays unless one of `added` (the
  // `from` of each new pattern) occurs in its literal.
  struct Change {
    bool voided = false;
    std::vector<std::string> added;
  };
  // Works out the patterns over the vault's pairs, to be adopted next.
  // `added` lists the pairs added to the vault (see Protector::addedPairs);
  // while it accounts for every pair new since the last request, the kept
  // automaton grows by them instead of being built again. May be null.
  Change compare(const Vault& vault, const PairList* added = nullptr);
  // Takes on the patterns of the last compare; drops every outcome that this
  // request did not touch (it cannot be checked against them).
  void adopt();

  // An automaton that rewrites these texts exactly as one over all adopted
  // patterns does: the kept one when there are enough patterns to keep one,
  // else one built into `scratch` over the patterns that occur in them (which
  // match wins depends on nothing else) or over all of them.
  const RestoreAutomaton& forwardFor(const std::vector<std::string_view>& texts, RestoreAutomaton& scratch);

  // What finds the vault's originals for the egress guard: the kept forward
  // automaton (counting its pairs' own patterns alone), else one over the
  // originals that grows with the vault as the forward one does. Valid until
  // the next call on the memo.
  OriginalsIndex originals(const Vault& vault, const PairList* added = nullptr);

  // The literals the egress guard found clean.
  CleanLiterals& cleanLiterals() { return clean_; }

  void clear();

  uint64_t size() const { return static_cast<uint64_t>(outcomes_.size()); }
  uint64_t bytes() const { return bytes_; }

 private:
  using Pairs = std::vector<std::pair<std::string, std::string>>;

  std::unordered_map<LiteralKey, LiteralOutcome, LiteralKeyHash> outcomes_;
  uint64_t bytes_ = 0;
  uint64_t serial_ = 0;

  // The adopted patterns: while they are few, the pairs and the list
  // expanded from them; from kKeptAutomatonPatterns on, an automaton that
  // grows with the vault instead.
  Pairs pairs_;
  std::vector<RestorePattern> patterns_;
  std::unique_ptr<PairAutomaton> forward_;

  bool pending_ = false;      // compare ran; adopt takes what it found
  bool pendingSame_ = false;  // nothing for adopt to take
  Pairs pendingPairs_;
  std::vector<RestorePattern> pendingPatterns_;
  std::vector<PatternOrigin> pendingOrigins_;
  std::unique_ptr<PairAutomaton> pendingForward_;  // what adopt keeps, once the list is long enough

  std::unique_ptr<PairAutomaton> guard_;  // the originals, while forward_ is not at hand
  CleanLiterals clean_;
};

// The `from` of patterns new to the memo, asked of one literal after the
// other whether it may hold one. Holds a reference to the list.
class AddedPatterns {
 public:
  explicit AddedPatterns(const std::vector<std::string>& needles);
  // Whether any may occur in the text that the raw literal content stands
  // for, or in a JSON text it holds: exact when the literal has no escape
  // that can change a match, otherwise the literal is decoded (one that does
  // not decode counts as a match).
  bool mayHoldAny(std::string_view raw) const;

 private:
  // Up to this many are searched for one by one, which skips ahead far
  // better; more, all at once.
  static constexpr size_t kSearchedOneByOne = 8;
  bool in(std::string_view text) const;

  const std::vector<std::string>& needles_;
  std::array<bool, 256> held_{};
  std::optional<NeedleSearch> search_;
};

// AddedPatterns(needles).mayHoldAny(raw), for a single literal.
bool mayHoldAny(std::string_view raw, const std::vector<std::string>& needles);

}  // namespace velmora
