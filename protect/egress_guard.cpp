#include "protect/egress_guard.h"

#include <algorithm>
#include <array>
#include <deque>
#include <optional>
#include <set>

#include "observe/json_string.h"
#include "observe/json_walker.h"
#include "protect/field_policy.h"
#include "protect/json_text_replace.h"
#include "protect/restore_automaton.h"

namespace velmora {
namespace {

constexpr size_t kMaxJsonDepth = 64;

// Whether the byte at `pos` is the letter of an escape (an odd run of
// backslashes stands before it).
bool startsInEscape(std::string_view text, size_t pos) {
  size_t run = 0;
  while (run < pos && text[pos - 1 - run] == '\\') ++run;
  return run % 2 == 1;
}

// Whether a run of backslashes before `letter` can change what matches. The
// literal's reader resolves pairs of them into one and an odd last one with
// the letter into an escape; a JSON text the literal holds is read the same
// way once more, and so on: "\\u00fc" is a "ü" in the inner text. Where a
// level is left with an odd run, the letter is that level's escape letter.
bool runMayMatter(size_t run, char letter, const std::array<bool, 256>& held) {
  for (bool own = true; run > 0; own = false) {
    if (run % 2 == 0) {
      run /= 2;
      continue;
    }
    if (letter == 'u') return true;
    const unsigned char byte = jsonShortEscapeByte(letter);
    // Malformed in the literal itself; deeper, a backslash that stands for itself.
    if (byte == 0) return own;
    if (held[byte]) return true;
    letter = static_cast<char>(byte);
    run /= 2;
  }
  return false;
}

// Decoding every literal that holds an escape costs a copy of nearly the whole
// body (each line break is one). It is needed only where an escape can change
// what matches: a \u escape, a short escape for a byte that some original or
// pseudonym holds, or any escape when one of them holds a backslash. In every
// other literal an original matches the raw content exactly where it matches
// the decoded text, apart from matches that begin on an escape letter.
class EscapeCheck {
 public:
  EscapeCheck(const Vault& vault, const std::array<bool, 256>* given) {
    if (given != nullptr) {
      held_ = *given;
      return;
    }
    for (const auto& [original, pseudonym] : vault.byOriginal) markBytes(held_, original, pseudonym);
    for (const auto& [pseudonym, original] : vault.byPseudonym) markBytes(held_, {}, pseudonym);
  }

  bool mustDecode(std::string_view raw) const { return escapesMayChangeMatches(raw, held_); }

 private:
  std::array<bool, 256> held_{};
};

// One place where an original sits inside a pseudonym.
struct Cover {
  std::string_view pseudonym;
  size_t offset = 0;
};

// Looks for one original in texts, disregarding its occurrences that are part
// of a pseudonym: a new original can be a piece of a pseudonym this very
// rewrite inserted, and those bytes reveal nothing.
class OriginalProbe {
 public:
  OriginalProbe(const Vault& vault, std::string_view original) : vault_(vault), original_(original) {}

  // With `escaped`, the text is a literal's raw content whose escapes cannot
  // hide the original or a pseudonym (see EscapeCheck); a match that begins on
  // the letter of an escape is then not in the text the provider reads.
  bool occursIn(std::string_view text, bool escaped = false) {
    size_t at = text.find(original_);
    if (at == std::string_view::npos) return false;
    if (!covers_) covers_ = coversOf();
    for (; at != std::string_view::npos; at = text.find(original_, at + 1)) {
      if (escaped && startsInEscape(text, at)) continue;
      if (!isCovered(text, at, escaped)) return true;
    }
    return false;
  }

 private:
  std::vector<Cover> coversOf() const {
    std::vector<Cover> covers;
    // Only the pseudonyms that hold the original: a long list of names
    // holds many originals that some pseudonym also holds, and reading
    // every pseudonym for each would cost the square of the list.
    for (const auto& [pseudonym, offset] : vault_.placesInPseudonyms(original_)) {
      // A pair that maps a value to itself hides nothing.
      if (pseudonym == original_) {
        const auto owner = vault_.byPseudonym.find(pseudonym);
        if (owner != vault_.byPseudonym.end() && owner->second == original_) continue;
      }
      covers.push_back({pseudonym, offset});
    }
    return covers;
  }

