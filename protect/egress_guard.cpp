#include "protect/egress_guard.h"

#include <algorithm>
#include <array>
#include <deque>
#include <map>
#include <optional>
#include <set>
#include <vector>

#include "detect/utf8_validity.h"
#include "detect/visible_text.h"
#include "observe/json_string.h"
#include "observe/json_walker.h"
#include "protect/encoded_runs.h"
#include "protect/field_policy.h"
#include "protect/json_text_replace.h"
#include "protect/known_numbers.h"
#include "protect/name_edges.h"
#include "protect/number_writings.h"
#include "protect/read_only_fields.h"
#include "protect/restore_automaton.h"
#include "protect/rewrite_memo.h"
#include "protect/text_source_data.h"

namespace velmora {
namespace {

constexpr size_t kMaxJsonDepth = 64;
// Readings of a text's encoded runs at most: JSON quoted in a log line,
// then quoted once more, is still read.
constexpr int kEncodedRounds = 4;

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
    for (size_t at = text.find(original_); at != std::string_view::npos; at = text.find(original_, at + 1)) {
      if (!coveredAt(text, at, escaped)) return true;
    }
    return false;
  }

  // Whether the occurrence at `at` is none the provider reads, or part of a
  // pseudonym that stands there.
  bool coveredAt(std::string_view text, size_t at, bool escaped) {
    if (escaped && startsInEscape(text, at)) return true;
    if (!shapes_) shapes_ = shapesOf();
    return std::any_of(shapes_->begin(), shapes_->end(), [&](const Shape& s) {
      if (at < s.offset || text.size() - (at - s.offset) < s.size) return false;
      const std::string_view around = text.substr(at - s.offset, s.size);
      if (!isCover(around)) return false;
      return !escaped || !startsInEscape(text, at - s.offset);
    });
  }

 private:
  // Where the original sits in some pseudonym: its offset there and the
  // pseudonym's length. A common word sits in thousands of pseudonyms of a
  // long list of names, but in few such shapes: an occurrence asks the map
  // about the text around it in each shape, not about every pseudonym.
  struct Shape {
    size_t offset = 0;
    size_t size = 0;
    bool operator==(const Shape&) const = default;
  };

  std::vector<Shape> shapesOf() const {
    std::vector<Shape> shapes;
    // Only the pseudonyms that hold the original: reading every pseudonym
    // for each would cost the square of a long list.
    for (const auto& [pseudonym, offset] : vault_.placesInPseudonyms(original_)) {
      const Shape shape{offset, pseudonym.size()};
      if (std::find(shapes.begin(), shapes.end(), shape) == shapes.end()) shapes.push_back(shape);
    }
    return shapes;
  }

  bool isCover(std::string_view text) const {
    const auto owner = vault_.byPseudonym.find(text);
    if (owner == vault_.byPseudonym.end()) return false;
    // A pair that maps a value to itself hides nothing.
    return !(text == original_ && owner->second == original_);
  }

  const Vault& vault_;
  std::string_view original_;
  std::optional<std::vector<Shape>> shapes_;  // found on first need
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

  // Calls visit(start, original) on each occurrence of an original in the
  // text, overlapping ones included.
  template <typename Visit>
  void forEachIn(std::string_view text, Visit&& visit) const {
    const RestoreAutomaton& automaton = *index_.automaton;
    automaton.forEachOccurrence(text, [&](size_t start, size_t, size_t pattern) {
      if (!index_.isOriginal || index_.isOriginal(pattern)) visit(start, automaton.patterns()[pattern].from);
    });
  }

 private:
  RestoreAutomaton own_;
  OriginalsIndex index_;
};

// Where an original is found, the weightiest last.
enum class LeakPlace : uint8_t {
  Frozen,      // nothing is rewritten there: a warning
  Fetched,     // a URL the provider fetches: a refusal
  Rewritable,  // the rewrite should have replaced it: a refusal
};

