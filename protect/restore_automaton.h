#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "protect/pattern_list.h"
#include "protect/start_filter.h"

namespace velmora {

// One replacement rule: every occurrence of `from` becomes `to`.
struct RestorePattern {
  std::string from;  // empty: ignored
  std::string to;    // may be empty
  // Match only where a name stands as a word (see standsAsName): no letter
  // of a word before or after it, but the next word of an identifier in
  // camel case, or a genitive "s" that itself ends the word.
  bool wholeWord = false;
  // The pair is a person's name: expandRestorePatterns adds its other
  // writings and lets each of its words stand for it alone. No other value
  // is taken apart or met in other writings.
  bool personName = false;
  // A coded value (an address, a number): matched only where no letter,
  // digit or character of its own kind continues it on either side, and
  // met in the other writings a model gives it.
  bool wholeToken = false;
  // Also met with its ASCII letters in any mix of capitals and small
  // letters, and then replaced by `to` as it is: a coded address, whose
  // letters mean the same in either case. Writings that take a writing of
  // `to` of their own are patterns of their own.
  bool anyCase = false;
};

// Scan state of one text stream (a whole string, or one content block of a
// streamed answer). Default-constructed is fresh; callers read `replacements`
// and leave the rest alone.
struct MatchState {
  uint32_t node = 0;         // automaton node after the last scanned byte of `pending`
  uint32_t anyCaseNode = 0;  // the same in the automaton of patterns met in any case
  std::string pending;       // received but not yet given back
  size_t scanFrom = 0;       // leading bytes of `pending` already scanned
  uint8_t previousByte = 0;  // last byte dropped from the front of `pending`
  uint8_t byteBeforePrevious = 0;  // the byte dropped before that
  uint64_t replacements = 0;
  // Best match found so far that a longer one starting at the same byte may
  // still beat. It survives the end of a piece so that where a stream is cut
  // never changes which match wins.
  int64_t candidate = -1;  // pattern index, -1 for none
  size_t candidateStart = 0;
  // Matches that began inside a replaced one and reached past it, whose
  // tail therefore stood as it was; only ever grows, as `replacements`.
  uint64_t overlaps = 0;
  // When set, receives the index of the pattern of every replacement made.
  std::vector<size_t>* used = nullptr;
  // When set, receives the indices of both patterns of every overlap counted.
  std::vector<size_t>* overlapped = nullptr;
};

// Told what a scan makes of the bytes it holds, in order: runs that stay as
// they are and matches to replace. Positions count in `held`, the state's
// pending bytes followed by the piece of the call.
class MatchSink {
 public:
  virtual void keep(std::string_view held, size_t begin, size_t end) = 0;
  virtual void replace(std::string_view held, size_t begin, size_t end, const PatternView& pattern) = 0;

 protected:
  ~MatchSink() = default;
};

// Replaces one set of byte strings by another in a single pass, also across a
// text that arrives in pieces. Leftmost match first, then the longest, then
// the earliest in the pattern list; matches never overlap. replace and finish
// may run on several threads for different states while nothing adds to it.
class RestoreAutomaton {
 public:
  void build(const std::vector<RestorePattern>& patterns);
  // The same, taking the list over rather than copying it.
  void build(std::vector<RestorePattern>&& patterns);

  // Adds a pattern in place: the automaton then matches exactly as one built
  // over its patterns followed by this one. A pattern whose `from` is held
  // already is not added. Returns the index of the pattern that holds
  // `from`, -1 for an empty one.
  int64_t add(const RestorePattern& pattern);
  // Index of the pattern that holds exactly this `from`, -1 for none.
  int64_t find(std::string_view from) const;
  // What the pattern at `index` becomes, its `from` kept.
  void retarget(size_t index, std::string to, bool wholeWord, bool wholeToken = false);

