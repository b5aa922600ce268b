// RestoreAutomaton's matching: finds, whole and in pieces, and the
// replacement of what it finds.
#include "protect/restore_automaton.h"

#include <algorithm>
#include <functional>
#include <utility>

#include "detect/lexicon.h"
#include "protect/name_edges.h"

namespace velmora {
namespace {

bool isContinuationByte(uint8_t byte) { return (byte & 0xC0) == 0x80; }

enum class WordEnd { Yes, No, Unknown };

// Whether a whole-word match ending at `end`, whose last character is
// `last`, ends a word as a name does (see standsAsName). Unknown while the
// text stops before that is decided.
WordEnd wordEndsAt(const uint8_t* text, size_t end, size_t size, bool final, uint32_t last) {
  const std::string_view all(reinterpret_cast<const char*>(text), size);
  const auto stops = [&](size_t at, uint32_t before) {
    if (at == size) return final ? WordEnd::Yes : WordEnd::Unknown;
    const uint8_t lead = text[at];
    const size_t length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
    if (!final && at + length > size) return WordEnd::Unknown;
    return nameEndsBefore(before, gazetteer::decodeAt(all, at).first) ? WordEnd::Yes : WordEnd::No;
  };
  const WordEnd here = stops(end, last);
  if (here != WordEnd::No || (text[end] != 's' && text[end] != 'S')) return here;
  return stops(end + 1, 's');
}

// Whether the text before a whole-word match `from` at `start` goes on
// into it; `previous` and `beforePrevious` are the bytes before the text.
bool wordGoesOnBefore(const uint8_t* text, size_t start, std::string_view from, uint8_t previous,
                      uint8_t beforePrevious) {
  const uint8_t one = start >= 1 ? text[start - 1] : previous;
  const uint8_t two = start >= 2 ? text[start - 2] : start == 1 ? previous : beforePrevious;
  return !nameBeginsAfter(characterBefore(two, one), firstCharacter(from));
}

bool isAsciiAlnum(uint8_t byte) {
  return (byte >= '0' && byte <= '9') || (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z');
}

// A byte that makes a coded value part of a longer one: a letter, a digit
// or an underscore. Other scripts are no part of one: they run up to it
// without a space.
bool isTokenByte(uint8_t byte) { return isAsciiAlnum(byte) || byte == '_'; }

bool isDigitByte(uint8_t byte) { return byte >= '0' && byte <= '9'; }

// Whether a coded value ending at `end` ends there: nothing of its own kind
// follows. A letter goes on with it, a digit only where it ends in one
// ("192.0.2.76" then "0"), as does a hyphen before one; a dot or an at
// sign before a letter or digit joins one on ("example.com.org"). A full
// stop that ends a sentence, an underscore, a hyphen before a word
// ("-backup") and a digit after letters ("example.com2") end it: a file
// name or a label made from the value. An IPv6 address's letters are
// digits too.
WordEnd tokenEndsAt(const uint8_t* text, size_t end, size_t size, bool final, std::string_view from) {
  if (end == size) return final ? WordEnd::Yes : WordEnd::Unknown;
  const uint8_t next = text[end];
  const bool endsInDigit = end > 0 && (isDigitByte(text[end - 1]) || from.find(':') != std::string_view::npos);
  if (isDigitByte(next)) return endsInDigit ? WordEnd::No : WordEnd::Yes;
  if (isAsciiAlnum(next)) return WordEnd::No;
  if (next != '.' && next != '-' && next != '@') return WordEnd::Yes;
  if (end + 1 == size) return final ? WordEnd::Yes : WordEnd::Unknown;
  const uint8_t after = text[end + 1];
  if (next == '-') return endsInDigit && isDigitByte(after) ? WordEnd::No : WordEnd::Yes;
  return isTokenByte(after) ? WordEnd::No : WordEnd::Yes;
}

// Whether the byte before a coded value continues it: a token byte, the dot
// of a longer number or address, or what an address's own name holds.
bool tokenGoesOnBefore(uint8_t left, std::string_view from) {
  if (isTokenByte(left)) return true;
  if (from.empty() || !isAsciiAlnum(static_cast<uint8_t>(from.front()))) return false;
  if (left == '.') return true;
  return (left == '-' || left == '+' || left == '%') && from.find('@') != std::string_view::npos;
}

}  // namespace

uint32_t RestoreAutomaton::edge(uint32_t node, uint8_t byte) const {
  // The root's row is always dense, and holds exactly its own edges.
  if (node == 0) return dense_[byte_class_[byte]];
  for (uint32_t e = firstEdge(node); e != kNone; e = edge_next_[e]) {
    if (edge_byte_[e] == byte) return childOf(e);
  }
  return 0;
}

uint32_t RestoreAutomaton::transition(uint32_t node, uint8_t byte) const {
  return step(node, byte);
}

uint32_t RestoreAutomaton::step(uint32_t node, uint8_t byte) const {
  while (node >= dense_nodes_) {
    if (const uint32_t child = edge(node, byte)) return child;
    node = nodes_[node].fail;
  }
  return dense_[size_t{node} * class_count_ + byte_class_[byte]];
}

template <typename Visit>
bool RestoreAutomaton::scanOccurrences(std::string_view text, const StartFilter& starts, Visit visit) const {
  if (patterns_.empty()) return false;
  const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
  const size_t size = text.size();
  uint32_t node = 0;
  for (size_t pos = 0; pos < size; ++pos) {
    if (node == 0) {
      pos = starts.next(bytes, pos, size);
      if (pos == size) break;
    }
    node = step(node, bytes[pos]);
    // A node's output is the longest pattern ending there, its own or one
    // along its failure links; each node on the chain whose own text is a
    // pattern is one occurrence.
    for (uint32_t at = node; at != 0 && nodes_[at].output >= 0; at = nodes_[at].fail) {
      if (!ownsOutput(at)) continue;
      if (visit(pos + 1 - nodes_[at].depth, pos + 1, static_cast<size_t>(nodes_[at].output))) return true;
    }
  }
  return false;
}

void RestoreAutomaton::forEachOccurrence(
    std::string_view text, const std::function<void(size_t start, size_t end, size_t pattern)>& found) const {
  scanOccurrences(text, start_filter_, [&](size_t start, size_t end, size_t pattern) {
    found(start, end, pattern);
    return false;
  });
}

bool RestoreAutomaton::holdsAny(std::string_view text, const std::function<bool(size_t pattern)>& counts,
                                const StartFilter* starts) const {
  return scanOccurrences(text, starts != nullptr ? *starts : start_filter_,
                         [&](size_t, size_t, size_t pattern) { return counts(pattern); });
}

std::vector<RestoreAutomaton::Overlap> RestoreAutomaton::overlapsIn(std::string_view text) const {
  return overlapsBetween(text, 0, text.size());
}

std::vector<RestoreAutomaton::Overlap> RestoreAutomaton::overlapsIn(std::string_view text,
                                                                    const std::vector<size_t>& around) const {
  // Each look for a pattern reads the whole text: past a few, one scan does.
  constexpr size_t kMostLooks = 16;
  std::vector<size_t> wanted(around);
  std::sort(wanted.begin(), wanted.end());
  wanted.erase(std::unique(wanted.begin(), wanted.end()), wanted.end());
  if (wanted.size() > kMostLooks) return overlapsIn(text);
  // A match that overlaps an occurrence lies within `longest` bytes of it;
  // read twice as far, a stretch that keeps `longest` bytes clear of the
  // edges of what was read has no match past them.
  const size_t longest = max_pattern_length_;
  const size_t reach = 2 * longest;
  struct Window {
    size_t from;
    size_t to;
    size_t start;  // the occurrence it was read for
  };
  std::vector<Window> windows;
  for (const size_t p : wanted) {
    const std::string_view from = patterns_[p].from;
    if (from.empty()) continue;
    for (size_t at = text.find(from); at != std::string_view::npos; at = text.find(from, at + 1)) {
      windows.push_back({at > reach ? at - reach : 0, std::min(text.size(), at + from.size() + reach), at});
    }
  }
  std::sort(windows.begin(), windows.end(), [](const Window& a, const Window& b) { return a.from < b.from; });
  std::vector<Overlap> overlaps;
  std::vector<size_t> starts;  // of the occurrences in the window being joined
  for (size_t i = 0; i < windows.size();) {
    Window joined = windows[i];
    starts.assign(1, joined.start);
    for (++i; i < windows.size() && windows[i].from <= joined.to; ++i) {
      joined.to = std::max(joined.to, windows[i].to);
      starts.push_back(windows[i].start);
    }
    // In order, so that a stretch asks for the first at or after its start:
    // a window of many thousand occurrences is not read once per stretch.
    std::sort(starts.begin(), starts.end());
    for (Overlap& overlap : overlapsBetween(text, joined.from, joined.to)) {
      const auto first = std::lower_bound(starts.begin(), starts.end(), overlap.start);
      if (first == starts.end() || *first >= overlap.end) continue;
      const bool clearBefore = joined.from == 0 || overlap.start >= joined.from + longest;
      const bool clearAfter = joined.to == text.size() || overlap.end + longest <= joined.to;
      if (!clearBefore || !clearAfter) return overlapsIn(text);
      overlaps.push_back(std::move(overlap));
    }
  }
  return overlaps;
}

std::vector<RestoreAutomaton::Overlap> RestoreAutomaton::overlapsBetween(std::string_view text, size_t from,
                                                                         size_t to) const {
  struct Found {
    size_t start;
    size_t end;
    size_t pattern;
  };
  std::vector<Found> found;
  const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
  scanOccurrences(text.substr(from, to - from), start_filter_, [&](size_t start, size_t end, size_t pattern) {
    start += from;
    end += from;
    const uint32_t shape = pattern_shape_[pattern];
    if ((shape & kWholeWordBit) != 0 && !standsAsName(text, start, end)) {
      return false;
    }
    if ((shape & kWholeTokenBit) != 0 && ((start > 0 && tokenGoesOnBefore(bytes[start - 1], patterns_[pattern].from)) ||
                                          tokenEndsAt(bytes, end, text.size(), true, patterns_[pattern].from) != WordEnd::Yes)) {
      return false;
    }
    found.push_back({start, end, pattern});
    return false;
  });
  std::sort(found.begin(), found.end(), [](const Found& a, const Found& b) {
    return a.start != b.start ? a.start < b.start : a.end > b.end;
  });
  // Matches that overlap, one after the other, make one stretch; it is an
  // overlap unless its first and longest match holds it all.
  std::vector<Overlap> overlaps;
  Overlap open;
  size_t covered = 0;
  const auto close = [&] {
    if (open.end > covered) overlaps.push_back(std::move(open));
    open = Overlap{};
  };
  for (const Found& f : found) {
    if (!open.patterns.empty() && f.start < open.end) {
      open.end = std::max(open.end, f.end);
      open.patterns.push_back(f.pattern);
      continue;
    }
    if (!open.patterns.empty()) close();
    open = {f.start, f.end, {f.pattern}};
    covered = f.end;
  }
  if (!open.patterns.empty()) close();
  return overlaps;
}

std::string RestoreAutomaton::replace(MatchState& state, std::string_view chunk) const {
  return feed(state, chunk, false);
}

std::string RestoreAutomaton::finish(MatchState& state) const {
  std::string out = feed(state, {}, true);
  out += state.pending;
  MatchState fresh;
  fresh.replacements = state.replacements;
  fresh.overlaps = state.overlaps;
  fresh.used = state.used;
  fresh.overlapped = state.overlapped;
  state = std::move(fresh);
  return out;
}

namespace {

// What feed writes: the kept bytes and each match's replacement.
struct TextSink {
  std::string out;
  void keep(std::string_view held, size_t begin, size_t end) { out.append(held.substr(begin, end - begin)); }
  void replace(std::string_view, size_t, size_t, const PatternView& pattern) { out += pattern.to; }
};

// Hands on to a sink of the caller's.
struct ForwardSink {
  MatchSink& to;
  void keep(std::string_view held, size_t begin, size_t end) { to.keep(held, begin, end); }
  void replace(std::string_view held, size_t begin, size_t end, const PatternView& pattern) {
    to.replace(held, begin, end, pattern);
  }
};

}  // namespace

template <typename Sink>
void RestoreAutomaton::feedInto(MatchState& state, std::string_view chunk, bool final, Sink& sink) const {
  size_t pos = std::min(state.scanFrom, state.pending.size());
  // Nothing held back (the usual case): scan the chunk where it lies and
  // keep only its tail, instead of copying all of it in first.
  const bool in_place = state.pending.empty();
  if (!in_place) state.pending.append(chunk);
  const std::string_view held = in_place ? chunk : std::string_view(state.pending);
  const size_t size = held.size();
  const auto* text = reinterpret_cast<const uint8_t*>(held.data());
  size_t emitted = 0;  // bytes of `held` the sink has been told about
  uint32_t node = state.node;
  const RestoreAutomaton* any_case = any_case_.get();
  uint32_t folded = any_case != nullptr ? state.anyCaseNode : 0;
  const auto reach = [&] {
    return any_case != nullptr ? std::max(reachOf(node), any_case->reachOf(folded)) : reachOf(node);
  };

  const auto emitCandidate = [&] {
    const PatternView pattern = patterns_[static_cast<size_t>(state.candidate)];
    sink.keep(held, emitted, state.candidateStart);
    sink.replace(held, state.candidateStart, state.candidateStart + pattern.from.size(), pattern);
    emitted = state.candidateStart + pattern.from.size();
    ++state.replacements;
    if (state.used != nullptr) state.used->push_back(static_cast<size_t>(state.candidate));
    state.candidate = -1;
    // Bytes after a match are scanned afresh, so matches never overlap.
    node = 0;
    folded = 0;
    pos = emitted;
  };

  // Where the next match in any case may begin, looked for from
  // `any_case_from` on; kept while the scan is short of it.
  size_t any_case_next = 0;
  size_t any_case_from = SIZE_MAX;
  for (;;) {
    while (pos < size) {
      if (node == 0 && folded == 0) {
        // At the root no match is under way: jump to where one may begin.
        const size_t from = pos;
        pos = start_filter_.next(text, from, size);
        if (any_case != nullptr) {
          if (from < any_case_from || from > any_case_next) {
            any_case_next = any_case->start_filter_.next(text, from, size);
            any_case_from = from;
          }
          pos = std::min(pos, any_case_next);
        }
        if (pos == size) break;
      }
      const uint32_t next = step(node, text[pos]);
      const uint32_t next_folded = any_case != nullptr ? any_case->step(folded, asciiLowerByte(text[pos])) : 0;
      const size_t end = pos + 1;
      // The longest match ending here as written, then the longest met in
      // any case: of two alike, the one as written wins.
      std::array<int64_t, 2> found = {nodes_[next].output, -1};
      if (any_case != nullptr && any_case->nodes_[next_folded].output >= 0) {
        found[1] = any_case_sources_[static_cast<size_t>(any_case->nodes_[next_folded].output)];
        if (found[1] == found[0]) found[1] = -1;
      }
      std::array<WordEnd, 2> ends = {WordEnd::Yes, WordEnd::Yes};
      bool undecided = false;
      for (size_t k = 0; k < found.size(); ++k) {
        if (found[k] < 0) continue;
        const uint32_t shape = pattern_shape_[static_cast<size_t>(found[k])];
        // A match in any case is judged by its own letters.
        const size_t length = shape & ~kEdgeBits;
        const std::string_view matched =
            end >= length ? held.substr(end - length, length) : patterns_[static_cast<size_t>(found[k])].from;
        ends[k] = (shape & kWholeWordBit) != 0    ? wordEndsAt(text, end, size, final, lastCharacter(matched))
                  : (shape & kWholeTokenBit) != 0 ? tokenEndsAt(text, end, size, final, patterns_[static_cast<size_t>(found[k])].from)
                                                  : WordEnd::Yes;
        undecided = undecided || ends[k] == WordEnd::Unknown;
      }
      // What follows decides; look at this byte again with the next piece
      // rather than guess.
      if (undecided) break;
      for (size_t k = 0; k < found.size(); ++k) {
        if (found[k] < 0) continue;
        const int64_t match = found[k];
        const uint32_t shape = pattern_shape_[static_cast<size_t>(match)];
        const bool whole_word = (shape & kWholeWordBit) != 0;
        const bool whole_token = (shape & kWholeTokenBit) != 0;
        const WordEnd word_end = ends[k];
        const size_t length = shape & ~kEdgeBits;
        const size_t start = end - length;
        bool taken = end >= length && start >= emitted;
        if (taken && (whole_word || whole_token)) {
          const uint8_t left = start > 0 ? text[start - 1] : state.previousByte;
          const bool goesOn = whole_word ? wordGoesOnBefore(text, start, held.substr(start, length),
                                                            state.previousByte, state.byteBeforePrevious)
                                         : tokenGoesOnBefore(left, patterns_[static_cast<size_t>(match)].from);
          taken = !goesOn && word_end == WordEnd::Yes;
          if (taken && whole_word) {
            taken = !ordinaryWordAtSentenceStart(held, start, patterns_[static_cast<size_t>(match)].from,
                                                 state.previousByte);
          }
        }
        if (taken && (state.candidate < 0 || start < state.candidateStart ||
                      (start == state.candidateStart &&
                       length > lengthOf(static_cast<size_t>(state.candidate))))) {
          state.candidate = match;
          state.candidateStart = start;
        } else if (taken && start < state.candidateStart + lengthOf(static_cast<size_t>(state.candidate)) &&
                   end > state.candidateStart + lengthOf(static_cast<size_t>(state.candidate))) {
          // It begins inside the match that wins and reaches past it: its
          // tail will stand as it is.
          ++state.overlaps;
          if (state.overlapped != nullptr) {
            state.overlapped->push_back(static_cast<size_t>(state.candidate));
            state.overlapped->push_back(static_cast<size_t>(match));
          }
        }
      }
      node = next;
      folded = next_folded;
      pos = end;
      // Once every match that may still complete starts after the candidate,
      // nothing can beat it any more; it is replaced once none under way
      // began inside it either, so that one reaching past it is seen.
      if (state.candidate >= 0 &&
          end - reach() >= state.candidateStart + lengthOf(static_cast<size_t>(state.candidate))) {
        emitCandidate();
      }
    }
    if (!final || state.candidate < 0) break;
    emitCandidate();
  }

  // Hold back what may still belong to a match: the candidate and the bytes
  // of a match that may still complete.
  size_t keep = size;
  if (!final) {
    keep = pos - reach();
    if (state.candidate >= 0) keep = std::min(keep, state.candidateStart);
  }
  size_t cut = std::max(emitted, keep);
  cut = std::min(cut, utf8CompleteLength(held));
  // Never split a character; a character has at most three continuation
  // bytes, so a run of stray ones in broken input is not held on to.
  if (cut < size) cut = std::max(utf8FloorBoundary(held, cut), cut >= 3 ? cut - 3 : size_t{0});
  cut = std::max(cut, emitted);

  sink.keep(held, emitted, cut);
  if (cut > 0) {
    state.byteBeforePrevious = cut >= 2 ? text[cut - 2] : state.previousByte;
    state.previousByte = text[cut - 1];
  }
  if (in_place) {
    state.pending.assign(held.substr(cut));
  } else {
    state.pending.erase(0, cut);
  }
  state.scanFrom = pos - cut;
  state.node = node;
  state.anyCaseNode = folded;
  if (state.candidate >= 0) state.candidateStart -= cut;
}

std::string RestoreAutomaton::feed(MatchState& state, std::string_view chunk, bool final) const {
  if (patterns_.empty()) return std::string(chunk);
  TextSink sink;
  sink.out.reserve(state.pending.size() + chunk.size());
  feedInto(state, chunk, final, sink);
  return std::move(sink.out);
}

void RestoreAutomaton::scan(MatchState& state, std::string_view chunk, bool final, MatchSink& sink) const {
  if (patterns_.empty()) {
    sink.keep(chunk, 0, chunk.size());
    return;
  }
  ForwardSink forward{sink};
  feedInto(state, chunk, final, forward);
}

size_t utf8FloorBoundary(std::string_view text, size_t pos) {
  if (pos >= text.size()) return text.size();
  while (pos > 0 && isContinuationByte(static_cast<uint8_t>(text[pos]))) --pos;
  return pos;
}

size_t utf8CompleteLength(std::string_view text) {
  const size_t size = text.size();
  size_t lead = size;
  int continuations = 0;
  while (lead > 0 && continuations < 3 && isContinuationByte(static_cast<uint8_t>(text[lead - 1]))) {
    --lead;
    ++continuations;
  }
  if (lead == 0) return size;
  --lead;
  const auto byte = static_cast<uint8_t>(text[lead]);
  size_t announced = 0;
  if ((byte & 0xE0) == 0xC0) {
    announced = 2;
  } else if ((byte & 0xF0) == 0xE0) {
    announced = 3;
  } else if ((byte & 0xF8) == 0xF0) {
    announced = 4;
  }
  return announced > size - lead ? lead : size;
}

}  // namespace velmora