// One string value as the provider will read it.
struct GuardText {
  std::string_view text;
  LeakPlace place = LeakPlace::Frozen;
  bool escaped = false;  // raw content with escapes left in (see EscapeCheck)
  // For the plain reading of a text with layout characters, the reading
  // and the text it reads.
  const VisibleText* visible = nullptr;
  std::string_view written = {};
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

std::vector<std::string> originalsInRawText(const Vault& vault, std::string_view text, size_t limit) {
  limit = std::max<size_t>(limit, 1);
  std::vector<std::string> found;
  if (vault.byOriginal.empty()) return found;
  const AnyOriginal anyOriginal(vault, nullptr);
  std::string spelled;
  std::vector<std::string_view> readings{text};
  // Bytes that are no UTF-8 text (a file's) are searched as they are.
  if (mayHoldEncodedRuns(text, false) && isValidUtf8(text)) {
    spelled = readEncodedText(text, kEncodedRounds);
    readings.push_back(spelled);
  }
  // Ordered, so the first `limit` listed are the smallest.
  std::set<std::string_view> occurring;
  std::map<std::string_view, OriginalProbe> probes;
  for (const std::string_view reading : readings) {
    if (!anyOriginal.in(reading)) continue;
    anyOriginal.forEachIn(reading, [&](size_t start, std::string_view original) {
      if (occurring.contains(original)) return;
      if (vault.isPersonName(original) && !standsAsName(reading, start, start + original.size())) return;
      OriginalProbe& probe = probes.try_emplace(original, vault, original).first->second;
      if (!probe.coveredAt(reading, start, false)) occurring.insert(original);
    });
  }
  for (const std::string_view original : occurring) {
    if (found.size() >= limit) break;
    found.emplace_back(original);
  }
  return found;
}

LeakSplit splitLeaksByRewritability(const Vault& vault, Protocol protocol, std::string_view body,
                                    uint64_t knownMessages) {
  return splitLeaksByRewritability(vault, protocol, body, knownMessages, nullptr);
}

LeakSplit splitLeaksByRewritability(const Vault& vault, Protocol protocol, std::string_view body,
                                    uint64_t knownMessages, const OriginalsIndex* originals,
                                    const std::vector<StringSpan>* sentBefore, CleanLiterals* clean) {
  LeakSplit split;
  if (vault.byOriginal.empty()) return split;
  const AnyOriginal anyOriginal(vault, originals);
  // A number the vault holds counts in every writing of it.
  const KnownNumbers knownNumbers(vault);
  const auto holdsKnown = [&](std::string_view text) { return anyOriginal.in(text) || knownNumbers.in(text); };
  const EscapeCheck escapes(vault, originals != nullptr ? originals->held : nullptr);
  // When no escape can hide an original, one scan of the raw body shows
  // whether the strings need to be looked at.
  const bool layout = holdsLayoutCharacter(body);
  if (!escapes.mustDecode(body) && !layout && !holdsKnown(body) && !mayHoldEncodedRuns(body, false)) return split;

  std::vector<GuardText> texts;
  std::deque<std::string> decodedTexts;  // stable addresses for the views in `texts`
  std::deque<VisibleText> readings;
  // A no-break space or a soft hyphen inside an original hides it from a
  // search of the bytes, not from the provider's reader.
  const auto addPlainReading = [&](std::string_view text, LeakPlace place) {
    if (!holdsLayoutCharacter(text)) return;
    const VisibleText& visible = readings.emplace_back(text);
    if (holdsKnown(visible.text())) texts.push_back({visible.text(), place, false, &visible, text});
  };
  // A literal whose escapes or encoded runs may hide an original, read as
  // the provider reads it.
  const auto readDecoded = [&](FieldPolicy policy, std::string_view raw, LeakPlace place) {
    // An escaped original ("Jos\u00e9", "a\/b") reaches the provider all the
    // same. A literal that does not decode cleanly is searched both ways.
    DecodedJsonString decoded = decodeJsonString(raw, false);
    if (!decoded.valid && holdsKnown(raw)) texts.push_back({raw, place, false});
    // So does one escaped in a JSON text the literal holds, which the
    // provider decodes once more.
    const auto look = [&](std::string read) {
      if (!holdsKnown(read)) return;
      decodedTexts.push_back(std::move(read));
      texts.push_back({decodedTexts.back(), place, false});
    };
    // A JSON text's own escapes are read as such; what its strings hold
    // encoded is read on top of that.
    bool jsonText = false;
    if (decoded.valid && escapes.mustDecode(decoded.text) && holdsJsonText(policy, decoded.text)) {
      jsonText = true;
      std::string read = resolveJsonTextEscapes(decoded.text);
      if (mayHoldEncodedRuns(read)) look(readEncodedText(read, kEncodedRounds));
      look(std::move(read));
    }
    if (decoded.valid && !jsonText && mayHoldEncodedRuns(decoded.text)) {
      look(readEncodedText(decoded.text, kEncodedRounds));
    }
    const bool holds = holdsKnown(decoded.text);
    const bool plainToo = decoded.valid && holdsLayoutCharacter(decoded.text);
    if (!holds && !plainToo) return;
    decodedTexts.push_back(std::move(decoded.text));
    if (holds) texts.push_back({decodedTexts.back(), place, false});
    if (plainToo) addPlainReading(decodedTexts.back(), place);
  };
  const auto sent = [&](StringSpan span) {
    if (sentBefore == nullptr) return false;
    const auto at = std::lower_bound(sentBefore->begin(), sentBefore->end(), span.begin,
                                     [](const StringSpan& s, uint64_t begin) { return s.begin < begin; });
    return at != sentBefore->end() && at->begin == span.begin;
  };
  const auto classify = [&](FieldPolicy policy, StringSpan span, bool fetched = false) {
    if (span.begin == span.end) return;
    const LeakPlace place = policy != FieldPolicy::Freeze && !sent(span) ? LeakPlace::Rewritable
                            : fetched                                    ? LeakPlace::Fetched
                                                                         : LeakPlace::Frozen;
    const std::string_view raw = body.substr(span.begin, span.end - span.begin);
    // An original in an encoded run of the text ("J\u00fcrgen" in a file
    // read, "J%C3%BCrgen" in a URL) is read there all the same. A \u
    // escape of the text is an escaped backslash of the literal, which
    // has it decoded anyway.
    const bool coded = mayHoldEncodedRuns(raw, false);
    if (!coded && !escapes.mustDecode(raw)) {
      if (holdsKnown(raw)) texts.push_back({raw, place, raw.find('\\') != std::string_view::npos});
      if (layout) addPlainReading(raw, place);
      return;
    }
    // Read in every way below, a literal holds the same as it did while no
    // pair has come since.
    const size_t pairs = vault.byOriginal.size();
    LiteralKey key;
    if (clean != nullptr) {
      key = RewriteMemo::keyOf(raw, policy == FieldPolicy::NestedJson);
      if (clean->has(key, pairs)) return;
    }
    const size_t textsBefore = texts.size();
    readDecoded(policy, raw, place);
    if (clean != nullptr && texts.size() == textsBefore) clean->add(key, pairs);
  };
  // Strings met before a structural fault count all the same.
  TextSourceData sourceData(protocol);
  const auto classifyLeakSpan = [&](const std::vector<PathStep>& path, StringSpan span) {
    const FieldPolicy policy = fieldPolicyFor(protocol, path, knownMessages);
    const std::string_view raw = body.substr(span.begin, span.end - span.begin);
    if (policy == FieldPolicy::Freeze && sourceData.hold(path, span, raw)) return;
    // A URL of a message sent before went out as it is already.
    const std::optional<uint64_t> message = messageIndexOf(path);
    const bool fetched = policy == FieldPolicy::Freeze && isFetchedUrl(protocol, path, raw) &&
                         (!message || *message >= knownMessages);
    classify(policy, span, fetched);
  };
  // A member name counts where it is rewritten, in a tool's own data.
  const auto classifyMemberName = [&](const std::vector<PathStep>& path, StringSpan span) {
    const FieldPolicy policy = memberNamePolicyFor(protocol, path, knownMessages);
    if (policy != FieldPolicy::Freeze) classify(policy, span);
  };
  // A number is replaced only as a whole: only a whole original counts.
  std::vector<std::pair<std::string_view, LeakPlace>> numbers;
  const auto classifyNumber = [&](const std::vector<PathStep>& path, StringSpan span) {
    if (numberPolicyFor(protocol, path, knownMessages) == FieldPolicy::Freeze) return;
    const auto pair = vault.byOriginal.find(body.substr(span.begin, span.end - span.begin));
    if (pair == vault.byOriginal.end() || pair->first.empty()) return;
    numbers.emplace_back(pair->first, sent(span) ? LeakPlace::Frozen : LeakPlace::Rewritable);
  };
  walkJsonStrings(body, classifyLeakSpan, classifyMemberName, classifyNumber, kMaxJsonDepth);
  sourceData.release(knownMessages,
                     [&](FieldPolicy policy, const std::vector<PathStep>&, StringSpan span) { classify(policy, span); });
  if (texts.empty() && numbers.empty()) return split;

  // Every occurrence of every original comes from one scan of each text;
  // an original is then listed, in the map's order, by whether one of its
  // occurrences outside a pseudonym is in a rewritable field or only in
  // frozen ones.
  struct Found {
    std::optional<OriginalProbe> probe;
    std::optional<LeakPlace> place;  // the weightiest met
  };
  std::map<std::string_view, Found> occurring;
  for (const auto& [original, place] : numbers) {
    Found& found = occurring[original];
    if (!found.place || *found.place < place) found.place = place;
  }
  for (const GuardText& t : texts) {
    // A number in another writing than the vault's: the writing is what
    // stands in the text, and a pseudonym may hold it as well.
    for (const KnownNumbers::Occurrence& number : knownNumbers.find(t.text)) {
      const std::string_view writing = t.text.substr(number.start, number.end - number.start);
      if (writing == number.original) continue;
      Found& found = occurring[number.original];
      if (found.place && *found.place >= t.place) continue;
      if (t.visible != nullptr) {
        const size_t from = t.visible->originalStart(number.start);
        const size_t to = std::max(from, t.visible->originalEnd(number.end));
        if (t.written.substr(from, to - from) == writing) continue;
      } else if (OriginalProbe(vault, writing).coveredAt(t.text, number.start, t.escaped)) {
        continue;
      }
      found.place = t.place;
    }
    anyOriginal.forEachIn(t.text, [&](size_t start, std::string_view original) {
      // A person's name inside a longer word ("Anna" in "Annahme") is no
      // name, nor a given name that is also a word where it is the word
      // ("Mark the rows"), and the rewrite leaves both there.
      if (vault.isPersonName(original) && (!standsAsName(t.text, start, start + original.size()) ||
                                           ordinaryWordAtSentenceStart(t.text, start, original, 0))) {
        return;
      }
      Found& found = occurring[original];
      if (found.place && *found.place >= t.place) return;
      if (t.visible != nullptr) {
        // Only a writing that differs from the original's own counts here;
        // the original as it is was looked for in the text itself.
        const size_t from = t.visible->originalStart(start);
        const size_t to = std::max(from, t.visible->originalEnd(start + original.size()));
        if (t.written.substr(from, to - from) == original) return;
      } else {
        if (!found.probe) found.probe.emplace(vault, original);
        if (found.probe->coveredAt(t.text, start, t.escaped)) return;
      }
      found.place = t.place;
    });
  }
  size_t listed = 0;
  for (const auto& [candidate, found] : occurring) {
    if (listed >= kEgressGuardLimit) break;
    if (!found.place) continue;
    const auto pair = vault.byOriginal.find(candidate);
    if (pair == vault.byOriginal.end() || pair->first.empty()) continue;
    switch (*found.place) {
      case LeakPlace::Rewritable:
        split.inRewritableFields.push_back(pair->first);
        break;
      case LeakPlace::Fetched:
        split.inFetchedUrls.push_back(pair->first);
        break;
      case LeakPlace::Frozen:
        split.inFrozenFields.push_back(pair->first);
        break;
    }
    ++listed;
  }
  return split;
}

}  // namespace velmora