  // Text that can no longer change, with replacements made; what may still be
  // part of a match, or an unfinished UTF-8 character, stays in the state.
  std::string replace(MatchState& state, std::string_view chunk) const;
  // Everything still held, with the last replacements made; resets the state
  // for a new stream except `replacements`.
  std::string finish(MatchState& state) const;
  std::string feed(MatchState& state, std::string_view chunk, bool final) const;
  // finish for a text cut off before its end: the bytes after the last
  // replacement that are the start of a pattern but not all of it are
  // left out, as they may be the piece of a pseudonym the cut fell in.
  std::string finishCut(MatchState& state) const;
  // How many bytes at the end of `text`, scanned from a fresh start, are the
  // start of some pattern and not a whole one; 0 for none.
  size_t openPieceLength(std::string_view text) const;
  // feed, telling `sink` what becomes of the bytes instead of writing them:
  // for a text whose bytes stand for a spelling of their own, which the
  // sink writes out. What it keeps in the state (and, when `final`, what
  // still is there afterwards) it has not been told about yet.
  void scan(MatchState& state, std::string_view chunk, bool final, MatchSink& sink) const;

  // Every occurrence of every pattern in a whole text, overlapping ones
  // included and whole-word flags disregarded, as (start, end, pattern
  // index) in order of their end. Of patterns with the same text only the
  // first is reported. This and the searches below meet patterns only as
  // they are written, never in another case.
  void forEachOccurrence(std::string_view text,
                         const std::function<void(size_t start, size_t end, size_t pattern)>& found) const;

  // Whether the text holds an occurrence of some pattern that `counts`
  // accepts (by index), whole-word flags disregarded; stops at the first.
  // `starts`, when given, is where every pattern it accepts may begin: a
  // scan passes over the rest of the text as it does between any patterns'
  // starts.
  bool holdsAny(std::string_view text, const std::function<bool(size_t pattern)>& counts,
                const StartFilter* starts = nullptr) const;

  // A stretch [start, end) of a text where matches overlap and none holds
  // all the others, with the patterns matched in it. A scan replaces the
  // first of them and leaves the rest of the stretch as it stands.
  struct Overlap {
    size_t start = 0;
    size_t end = 0;
    std::vector<size_t> patterns;
  };
  // Every such stretch of a whole text, in order, whole-word flags heeded.
  std::vector<Overlap> overlapsIn(std::string_view text) const;
  // The same for the stretches that hold an occurrence of one of `around`
  // (pattern indices, as a scan's `overlapped` gives them): only the text
  // near those occurrences is read, unless they are many or a stretch
  // reaches far.
  std::vector<Overlap> overlapsIn(std::string_view text, const std::vector<size_t>& around) const;

  // Trie child of `node` over `byte`, 0 when there is none.
  uint32_t edge(uint32_t node, uint8_t byte) const;
  // Follows failure links until some node has an edge for `byte`; 0 at the
  // root without one.
  uint32_t transition(uint32_t node, uint8_t byte) const;

  size_t maxPatternLength() const { return max_pattern_length_; }
  // The patterns as built or added, empty ones left out.
  const PatternList& patterns() const { return patterns_; }

 private:
  static constexpr uint32_t kNone = UINT32_MAX;
  // Rows of the full transition table go to nodes this shallow, within a
  // budget of entries, so that a large pattern set cannot blow up memory.
  static constexpr uint32_t kDenseDepth = 2;
  static constexpr size_t kDenseEntryBudget = size_t{1} << 20;
  // Where a node's first edge is: nearly every node of a large trie has one
  // child, the node numbered after it (its edge is numbered as the node
  // itself), and keeps no number for it; the few others, the shallow nodes
  // and leaves that grew a child later, are listed in far_first_edges_.
  struct Node {
    uint32_t fail = 0;
    uint32_t depth : 30 = 0;  // patterns are far shorter than a gigabyte
    uint32_t child_next : 1 = 0;
    uint32_t child_far : 1 = 0;
    int32_t output = -1;  // longest pattern ending here, -1 for none
  };
  bool hasEdge(uint32_t node) const { return nodes_[node].child_next != 0 || nodes_[node].child_far != 0; }
  uint32_t firstEdge(uint32_t node) const {
    if (nodes_[node].child_next != 0) return node;
    if (nodes_[node].child_far != 0) return far_first_edges_.find(node)->second;
    return kNone;
  }
  // For a node that has no edge yet.
  void setFirstEdge(uint32_t node, uint32_t edge);
  // Depth of the longest suffix of the node's path that can still grow into
  // a longer match: the first node with an edge along its failure links,
  // itself included. Worked out rather than kept, as only the leaves of a
  // trie of tens of thousands of pairs need a walk.
  uint32_t reachOf(uint32_t node) const {
    while (node != 0 && !hasEdge(node)) node = nodes_[node].fail;
    return nodes_[node].depth;
  }

