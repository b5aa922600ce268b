#include "protect/restore_automaton.h"

#include <algorithm>
#include <cassert>
#include <functional>
#include <utility>

#include "detect/lexicon.h"
#include "detect/text_set.h"
#include "detect/letter_case.h"

namespace velmora {
namespace {

bool isWordByte(uint8_t byte) {
  return byte >= 0x80 || (byte >= '0' && byte <= '9') || (byte >= 'A' && byte <= 'Z') ||
         (byte >= 'a' && byte <= 'z') || byte == '_';
}

bool isContinuationByte(uint8_t byte) { return (byte & 0xC0) == 0x80; }

enum class WordEnd { Yes, No, Unknown };

// Whether a whole-word match ending at `end` ends a word: no word byte
// follows, or a genitive or possessive ending does ("Schmidts Haus",
// "Schmidt’s"; the plain apostrophe is no word byte anyway) that itself
// ends the word. Unknown while the text stops before that is decided.
WordEnd wordEndsAt(const uint8_t* text, size_t end, size_t size, bool final) {
  const auto stops = [&](size_t at) {
    if (at == size) return final ? WordEnd::Yes : WordEnd::Unknown;
    return isWordByte(text[at]) ? WordEnd::No : WordEnd::Yes;
  };
  if (end == size || !isWordByte(text[end])) return stops(end);
  if (text[end] == 's' || text[end] == 'S') return stops(end + 1);
  static constexpr uint8_t kApostrophe[] = {0xE2, 0x80, 0x99};  // U+2019
  for (size_t k = 0; k < 3; ++k) {
    if (end + k == size) return final ? WordEnd::No : WordEnd::Unknown;
    if (text[end + k] != kApostrophe[k]) return WordEnd::No;
  }
  if (end + 3 == size) return final ? WordEnd::No : WordEnd::Unknown;
  if (text[end + 3] != 's' && text[end + 3] != 'S') return WordEnd::No;
  return stops(end + 4);
}

// The first eight bytes of `text`, zero-padded, as a number that orders as
// the bytes do.
uint64_t headOf(std::string_view text) {
  uint64_t head = 0;
  const size_t length = std::min<size_t>(text.size(), 8);
  for (size_t k = 0; k < length; ++k) head |= uint64_t{static_cast<uint8_t>(text[k])} << (56 - 8 * k);
  return head;
}

bool isNameParticle(std::string_view part) {
  static constexpr std::string_view kParticles[] = {
      "von", "van", "de", "der", "den", "del", "di", "du", "da", "das",
      "dos", "la",  "le", "el",  "bin", "ibn", "af", "zu", "ter", "ten"};
  std::string lowered(part);
  for (char& c : lowered) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return std::find(std::begin(kParticles), std::end(kParticles), lowered) != std::end(kParticles);
}

// A part made only of digits and punctuation is a fragment of a number, not
// a name: "555" alone in a reply must not turn into part of a phone number.
// Bytes above 0x7F count as letters so that names in other scripts expand.
bool hasLetter(std::string_view part) {
  return std::any_of(part.begin(), part.end(), [](char c) {
    const auto byte = static_cast<uint8_t>(c);
    return byte >= 0x80 || (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z');
  });
}

// A word of a name worth replacing on its own: not an initial, a particle or
// a fragment of a number.
bool isNamePart(std::string_view part) { return part.size() > 2 && hasLetter(part) && !isNameParticle(part); }

// A word that begins with a small Latin letter ("urban", "émile"). Scripts
// without capitals never do.
bool beginsSmall(std::string_view word) {
  if (word.empty()) return false;
  const auto b0 = static_cast<uint8_t>(word[0]);
  if (b0 < 0x80) return b0 >= 'a' && b0 <= 'z';
  if ((b0 & 0xE0) != 0xC0 || word.size() < 2) return false;
  const uint32_t cp = (b0 & 0x1Fu) << 6 | (static_cast<uint8_t>(word[1]) & 0x3Fu);
  return (cp >= 0xDF && cp <= 0xFF && cp != 0xF7) || (cp >= 0x100 && cp <= 0x17F && cp % 2 == 1);
}

}  // namespace

void RestoreAutomaton::build(const std::vector<RestorePattern>& patterns) {
  build(std::vector<RestorePattern>(patterns));
}

void RestoreAutomaton::build(std::vector<RestorePattern>&& given) {
  max_pattern_length_ = 0;
  // Held until the patterns are in the list, and no longer.
  std::vector<RestorePattern> patterns = std::move(given);
  std::erase_if(patterns, [](const RestorePattern& pattern) { return pattern.from.empty(); });
  first_failing_.clear();
  next_failing_.clear();
  previous_failing_.clear();

  // The trie is laid down in byte order of the patterns: each shares with
  // the one before exactly the path it shares with any before it, so no
  // node is ever looked up, only created below the common prefix. The
  // first sixteen bytes, as two numbers, decide nearly every comparison.
  // The key holds where the bytes are, so that the passes in sorted order
  // need not visit the patterns themselves.
  struct SortKey {
    uint64_t head;
    uint64_t next;  // the eight bytes after the head
    const char* data;
    size_t size;
    uint32_t number;
    uint32_t shared;  // bytes shared with the pattern sorted before it
    std::string_view from() const { return {data, size}; }
  };
  std::vector<SortKey> sorted;
  sorted.reserve(patterns.size());
  for (size_t k = 0; k < patterns.size(); ++k) {
    const std::string_view from = patterns[k].from;
    max_pattern_length_ = std::max(max_pattern_length_, from.size());
    sorted.push_back({headOf(from), headOf(from.substr(std::min<size_t>(from.size(), 8))), from.data(), from.size(),
                      static_cast<uint32_t>(k), 0});
  }
  std::sort(sorted.begin(), sorted.end(), [](const SortKey& a, const SortKey& b) {
    if (a.head != b.head) return a.head < b.head;
    if (a.next != b.next) return a.next < b.next;
    const int order = a.from().compare(b.from());
    return order != 0 ? order < 0 : a.number < b.number;
  });

  // Each pattern makes a node for every byte past what it shares with the
  // one before. The shallow nodes, which the dense rows cover, come first,
  // breadth first (at each depth they are made in byte order); the deeper
  // ones follow in the order they are made, so that the nodes along one
  // pattern lie next to each other where a scan reads them. A node's
  // incoming edge is the one just before its own number.
  std::array<uint32_t, kDenseDepth + 2> next_at_depth{};  // numbers for shallow nodes
  size_t count = 1;
  {
    std::array<uint32_t, kDenseDepth + 1> at_depth{};
    at_depth[0] = 1;
    std::string_view previous;
    for (SortKey& key : sorted) {
      const std::string_view from = key.from();
      const auto mismatch = std::mismatch(from.begin(), from.end(), previous.begin(), previous.end());
      key.shared = static_cast<uint32_t>(mismatch.first - from.begin());
      for (size_t depth = key.shared + 1; depth <= std::min<size_t>(from.size(), kDenseDepth); ++depth) {
        ++at_depth[depth];
      }
      count += from.size() - key.shared;
      previous = from;
    }
    for (size_t depth = 1; depth < next_at_depth.size(); ++depth) {
      next_at_depth[depth] = next_at_depth[depth - 1] + at_depth[depth - 1];
    }
  }
  const uint32_t shallow = next_at_depth[kDenseDepth + 1];
  nodes_.assign(count, Node{});
  far_first_edges_.clear();
  edge_next_.assign(count - 1, kNone);
  edge_byte_.assign(count - 1, 0);
  byte_class_.fill(0);
  uint32_t next_deep = shallow;
  std::vector<uint32_t> path{0};  // the nodes along the previous pattern
  for (const SortKey& key : sorted) {
    const std::string_view from = key.from();
    // Where this pattern leaves the previous one's path, the child there is
    // the last one made below that node: the new child's elder sibling.
    uint32_t elder = key.shared + 1 < path.size() ? path[key.shared + 1] : kNone;
    path.resize(key.shared + 1);
    for (size_t at = key.shared; at < from.size(); ++at) {
      const auto depth = static_cast<uint32_t>(at + 1);
      const uint32_t fresh = depth <= kDenseDepth ? next_at_depth[depth]++ : next_deep++;
      const auto byte = static_cast<uint8_t>(from[at]);
      nodes_[fresh].depth = depth;
      edge_byte_[fresh - 1] = byte;
      byte_class_[byte] = 1;
      if (elder != kNone) {
        edge_next_[elder - 1] = fresh - 1;
      } else {
        setFirstEdge(path.back(), fresh - 1);
      }
      elder = kNone;
      path.push_back(fresh);
    }
    // The first pattern with a given `from` keeps it; alike ones sort in
    // list order.
    if (nodes_[path.back()].output < 0) nodes_[path.back()].output = static_cast<int32_t>(key.number);
  }

  // The dense rows are filled as the failure links are set, shallow to
  // deep: a row is complete once its node's link is, and the links of
  // deeper nodes then follow the rows instead of walking edge lists.
  class_count_ = 1;
  for (auto& cls : byte_class_) {
    if (cls != 0) cls = static_cast<uint16_t>(class_count_++);
  }
  const size_t row_budget = std::max<size_t>(1, kDenseEntryBudget / class_count_);
  dense_nodes_ = static_cast<uint32_t>(std::min<size_t>(shallow, row_budget));
  dense_.assign(size_t{dense_nodes_} * class_count_, 0);
  std::vector<uint32_t> queue;
  queue.reserve(count);
  queue.push_back(0);
  for (size_t taken = 0; taken < queue.size(); ++taken) {
    const uint32_t k = queue[taken];
    if (k < dense_nodes_) {
      uint32_t* row = dense_.data() + size_t{k} * class_count_;
      // A failure target is shallower, so its row is complete already.
      if (k != 0) {
        const uint32_t* fail_row = dense_.data() + size_t{nodes_[k].fail} * class_count_;
        std::copy(fail_row, fail_row + class_count_, row);
      }
      for (uint32_t e = firstEdge(k); e != kNone; e = edge_next_[e]) {
        row[byte_class_[edge_byte_[e]]] = childOf(e);
      }
    }
    for (uint32_t e = firstEdge(k); e != kNone; e = edge_next_[e]) {
      const uint32_t child = childOf(e);
      uint32_t fail = 0;
      if (k != 0) {
        // Every node the parent's target leads through is shallower than
        // the child, so its row and link are set.
        fail = step(nodes_[k].fail, edge_byte_[e]);
        if (fail == child) fail = 0;
      }
      Node& node = nodes_[child];
      node.fail = fail;
      if (node.output < 0) node.output = nodes_[fail].output;
      queue.push_back(child);
    }
  }

  // Sorted patterns give their starts sorted too.
  std::vector<std::string_view> starts;
  for (const SortKey& key : sorted) {
    const std::string_view start = key.from().substr(0, StartFilter::kPrefixBytes);
    if (starts.empty() || starts.back() != start) starts.push_back(start);
  }
  std::vector<SortKey>().swap(sorted);
  buildScanTables(starts, patterns.size());

  size_t bytes = 0;
  for (const RestorePattern& pattern : patterns) bytes += pattern.from.size() + pattern.to.size();
  patterns_.clear();
  patterns_.reserve(patterns.size(), bytes);
  pattern_shape_.resize(patterns.size());
  for (size_t k = 0; k < patterns.size(); ++k) {
    patterns_.push_back(patterns[k].from, patterns[k].to, patterns[k].wholeWord);
    pattern_shape_[k] = shapeOf(patterns[k].from, patterns[k].wholeWord);
  }
}

void RestoreAutomaton::buildScanTables(const std::vector<std::string_view>& starts, size_t patterns) {
  start_filter_.buildDistinct(starts, patterns);
}

void RestoreAutomaton::setFirstEdge(uint32_t node, uint32_t edge) {
  if (edge == node) {
    nodes_[node].child_next = 1;
  } else {
    far_first_edges_[node] = edge;
    nodes_[node].child_far = 1;
  }
}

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
  struct Found {
    size_t start;
    size_t end;
    size_t pattern;
  };
  std::vector<Found> found;
  const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
  scanOccurrences(text, start_filter_, [&](size_t start, size_t end, size_t pattern) {
    if ((pattern_shape_[pattern] & kWholeWordBit) != 0 &&
        ((start > 0 && isWordByte(bytes[start - 1])) || wordEndsAt(bytes, end, text.size(), true) != WordEnd::Yes)) {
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
    pos = emitted;
  };

  for (;;) {
    while (pos < size) {
      if (node == 0) {
        // At the root no match is under way: jump to where one may begin.
        pos = start_filter_.next(text, pos, size);
        if (pos == size) break;
      }
      const uint32_t next = step(node, text[pos]);
      const size_t end = pos + 1;
      const int64_t found = nodes_[next].output;
      if (found >= 0) {
        const uint32_t shape = pattern_shape_[static_cast<size_t>(found)];
        const bool whole_word = (shape & kWholeWordBit) != 0;
        const WordEnd word_end = whole_word ? wordEndsAt(text, end, size, final) : WordEnd::Yes;
        // What follows decides; look at this byte again with the next piece
        // rather than guess.
        if (word_end == WordEnd::Unknown) break;
        const size_t length = shape & ~kWholeWordBit;
        const size_t start = end - length;
        bool taken = end >= length && start >= emitted;
        if (taken && whole_word) {
          const uint8_t left = start > 0 ? text[start - 1] : state.previousByte;
          taken = !isWordByte(left) && word_end == WordEnd::Yes;
        }
        if (taken && (state.candidate < 0 || start < state.candidateStart ||
                      (start == state.candidateStart &&
                       length > lengthOf(static_cast<size_t>(state.candidate))))) {
          state.candidate = found;
          state.candidateStart = start;
        } else if (taken && start < state.candidateStart + lengthOf(static_cast<size_t>(state.candidate)) &&
                   end > state.candidateStart + lengthOf(static_cast<size_t>(state.candidate))) {
          // It begins inside the match that wins and reaches past it: its
          // tail will stand as it is.
          ++state.overlaps;
        }
      }
      node = next;
      pos = end;
      // Once every match that may still complete starts after the candidate,
      // nothing can beat it any more; it is replaced once none under way
      // began inside it either, so that one reaching past it is seen.
      if (state.candidate >= 0 &&
          end - reachOf(node) >= state.candidateStart + lengthOf(static_cast<size_t>(state.candidate))) {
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
    keep = pos - reachOf(node);
    if (state.candidate >= 0) keep = std::min(keep, state.candidateStart);
  }
  size_t cut = std::max(emitted, keep);
  cut = std::min(cut, utf8CompleteLength(held));
  // Never split a character; a character has at most three continuation
  // bytes, so a run of stray ones in broken input is not held on to.
  if (cut < size) cut = std::max(utf8FloorBoundary(held, cut), cut >= 3 ? cut - 3 : size_t{0});
  cut = std::max(cut, emitted);

  sink.keep(held, emitted, cut);
  if (cut > 0) state.previousByte = text[cut - 1];
  if (in_place) {
    state.pending.assign(held.substr(cut));
  } else {
    state.pending.erase(0, cut);
  }
  state.scanFrom = pos - cut;
  state.node = node;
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

std::vector<std::string_view> namePartViews(std::string_view text) {
  std::vector<std::string_view> parts;
  size_t pos = 0;
  while (pos < text.size()) {
    const size_t space = std::min(text.find(' ', pos), text.size());
    if (space > pos) parts.push_back(text.substr(pos, space - pos));
    pos = space + 1;
  }
  return parts;
}

namespace {

// A word that is also an ordinary word of the names' languages ("Will",
// "Rose"): written small it is that word far more often than the name.
bool isOrdinaryWord(std::string_view word) {
  const std::string title = titleCase(word);
  for (const auto lexicon : {givenNameLexicon(), surnameLexicon()}) {
    const LexiconEntry* entry = findLexiconEntry(lexicon, title);
    if (entry != nullptr && (entry->flags & kFlagAmbiguous) != 0) return true;
  }
  return false;
}

// The pattern in the other writings a name is met in, each replaced in the
// same writing: all capitals, all small, each word with a capital first.
// `lone`: a word of a name standing alone, which is not taken all small
// where it is an ordinary word.
void addWritings(std::vector<RestorePattern>& out, const RestorePattern& pattern, bool lone) {
  const size_t first = out.size();
  const auto add = [&](std::string from, std::string to) {
    if (from == pattern.from) return;
    for (size_t k = first; k < out.size(); ++k) {
      if (out[k].from == from) return;
    }
    out.push_back({std::move(from), std::move(to), true, false});
  };
  add(upperCase(pattern.from), upperCase(pattern.to));
  // The capital of ß is SS: "WEISS" is Weiß in capitals as often as "WEIß".
  if (std::string capitals = upperCase(pattern.from); capitals.find("\xC3\x9F") != std::string::npos) {
    for (size_t at = capitals.find("\xC3\x9F"); at != std::string::npos; at = capitals.find("\xC3\x9F", at)) {
      capitals.replace(at, 2, "SS");
    }
    add(std::move(capitals), upperCase(pattern.to));
  }
  if (!lone || (!isOrdinaryWord(pattern.from) && !isOrdinaryWord(pattern.to))) {
    add(lowerCase(pattern.from), lowerCase(pattern.to));
  }
  add(titleCase(pattern.from), titleCase(pattern.to));
}

}  // namespace

std::vector<RestorePattern> nameWritingPatterns(const RestorePattern& pattern, NamePartsFor use) {
  std::vector<RestorePattern> writings;
  if (pattern.personName && use != NamePartsFor::Labels) addWritings(writings, pattern, false);
  return writings;
}

std::vector<RestorePattern> nameWordPatterns(const RestorePattern& pattern, NamePartsFor use) {
  std::vector<RestorePattern> parts;
  // A word of a place or of a user's own value is an ordinary word too
  // ("Das Bad ist neu" beside Bad Homburg): only a person is named by one
  // word of the name.
  if (!pattern.personName) return parts;
  const bool restoring = use == NamePartsFor::Restore;
  const auto from_parts = namePartViews(pattern.from);
  const auto to_parts = namePartViews(pattern.to);
  const auto& name = restoring ? to_parts : from_parts;
  const auto& stand_in = restoring ? from_parts : to_parts;
  if (name.size() < 2 || name.size() > 4 || stand_in.empty()) return parts;
  const auto addWord = [&](RestorePattern word) {
    parts.push_back(std::move(word));
    if (use != NamePartsFor::Labels) addWritings(parts, RestorePattern(parts.back()), true);
  };
  if (use != NamePartsFor::Labels && stand_in.size() == name.size()) {
    for (size_t k = 0; k < from_parts.size(); ++k) {
      // A pseudonym's word is restored only as the capitalised name it is:
      // the provider's own small "urban" is no name.
      if (restoring && beginsSmall(from_parts[k])) continue;
      if (isNamePart(from_parts[k])) addWord({std::string(from_parts[k]), std::string(to_parts[k]), true});
    }
    return parts;
  }
  // No word of the replacement answers to each word of the name (a
  // one-word fallback, a label): a word takes the whole replacement,
  // numbered by its place so that a restore gives back that word alone; a
  // label is never restored and is taken as it is.
  const std::string& whole = restoring ? pattern.from : pattern.to;
  for (size_t k = 0; k < name.size(); ++k) {
    if (!isNamePart(name[k])) continue;
    std::string token = use == NamePartsFor::Labels ? whole : whole + "-" + std::to_string(k + 1);
    if (restoring) {
      addWord({std::move(token), std::string(name[k]), true});
    } else {
      addWord({std::string(name[k]), std::move(token), true});
    }
  }
  return parts;
}

std::vector<RestorePattern> namePartPatterns(const RestorePattern& pattern, NamePartsFor use) {
  std::vector<RestorePattern> parts = nameWritingPatterns(pattern, use);
  std::vector<RestorePattern> words = nameWordPatterns(pattern, use);
  parts.insert(parts.end(), std::make_move_iterator(words.begin()), std::make_move_iterator(words.end()));
  return parts;
}

std::vector<RestorePattern> expandRestorePatterns(std::vector<RestorePattern>&& patterns, NamePartsFor use,
                                                  std::vector<PatternOrigin>& origins) {
  std::vector<RestorePattern> result = std::move(patterns);
  const size_t given = result.size();
  // Room for every pattern a name can add, so that the list is not moved as
  // it grows: four other writings of the name (SS for ß among them), and up
  // to four words with four writings each.
  size_t room = 0;
  for (const RestorePattern& pattern : result) {
    if (!pattern.personName) continue;
    const auto spaces = std::max(std::count(pattern.from.begin(), pattern.from.end(), ' '),
                                 std::count(pattern.to.begin(), pattern.to.end(), ' '));
    const size_t words = spaces > 0 ? std::min<size_t>(static_cast<size_t>(spaces) + 1, 4) : 0;
    room += use == NamePartsFor::Labels ? words : 4 + 5 * words;
  }
  result.reserve(given + room);
  origins.clear();
  origins.reserve(given);
  for (size_t k = 0; k < given; ++k) origins.push_back({static_cast<uint32_t>(k), 0, 0});
  // A word of a name holds no space, so only a given pattern without one
  // can be the same: the others join the set only once a pattern with a
  // space (a name in another writing, a numbered replacement) comes along.
  const auto spaced = [](const RestorePattern& pattern) { return pattern.from.find(' ') != std::string::npos; };
  // The set holds views into the list, which the room reserved keeps in place.
  TextSet seen;
  for (size_t k = 0; k < given; ++k) {
    if (!spaced(result[k])) seen.insert(result[k].from);
  }
  bool spaced_held = false;
  const auto offer = [&](RestorePattern&& pattern, PatternOrigin origin) {
    if (!spaced_held && spaced(pattern)) {
      for (size_t j = 0; j < given; ++j) {
        if (spaced(result[j])) seen.insert(result[j].from);
      }
      spaced_held = true;
    }
    if (seen.contains(pattern.from)) return;
    result.push_back(std::move(pattern));
    assert(result.size() <= given + room);
    seen.insert(result.back().from);
    origins.push_back(origin);
  };
  // First every name in its other writings, then the words of every name,
  // so that a whole value in another writing goes before a word of some
  // other name. A derived pattern's number counts the name's writings
  // first, then its words.
  std::vector<uint8_t> writings(given, 0);
  for (size_t k = 0; k < given; ++k) {
    auto added = nameWritingPatterns(result[k], use);
    writings[k] = static_cast<uint8_t>(added.size());
    for (size_t n = 0; n < added.size(); ++n) {
      offer(std::move(added[n]), {static_cast<uint32_t>(k), static_cast<uint32_t>(n + 1), 1});
    }
  }
  for (size_t k = 0; k < given; ++k) {
    auto added = nameWordPatterns(result[k], use);
    for (size_t n = 0; n < added.size(); ++n) {
      offer(std::move(added[n]), {static_cast<uint32_t>(k), static_cast<uint32_t>(writings[k] + n + 1), 2});
    }
  }
  // The room was for every word of every spaced value; phone numbers and
  // IBANs have several and no name part among them, and the list is kept
  // for as long as its automaton.
  if (result.capacity() - result.size() > result.size() / 8) result.shrink_to_fit();
  return result;
}

std::vector<RestorePattern> expandRestorePatterns(const std::vector<RestorePattern>& patterns, NamePartsFor use) {
  std::vector<PatternOrigin> origins;
  return expandRestorePatterns(std::vector<RestorePattern>(patterns), use, origins);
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
