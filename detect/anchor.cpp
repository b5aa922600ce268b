#include "detect/anchor.h"

#include <string.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <unordered_map>
#include <utility>

#include "detect/cancel_state.h"
#include "detect/code_point_spans.h"
#include "detect/fresh_pages.h"
#include "detect/held_originals.h"
#include "detect/needle_search.h"
#include "detect/surrogate.h"
#include "detect/text_occurrences.h"
#include "detect/text_set.h"

namespace velmora {
namespace {

bool isAsciiAlnum(unsigned char c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

bool holdsText(std::string_view text, const DetectedEntity& e) {
  return e.end <= text.size() && e.start <= e.end &&
         text.substr(e.start, e.end - e.start) == e.text;
}

// glibc's memmem is much faster than string_view::find when the needle's
// first byte is common in the text.
size_t findBytes(std::string_view text, std::string_view needle, size_t from) {
  if (from > text.size()) return std::string_view::npos;
  const void* hit = memmem(text.data() + from, text.size() - from, needle.data(), needle.size());
  return hit ? static_cast<size_t>(static_cast<const char*>(hit) - text.data())
             : std::string_view::npos;
}

// Long scans look for cancellation this often, so a deadline or a shutdown
// is honoured well within a tenth of a second.
constexpr size_t kCancelCheckInterval = 4096;

// Every occurrence of each needle (two bytes or more, all distinct), in text
// order, each list as repeated searches from the end of the previous
// occurrence would give it. One pass over the text serves all needles, where
// a search per needle would read a long text once for each; the pass costs
// the same however many needles share their first bytes.
std::vector<std::vector<size_t>> occurrencesOfAll(std::string_view text, const std::vector<std::string_view>& needles) {
  std::vector<std::vector<size_t>> found(needles.size());
  const NeedleSearch search(needles);
  std::vector<size_t> resumeAt(needles.size(), 0);
  const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
  uint32_t node = NeedleSearch::kStart;
  for (size_t p = 0; p < text.size(); ++p) {
    if (p % (kCancelCheckInterval * 16) == 0) throwIfCancelled();
    if (node == NeedleSearch::kStart && !search.begins(bytes[p])) continue;
    node = search.next(node, bytes[p]);
    search.forEachEnding(node, [&](size_t k, size_t length) {
      const size_t start = p + 1 - length;
      if (start < resumeAt[k]) return;
      found[k].push_back(start);
      resumeAt[k] = p + 1;
    });
  }
  return found;
}

// Below these a search per needle is as quick as the one pass.
constexpr size_t kOnePassTextBytes = 64 * 1024;
constexpr size_t kOnePassNeedles = 8;

bool spanOrder(size_t aStart, size_t aEnd, size_t aInsertion, size_t bStart, size_t bEnd,
               size_t bInsertion) {
  if (aStart != bStart) return aStart < bStart;
  if (aEnd != bEnd) return aEnd > bEnd;
  return aInsertion < bInsertion;
}

// One kept placement: which candidate, and where. A joined one spans finds
// that overlapped, and its candidate is the longest of them.
struct Placed {
  size_t candidate;
  size_t start;
  size_t end;
  bool joined = false;
};

// Sorts placements in insertion order by start, the longer span first on
// equal starts, then by insertion. A long text's thousands of finds go
// through a stable radix sort of (start, complement of length), where both
// fit 32 bits.
void sortPlacements(std::vector<Placed>& working, size_t textSize) {
  const size_t n = working.size();
  // Finds that came in text order, one place each, are in order already;
  // the order is total, so there is nothing to sort.
  const auto before = [](const Placed& a, const Placed& b) {
    return spanOrder(a.start, a.end, a.candidate, b.start, b.end, b.candidate);
  };
  if (std::is_sorted(working.begin(), working.end(), before)) return;
  if (n < 256 || textSize > UINT32_MAX) {
    // Placements enter candidate by candidate, each candidate's in text
    // order and never two at one start, so on equal spans the candidate's
    // index orders them as their insertion would.
    std::sort(working.begin(), working.end(), before);
    return;
  }
  const auto keyOf = [](const Placed& e) {
    return static_cast<uint64_t>(e.start) << 32 | (UINT32_MAX - static_cast<uint64_t>(e.end - e.start));
  };
  std::vector<std::array<uint32_t, 256>> counts(8);
  for (const Placed& e : working) {
    const uint64_t key = keyOf(e);
    for (size_t digit = 0; digit < 8; ++digit) ++counts[digit][key >> (8 * digit) & 0xFF];
  }
  std::vector<Placed> sorted(n);
  for (size_t digit = 0; digit < 8; ++digit) {
    std::array<uint32_t, 256>& count = counts[digit];
    // A byte that every key shares leaves the order as it is.
    if (std::find(count.begin(), count.end(), static_cast<uint32_t>(n)) != count.end()) continue;
    uint32_t offset = 0;
    for (uint32_t& c : count) {
      const uint32_t here = c;
      c = offset;
      offset += here;
    }
    for (const Placed& e : working) sorted[count[keyOf(e) >> (8 * digit) & 0xFF]++] = e;
    working.swap(sorted);
  }
}

// Places every candidate and joins the overlaps: the kept placements in
// order of start. notInPlace counts the candidates whose own span did not
// hold their text.
std::vector<Placed> resolvePlacements(std::string_view text, const std::vector<DetectedEntity>& candidates,
                                      size_t& notInPlace, const TextOccurrences* occurrences) {
  // In a long text with many values to place, the names among them are
  // looked up in an index of where names can begin (far cheaper than an
  // automaton of thousands of needles), and every other value of two bytes
  // or more is found in one pass over the text.
  std::unordered_map<std::string_view, size_t> onePass;
  std::vector<std::string_view> needles;
  TextOccurrences ownIndex;
  if (text.size() >= kOnePassTextBytes) {
    if (occurrences == nullptr && candidates.size() >= kOnePassNeedles) {
      ownIndex.index(text);
      occurrences = &ownIndex;
    }
    for (const DetectedEntity& candidate : candidates) {
      if (candidate.positional || candidate.text.size() < 2) continue;
      if (occurrences != nullptr && occurrences->answersQuickly(candidate.text)) continue;
      if (onePass.emplace(candidate.text, needles.size()).second) needles.push_back(candidate.text);
    }
    if (needles.size() < kOnePassNeedles) {
      onePass.clear();
      needles.clear();
    }
  }
  const std::vector<std::vector<size_t>> batch =
      needles.empty() ? std::vector<std::vector<size_t>>() : occurrencesOfAll(text, needles);

  // A placement's insertion number is its index here.
  std::vector<Placed> working;
  size_t expected = candidates.size();
  for (const std::vector<size_t>& list : batch) expected += list.size();
  working.reserve(expected);
  faultInReserved(working);
  // A non-positional candidate whose text an earlier one was already placed
  // by lands on the very same spans and loses every tie there, so it is not
  // placed again: a value found a thousand times costs one scan, not a
  // thousand.
  TextSet placedTexts;
  std::vector<size_t> indexed;
  notInPlace = 0;
  size_t steps = 0;
  for (size_t c = 0; c < candidates.size(); ++c) {
    const DetectedEntity& candidate = candidates[c];
    if (candidate.text.empty()) continue;
    const bool inPlace = holdsText(text, candidate);
    if (!inPlace) ++notInPlace;
    if (candidate.positional) {
      if (inPlace) working.push_back({c, candidate.start, candidate.end});
      continue;
    }
    if (!placedTexts.insert(candidate.text)) continue;
    const std::string_view needle = candidate.text;
    // Only a value that begins and ends with a letter or digit has to stand
    // as a whole word; "+49" is meant inside longer numbers too.
    const bool wordTest = isAsciiAlnum(static_cast<unsigned char>(needle.front())) &&
                          isAsciiAlnum(static_cast<unsigned char>(needle.back()));
    const auto placeAt = [&](size_t p) {
      if (++steps % kCancelCheckInterval == 0) throwIfCancelled();
      if (wordTest) {
        const size_t after = p + needle.size();
        if (p > 0 && isAsciiAlnum(static_cast<unsigned char>(text[p - 1]))) return;
        if (after < text.size() && isAsciiAlnum(static_cast<unsigned char>(text[after]))) return;
      }
      working.push_back({c, p, p + needle.size()});
    };
    if (const auto it = onePass.find(needle); it != onePass.end()) {
      for (const size_t p : batch[it->second]) placeAt(p);
      continue;
    }
    if (occurrences != nullptr && occurrences->bucketed(needle)) {
      indexed.clear();
      occurrences->findAll(needle, indexed);
      for (const size_t p : indexed) placeAt(p);
      continue;
    }
    for (size_t p = findBytes(text, needle, 0); p != std::string_view::npos;
         p = findBytes(text, needle, p + needle.size())) {
      placeAt(p);
    }
  }

  sortPlacements(working, text.size());
  throwIfCancelled();

  // The kept placements are moved down in place. A find that begins inside
  // a kept one and reaches past it is joined to it: dropped, it would leave
  // its own tail in clear, and cut short, the kept one would leave its head.
  size_t kept = 0;
  size_t keptEnd = 0;
  for (const Placed& e : working) {
    if (kept > 0 && e.start < keptEnd) {
      if (e.end <= keptEnd) continue;
      Placed& group = working[kept - 1];
      if (e.end - e.start > candidates[group.candidate].text.size()) group.candidate = e.candidate;
      group.end = keptEnd = e.end;
      group.joined = true;
      continue;
    }
    keptEnd = e.end;
    working[kept++] = e;
  }
  working.resize(kept);
  return working;
}

// The replacements that differ from the kept candidates' own proposals, by
// placement: a joined span's own, and any that would carry a find's text out
// in clear (a service's replacement may quote the text it was given).
std::vector<std::pair<size_t, std::string>> changedReplacements(const SurrogateSecret& secret, std::string_view text,
                                                                const std::vector<DetectedEntity>& candidates,
                                                                const std::vector<Placed>& placements) {
  std::vector<std::pair<size_t, std::string>> changed;
  if (placements.empty()) return changed;
  HeldOriginals originals;
  for (const DetectedEntity& candidate : candidates) originals.add(candidate.text);
  // Per candidate: 0 not yet asked, 1 its proposal holds no find's text, 2
  // it does and `fresh` has its replacement.
  std::vector<uint8_t> verdict(candidates.size(), 0);
  std::unordered_map<size_t, std::string> fresh;
  for (size_t i = 0; i < placements.size(); ++i) {
    if (i % kCancelCheckInterval == 0) throwIfCancelled();
    const Placed& at = placements[i];
    const DetectedEntity& candidate = candidates[at.candidate];
    if (at.joined) {
      const std::string_view value = text.substr(at.start, at.end - at.start);
      changed.emplace_back(i, replacementHoldingNone(secret, makeSurrogate(secret, candidate.type, value),
                                                     candidate.type, value, originals));
      continue;
    }
    uint8_t& known = verdict[at.candidate];
    if (known == 0) {
      known = originals.heldIn(candidate.surrogate) ? 2 : 1;
      if (known == 2) {
        fresh[at.candidate] =
            replacementHoldingNone(secret, candidate.surrogate, candidate.type, candidate.text, originals);
      }
    }
    if (known == 2) changed.emplace_back(i, fresh[at.candidate]);
  }
  return changed;
}

// Sets a kept entity where its placement says; `changes` is walked along
// with the placements.
void settle(DetectedEntity& placed, std::string_view text, const Placed& at, size_t index,
            const std::vector<std::pair<size_t, std::string>>& changes, size_t& nextChange) {
  placed.start = at.start;
  placed.end = at.end;
  if (at.joined) {
    // Meant only here: anchored again, the joined text could fail the word
    // test where it begins or ends inside a word.
    placed.text.assign(text.substr(at.start, at.end - at.start));
    placed.positional = true;
  }
  if (nextChange < changes.size() && changes[nextChange].first == index) {
    placed.surrogate = changes[nextChange++].second;
  }
}

// Places one kept entity at the end of `out`.
template <typename Entity>
void place(std::vector<DetectedEntity>& out, std::string_view text, Entity&& entity, const Placed& at, size_t index,
           const std::vector<std::pair<size_t, std::string>>& changes, size_t& nextChange) {
  settle(out.emplace_back(std::forward<Entity>(entity)), text, at, index, changes, nextChange);
}

}  // namespace

std::vector<DetectedEntity> anchorAndResolve(const SurrogateSecret& secret, std::string_view text,
                                             const std::vector<DetectedEntity>& candidates,
                                             size_t* unanchored, const TextOccurrences* occurrences) {
  size_t notInPlace = 0;
  const std::vector<Placed> placements = resolvePlacements(text, candidates, notInPlace, occurrences);
  const auto changes = changedReplacements(secret, text, candidates, placements);
  std::vector<DetectedEntity> kept;
  kept.reserve(placements.size());
  faultInReserved(kept);
  size_t nextChange = 0;
  for (size_t i = 0; i < placements.size(); ++i) {
    place(kept, text, candidates[placements[i].candidate], placements[i], i, changes, nextChange);
  }
  if (unanchored != nullptr) *unanchored = notInPlace;
  return kept;
}

std::vector<DetectedEntity> anchorAndResolve(const SurrogateSecret& secret, std::string_view text,
                                             std::vector<DetectedEntity>&& candidates,
                                             size_t* unanchored, const TextOccurrences* occurrences) {
  size_t notInPlace = 0;
  std::vector<Placed> placements = resolvePlacements(text, candidates, notInPlace, occurrences);
  const auto changes = changedReplacements(secret, text, candidates, placements);
  size_t nextChange = 0;
  // Candidates kept once each and in their own order (a detector's finds
  // in text order, each value at one place) move down in place: no second
  // list of a long text's finds is written.
  bool inOrder = true;
  for (size_t i = 1; i < placements.size() && inOrder; ++i) {
    inOrder = placements[i - 1].candidate < placements[i].candidate;
  }
  if (inOrder) {
    for (size_t i = 0; i < placements.size(); ++i) {
      if (placements[i].candidate != i) candidates[i] = std::move(candidates[placements[i].candidate]);
      settle(candidates[i], text, placements[i], i, changes, nextChange);
    }
    candidates.resize(placements.size());
    // A list mostly dropped is not held at the size of its candidates.
    if (candidates.capacity() > 2 * candidates.size()) candidates.shrink_to_fit();
    if (unanchored != nullptr) *unanchored = notInPlace;
    return std::move(candidates);
  }
  // Only the candidates that were kept somewhere stay; the others are freed
  // before the result is built. The last placement of each takes it over.
  std::vector<size_t> lastUse(candidates.size(), SIZE_MAX);
  for (size_t i = 0; i < placements.size(); ++i) lastUse[placements[i].candidate] = i;
  std::vector<size_t> newIndex(candidates.size(), SIZE_MAX);
  std::vector<DetectedEntity> used;
  used.reserve(static_cast<size_t>(
      std::count_if(lastUse.begin(), lastUse.end(), [](size_t last) { return last != SIZE_MAX; })));
  faultInReserved(used);
  for (size_t c = 0; c < candidates.size(); ++c) {
    if (lastUse[c] == SIZE_MAX) continue;
    newIndex[c] = used.size();
    used.push_back(std::move(candidates[c]));
  }
  std::vector<DetectedEntity>().swap(candidates);
  std::vector<DetectedEntity> kept;
  kept.reserve(placements.size());
  faultInReserved(kept);
  for (size_t i = 0; i < placements.size(); ++i) {
    const size_t c = placements[i].candidate;
    DetectedEntity& source = used[newIndex[c]];
    if (lastUse[c] == i) {
      place(kept, text, std::move(source), placements[i], i, changes, nextChange);
    } else {
      place(kept, text, source, placements[i], i, changes, nextChange);
    }
  }
  if (unanchored != nullptr) *unanchored = notInPlace;
  return kept;
}

namespace {

// Whether anchoring a list that anchorAndResolve returned for this text
// would give it back as it is. The first pass checks what such a list
// holds anyway: texts in place, spans in order and apart.
bool keptAsTheyAre(std::string_view text, const std::vector<DetectedEntity>& resolved) {
  TextSet positionalTexts;
  size_t end = 0;
  for (size_t i = 0; i < resolved.size(); ++i) {
    if (i % kCancelCheckInterval == 0) throwIfCancelled();
    const DetectedEntity& e = resolved[i];
    if (e.text.empty() || e.start < end || !holdsText(text, e)) return false;
    end = e.end;
    if (e.positional) positionalTexts.insert(e.text);
  }
  if (positionalTexts.empty()) return true;
  // A value kept at one span would go to an earlier find of the same text
  // that means it everywhere: placed at that span too, the earlier one
  // wins the tie.
  TextSet meantEverywhere;
  for (const DetectedEntity& e : resolved) {
    if (!e.positional) {
      if (positionalTexts.contains(e.text)) meantEverywhere.insert(e.text);
    } else if (meantEverywhere.contains(e.text)) {
      return false;
    }
  }
  // No replacement holds a joined span's text: it would hold the text of
  // the find the span began with, and was swapped for that.
  return true;
}

}  // namespace

std::vector<DetectedEntity> anchorAndResolveAgain(const SurrogateSecret& secret, std::string_view text,
                                                  std::vector<DetectedEntity>&& resolved,
                                                  size_t* unanchored) {
  if (!keptAsTheyAre(text, resolved)) return anchorAndResolve(secret, text, std::move(resolved), unanchored);
  if (unanchored != nullptr) *unanchored = 0;
  return std::move(resolved);
}

size_t countUnplaceable(std::string_view text, const std::vector<DetectedEntity>& finds) {
  size_t unplaceable = 0;
  TextSet placeable;
  TextSet nowhere;
  for (size_t i = 0; i < finds.size(); ++i) {
    if (i % kCancelCheckInterval == 0) throwIfCancelled();
    const DetectedEntity& find = finds[i];
    if (find.text.empty()) continue;
    if (find.positional) {
      if (!holdsText(text, find)) ++unplaceable;
      continue;
    }
    if (placeable.contains(find.text)) continue;
    if (nowhere.contains(find.text)) {
      ++unplaceable;
      continue;
    }
    const std::string_view needle = find.text;
    const bool wordTest = isAsciiAlnum(static_cast<unsigned char>(needle.front())) &&
                          isAsciiAlnum(static_cast<unsigned char>(needle.back()));
    bool found = false;
    for (size_t p = findBytes(text, needle, 0); p != std::string_view::npos && !found;
         p = findBytes(text, needle, p + needle.size())) {
      const size_t after = p + needle.size();
      found = !wordTest || ((p == 0 || !isAsciiAlnum(static_cast<unsigned char>(text[p - 1]))) &&
                            (after >= text.size() || !isAsciiAlnum(static_cast<unsigned char>(text[after]))));
    }
    if (found) {
      placeable.insert(find.text);
    } else {
      nowhere.insert(find.text);
      ++unplaceable;
    }
  }
  return unplaceable;
}

void keepFirstOfEachText(std::vector<DetectedEntity>& entities) {
  // The repeats are all marked before any entity moves.
  std::vector<bool> first(entities.size());
  {
    TextSet seen;
    bool emptySeen = false;
    for (size_t i = 0; i < entities.size(); ++i) {
      first[i] = entities[i].text.empty() ? !std::exchange(emptySeen, true) : seen.insert(entities[i].text);
    }
  }
  size_t kept = 0;
  for (size_t i = 0; i < entities.size(); ++i) {
    if (!first[i]) continue;
    if (kept != i) entities[kept] = std::move(entities[i]);
    ++kept;
  }
  entities.resize(kept);
}

bool codePointSpanToBytes(std::string_view text, size_t first, size_t last, size_t& byteStart,
                          size_t& byteEnd) {
  if (last < first) return false;
  std::vector<CodePointSpan> spans = {{first, last}};
  codePointSpansToBytes(text, spans);
  byteStart = spans[0].byteStart;
  byteEnd = spans[0].byteEnd;
  return spans[0].fits;
}

}  // namespace velmora