  template <typename Sink>
  void feedInto(MatchState& state, std::string_view chunk, bool final, Sink& sink) const;

  // The start filter, once the trie is laid down, from the distinct starts
  // of the patterns in byte order.
  void buildScanTables(const std::vector<std::string_view>& starts, size_t patterns);
  // Calls visit(start, end, pattern) on each occurrence as forEachOccurrence
  // reports it, until visit returns true; whether it did.
  template <typename Visit>
  bool scanOccurrences(std::string_view text, const StartFilter& starts, Visit visit) const;
  // The overlaps among the matches that lie wholly in [from, to) of `text`,
  // placed in the whole text.
  std::vector<Overlap> overlapsBetween(std::string_view text, size_t from, size_t to) const;
  uint32_t step(uint32_t node, uint8_t byte) const;
  // Whether the node's own path is the `from` of its output.
  bool ownsOutput(uint32_t node) const {
    const int32_t output = nodes_[node].output;
    return output >= 0 && lengthOf(static_cast<size_t>(output)) == nodes_[node].depth;
  }
  // Per pattern, its length and its whole-word flag in one word, read
  // together by a scan.
  static constexpr uint32_t kWholeWordBit = uint32_t{1} << 31;
  static constexpr uint32_t kWholeTokenBit = uint32_t{1} << 30;
  static constexpr uint32_t kEdgeBits = kWholeWordBit | kWholeTokenBit;
  static uint32_t shapeOf(std::string_view from, bool wholeWord, bool wholeToken) {
    return static_cast<uint32_t>(from.size()) | (wholeWord ? kWholeWordBit : 0) | (wholeToken ? kWholeTokenBit : 0);
  }
  uint32_t lengthOf(size_t pattern) const { return pattern_shape_[pattern] & ~kEdgeBits; }

  // Growing in place: who fails to whom, kept once the first pattern is added.
  void keepFailureTree();
  void linkFailure(uint32_t node, uint32_t fail);
  void unlinkFailure(uint32_t node);
  // Calls visit on the nodes whose failure chain passes through `top`
  // (itself excluded); visit returns whether to go on below
  // the node it was given.
  template <typename Visit>
  void forEachFailingBelow(uint32_t top, Visit visit);
  uint32_t addNode(uint32_t parent, uint8_t byte);
  void addEdge(uint32_t node, uint8_t byte, uint32_t child);
  uint16_t classOf(uint8_t byte);
  void addStart(std::string_view from);

  size_t max_pattern_length_ = 0;
  // Index 0 is the root; as built, the shallow nodes breadth first, then
  // the rest depth first.
  std::vector<Node> nodes_;
  // Every node but the root has the one edge that leads to it, numbered one
  // below it: the edge's child is never kept, only the node's next edge
  // (kNone after its last) and the byte. Two automata of a conversation
  // hold an edge for nearly every byte of every pair.
  std::vector<uint32_t> edge_next_;
  std::vector<uint8_t> edge_byte_;
  std::unordered_map<uint32_t, uint32_t> far_first_edges_;  // by node
  static uint32_t childOf(uint32_t edge) { return edge + 1; }
  PatternList patterns_;
  std::vector<uint32_t> pattern_shape_;
  // Per node, the first node failing to it and each node's siblings in that
  // list; empty until the automaton grows in place.
  std::vector<uint32_t> first_failing_;
  std::vector<uint32_t> next_failing_;
  std::vector<uint32_t> previous_failing_;

  // The shallow nodes, where a scan spends nearly all of its time, get a
  // full transition row over byte classes; deeper ones use their edges.
  std::array<uint16_t, 256> byte_class_{};  // class 0: a byte in no pattern
  uint32_t class_count_ = 1;
  uint32_t dense_nodes_ = 0;
  std::vector<uint32_t> dense_;  // dense_nodes_ rows of class_count_ entries
  StartFilter start_filter_;

