#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

#include "detect/detected_entity.h"
#include "detect/surrogate_secret.h"

namespace velmora {

class TextOccurrences;

// Anchors each candidate to the text (a positional one only where its span
// still holds its text, any other at every occurrence that passes the word
// test) and resolves overlaps: sorted by start, the longer span first on
// equal starts, the earlier candidate on equal spans, a span inside a kept one
// is dropped; one that reaches past a kept one is joined to it, so nothing any
// find covers is left out. A joined entity spans the union, is positional and
// takes the type and source of its longest find, with a replacement made for
// its own text. No kept entity's replacement holds any candidate's text: one
// that would is swapped for a fresh surrogate. Both are derived under the
// secret. When `unanchored` is given it is set to the number of candidates
// whose own span did not hold their text. `occurrences`, when given, indexes
// the same text and only speeds the search. Never fails and never reads out
// of range.
std::vector<DetectedEntity> anchorAndResolve(const SurrogateSecret& secret, std::string_view text,
                                             const std::vector<DetectedEntity>& candidates,
                                             size_t* unanchored = nullptr,
                                             const TextOccurrences* occurrences = nullptr);
// The same, taking the candidates over: those not kept anywhere are freed
// before the result is built, so a long text's finds are not held twice.
std::vector<DetectedEntity> anchorAndResolve(const SurrogateSecret& secret, std::string_view text,
                                             std::vector<DetectedEntity>&& candidates,
                                             size_t* unanchored = nullptr,
                                             const TextOccurrences* occurrences = nullptr);

// What anchorAndResolve returns for `resolved`, a list it returned itself
// for this same text, mostly found in one pass over the list. Anchored
// again, such a list keeps every span (any other occurrence of a value
// meant everywhere lies inside a kept span) and every replacement (none
// holds a find's text), and only one thing can change it: a value kept at
// one span that an earlier find of the same text means everywhere. Where
// that cannot be ruled out, the list goes through anchorAndResolve.
std::vector<DetectedEntity> anchorAndResolveAgain(const SurrogateSecret& secret, std::string_view text,
                                                  std::vector<DetectedEntity>&& resolved,
                                                  size_t* unanchored = nullptr);

// How many of these finds anchoring places nowhere: a positional one whose
// span does not hold its text, any other whose text stands nowhere in the
// text where the word test lets it. A service's find that cannot be placed
// is a value it saw that nothing replaces.
size_t countUnplaceable(std::string_view text, const std::vector<DetectedEntity>& finds);

// Drops every entity whose text an earlier one has, keeping the order.
void keepFirstOfEachText(std::vector<DetectedEntity>& entities);

// Converts the code-point range [first, last) of the text to byte offsets.
// Lengths come from lead bytes alone. A range may end at the end of the text
// but not beyond it; false when the range does not fit (outputs then carry
// no meaning) or last < first (outputs untouched).
bool codePointSpanToBytes(std::string_view text, size_t first, size_t last, size_t& byteStart,
                          size_t& byteEnd);

}  // namespace velmora