  bool isCovered(std::string_view text, size_t at, bool escaped) const {
    return std::any_of(covers_->begin(), covers_->end(), [&](const Cover& c) {
      if (at < c.offset || text.substr(at - c.offset, c.pseudonym.size()) != c.pseudonym) return false;
      return !escaped || !startsInEscape(text, at - c.offset);
    });
  }

  const Vault& vault_;
  std::string_view original_;
  std::optional<std::vector<Cover>> covers_;  // found on first need
};

// All originals in one automaton (or a given index): a single scan tells
// whether a text holds any of them at all, so only the few texts that do are
// searched original by original.
class AnyOriginal {
 public:
  AnyOriginal(const Vault& vault, const OriginalsIndex* given) {
    if (given != nullptr && given->automaton != nullptr) {
      index_ = *given;
      return;
    }
    std::vector<RestorePattern> patterns;
    patterns.reserve(vault.byOriginal.size());
    for (const auto& [original, pseudonym] : vault.byOriginal) patterns.push_back({original, original, false});
    own_.build(patterns);
    index_.automaton = &own_;
  }

  bool in(std::string_view text) const {
    if (index_.isOriginal) return index_.automaton->holdsAny(text, index_.isOriginal, index_.originalStarts);
    // In pieces, so the copy the automaton hands back stays small, and so the
    // scan stops at the first piece that completes a match.
    constexpr size_t kPiece = 4096;
    MatchState state;
    for (size_t at = 0; at < text.size() && state.replacements == 0; at += kPiece) {
      index_.automaton->replace(state, text.substr(at, kPiece));
    }
    if (state.replacements == 0) index_.automaton->finish(state);
    return state.replacements > 0;
  }

  // Adds the originals that occur in the text, overlapping ones included.
  void collect(std::string_view text, std::set<std::string_view>& found) const {
    const RestoreAutomaton& automaton = *index_.automaton;
    automaton.forEachOccurrence(text, [&](size_t, size_t, size_t pattern) {
      if (!index_.isOriginal || index_.isOriginal(pattern)) found.insert(automaton.patterns()[pattern].from);
    });
  }