  // Patterns met in any case, their `from` in small letters, in an
  // automaton of their own that a scan steps beside this one over each
  // byte made small; per pattern there, the index of the pattern here.
  // Its start filter passes every writing of their starts, and a scan at
  // the root of both jumps to where either may begin. Copies share it, and
  // one that grows takes its own first.
  std::shared_ptr<RestoreAutomaton> any_case_;
  std::vector<uint32_t> any_case_sources_;
  bool starts_in_every_case_ = false;  // of the automaton that is another's any_case_
  void addAnyCase(std::string_view from, size_t pattern);
  // The starts a pattern met in any case may have: its first bytes in
  // every writing, cut before the fifth letter so that there are few.
  static std::vector<std::string> anyCaseStarts(std::string_view from);
  void rebuildStarts();
};

// Which way an expanded list runs; it decides what a word of a name stands
// for where the name and its replacement differ in their number of words.
enum class NamePartsFor : int32_t {
  Restore = 0,  // pseudonym to original
  Rewrite = 1,  // original to pseudonym
  Labels = 2,   // original to label: every word of the name takes the label
};

// An automaton over fewer patterns than this builds in microseconds: it is
// built for the request that needs it rather than kept with the
// conversation, where it would hold its tables for as long as the
// conversation is kept.
inline constexpr size_t kKeptAutomatonPatterns = 64;

// `patterns` followed by the patterns each person's name among them adds, so
// that a text naming a person otherwise than as found gets that replaced
// too: the name in its other writings (all capitals, all small, each word
// with a capital first), each replaced in the same writing; then one
// whole-word pattern per part of a multi-part name (2 to 4 parts), each
// followed by its other writings, so that a text naming a person by one
// part of the name gets that part replaced. The name is `from`, or `to`
// when restoring. Where the replacement has as many parts, part k stands
// for part k; otherwise the whole replacement followed by "-" and k
// (counted from 1) does, so that a restore gives back the word and not the
// whole name. Of two patterns with the same `from`, the first one added
// keeps it.
std::vector<RestorePattern> expandRestorePatterns(const std::vector<RestorePattern>& patterns,
                                                  NamePartsFor use = NamePartsFor::Restore);

// Where a pattern of an expanded list comes from: the index of the given
// pattern it was made from, and which of that pattern's derived patterns it
// is (0 for the pattern itself, then counted from 1 as namePartPatterns
// lists them).
struct PatternOrigin {
  uint32_t source = 0;
  uint32_t part = 0;
  // 0: the given pattern; 1: its value in another writing; 2: a word of it;
  // 3: a guessed writing (guessedWriting). Of alike patterns a lower tier
  // goes first, whatever the order of their sources.
  uint32_t tier = 0;
};
// Whether a restore pattern derived from `whole` gives back a writing the
// original was never met in that may be wrong: an original met only in
// capitals with SS ("WEISS") may be a Weiss or a Weiß, so its small and
// first-capital writings yield to any other pattern alike. So does the
// plain writing of a value written with layout characters (a surname with a
// soft hyphen inside): plainly written, it is rather the word of a name.
bool guessedWriting(const RestorePattern& whole, const RestorePattern& derived, NamePartsFor use);
// The same, taking the list over, with the origin of each pattern of the
// result.
std::vector<RestorePattern> expandRestorePatterns(std::vector<RestorePattern>&& patterns, NamePartsFor use,
                                                  std::vector<PatternOrigin>& origins);

// What expandRestorePatterns adds for one pattern, before those whose `from`
// an earlier pattern holds are left out: its other writings, then its words.
std::vector<RestorePattern> namePartPatterns(const RestorePattern& pattern, NamePartsFor use);
// The first part of that list: the value in its other writings.
std::vector<RestorePattern> nameWritingPatterns(const RestorePattern& pattern, NamePartsFor use);
// The rest: its words, each followed by its other writings.
std::vector<RestorePattern> nameWordPatterns(const RestorePattern& pattern, NamePartsFor use);

// Non-empty pieces of `text` between spaces (0x20 only), in order, as views
// into it.
std::vector<std::string_view> namePartViews(std::string_view text);

// ASCII letters in small letters, other bytes as they are: an address
// met in any case is matched in this form.
inline uint8_t asciiLowerByte(uint8_t byte) {
  return byte >= 'A' && byte <= 'Z' ? static_cast<uint8_t>(byte + 32) : byte;
}
inline std::string asciiLower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(asciiLowerByte(static_cast<uint8_t>(c)));
  return out;
}

// Length of `text` when `pos` is at or past its end, else the largest
// position at or below `pos` that is 0 or not a continuation byte.
size_t utf8FloorBoundary(std::string_view text, size_t pos);
// Position of the lead byte when `text` ends inside a UTF-8 sequence, else
// the length of `text`.
size_t utf8CompleteLength(std::string_view text);

}  // namespace velmora