 private:
  RestoreAutomaton own_;
  OriginalsIndex index_;
};

// One string value as the provider will read it.
struct GuardText {
  std::string_view text;
  bool rewritable = false;
  bool escaped = false;  // raw content with escapes left in (see EscapeCheck)
};

}  // namespace

void markBytes(std::array<bool, 256>& held, std::string_view original, std::string_view pseudonym) {
  for (const unsigned char c : original) held[c] = true;
  for (const unsigned char c : pseudonym) held[c] = true;
}

bool escapesMayChangeMatches(std::string_view raw, const std::array<bool, 256>& held) {
  for (size_t i = raw.find('\\'); i != std::string_view::npos; i = raw.find('\\', i)) {
    if (held['\\']) return true;
    size_t run = 1;
    while (i + run < raw.size() && raw[i + run] == '\\') ++run;
    if (i + run >= raw.size()) return run % 2 == 1;  // a last backslash escapes nothing
    if (runMayMatter(run, raw[i + run], held)) return true;
    i += run;
  }
  return false;
}

std::vector<std::string> findKnownOriginals(const Vault& vault, std::string_view text, size_t limit) {
  limit = std::max<size_t>(limit, 1);
  std::vector<std::string> found;
  for (const auto& [original, pseudonym] : vault.byOriginal) {
    if (original.empty()) continue;
    if (!OriginalProbe(vault, original).occursIn(text)) continue;
    found.push_back(original);
    if (found.size() >= limit) break;
  }
  return found;
}

LeakSplit splitLeaksByRewritability(const Vault& vault, Protocol protocol, std::string_view body,
                                    uint64_t knownMessages) {
  return splitLeaksByRewritability(vault, protocol, body, knownMessages, nullptr);
}

LeakSplit splitLeaksByRewritability(const Vault& vault, Protocol protocol, std::string_view body,
                                    uint64_t knownMessages, const OriginalsIndex* originals) {
  LeakSplit split;
  if (vault.byOriginal.empty()) return split;
  const AnyOriginal anyOriginal(vault, originals);
  const EscapeCheck escapes(vault, originals != nullptr ? originals->held : nullptr);
  // When no escape can hide an original, one scan of the raw body shows
  // whether the strings need to be looked at.
  if (!escapes.mustDecode(body) && !anyOriginal.in(body)) return split;

  std::vector<GuardText> texts;
  std::deque<std::string> decodedTexts;  // stable addresses for the views in `texts`
  const auto classify = [&](FieldPolicy policy, StringSpan span) {
    if (span.begin == span.end) return;
    const bool rewritable = policy != FieldPolicy::Freeze;
    const std::string_view raw = body.substr(span.begin, span.end - span.begin);
    if (!escapes.mustDecode(raw)) {
      if (anyOriginal.in(raw)) texts.push_back({raw, rewritable, raw.find('\\') != std::string_view::npos});
      return;
    }
    // An escaped original ("Jos\u00e9", "a\/b") reaches the provider all the
    // same. A literal that does not decode cleanly is searched both ways.
    DecodedJsonString decoded = decodeJsonString(raw, false);
    if (!decoded.valid && anyOriginal.in(raw)) texts.push_back({raw, rewritable, false});
    // So does one escaped in a JSON text the literal holds, which the
    // provider decodes once more.
    if (decoded.valid && escapes.mustDecode(decoded.text) && holdsJsonText(policy, decoded.text)) {
      std::string read = resolveJsonTextEscapes(decoded.text);
      if (anyOriginal.in(read)) {
        decodedTexts.push_back(std::move(read));
        texts.push_back({decodedTexts.back(), rewritable, false});
      }
    }
    if (!anyOriginal.in(decoded.text)) return;
    decodedTexts.push_back(std::move(decoded.text));
    texts.push_back({decodedTexts.back(), rewritable, false});
  };
  // Strings met before a structural fault count all the same.
  const auto classifyLeakSpan = [&](const std::vector<PathStep>& path, StringSpan span) {
    classify(fieldPolicyFor(protocol, path, knownMessages), span);
  };
  // A member name counts where it is rewritten, in a tool's own data.
  const auto classifyMemberName = [&](const std::vector<PathStep>& path, StringSpan span) {
    const FieldPolicy policy = memberNamePolicyFor(protocol, path, knownMessages);
    if (policy != FieldPolicy::Freeze) classify(policy, span);
  };
  walkJsonStrings(body, classifyLeakSpan, classifyMemberName, kMaxJsonDepth);
  if (texts.empty()) return split;

  // Only the originals that occur somewhere are looked at one by one, in
  // the map's order.
  std::set<std::string_view> occurring;
  for (const GuardText& t : texts) anyOriginal.collect(t.text, occurring);
  size_t listed = 0;
  for (const std::string_view candidate : occurring) {
    if (listed >= kEgressGuardLimit) break;
    const auto pair = vault.byOriginal.find(candidate);
    if (pair == vault.byOriginal.end() || pair->first.empty()) continue;
    const std::string& original = pair->first;
    OriginalProbe probe(vault, original);
    bool inRewritable = false;
    bool inFrozen = false;
    for (const GuardText& t : texts) {
      if (!t.rewritable && inFrozen) continue;
      if (!probe.occursIn(t.text, t.escaped)) continue;
      if (t.rewritable) {
        inRewritable = true;
        break;
      }
      inFrozen = true;
    }
    if (inRewritable) {
      split.inRewritableFields.push_back(original);
    } else if (inFrozen) {
      split.inFrozenFields.push_back(original);
    } else {
      continue;
    }
    ++listed;
  }
  return split;
}

}  // namespace velmora
