#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "detect/text_occurrences.h"
#include "detect/text_set.h"

namespace velmora {

// Texts kept as views, asked whether a candidate lies inside one of them.
// Positions of each text are listed under a hash of the bytes they begin
// with, and a candidate is looked up by the key of its own that the fewest
// positions begin with: texts made to one pattern ("XX00VELM" and a number)
// share their first bytes, and a question about one of them must not read
// every other. So a question costs the same however many texts there are.
// For candidates of eight bytes or more every fourth position is listed
// under its five bytes: such a candidate holds a listed position at one of
// its first four bytes, and a map of many thousand pseudonyms keeps a
// quarter of the entries.
// The positions that shorter candidates need are listed only once such a
// candidate is first asked about: names and pseudonyms seldom are that
// short, and most sets are never asked. Names and pseudonyms are made of
// the words of a few thousand names, so in a set of many thousand every
// five bytes begin a position of many texts, and a question would read a
// share of the whole set; once the set is that large, candidates of eleven
// bytes or more are looked up by eight bytes at every fourth position,
// listed when first needed. The texts must outlive the index.
// Not for use by two threads at once.
class TextPieces {
 public:
  TextPieces() = default;
  TextPieces(const TextPieces&) = delete;
  TextPieces& operator=(const TextPieces&) = delete;
  TextPieces(TextPieces&&) = default;
  TextPieces& operator=(TextPieces&&) = default;

  // A text added twice is listed twice; an empty one counts for the empty
  // candidate alone.
  void add(std::string_view text);
  // Whether the candidate lies inside an added text; the empty candidate
  // lies inside any.
  bool holdsPiece(std::string_view candidate) const;
  // One place where a candidate lies inside a text.
  struct Place {
    std::string_view text;
    size_t offset = 0;
  };
  // Every place where the candidate (not empty) lies inside an added text,
  // each once for every time its text was added; found through the lists,
  // not by reading every text, unless it is shorter than four bytes.
  std::vector<Place> placesOf(std::string_view candidate) const;

 private:
  static constexpr uint32_t kNone = UINT32_MAX;
  // Every step-th position of a text from which at least keyBytes follow,
  // each as its text and offset there, in lists through `next` by a hash
  // of its first keyBytes; texts shorter than the candidates it answers
  // for are left out.
  struct Positions {
    struct Entry {
      uint32_t text;  // its index among the texts
      uint32_t offset;
      uint32_t next;  // the entry before it in its bucket, or kNone
    };
    Positions(size_t keyBytes, size_t step) : keyBytes(keyBytes), step(step) {}

    // Entries in blocks that never move, so that growing copies none:
    // block b holds kFirstBlock << b of them, up to blocks of the largest
    // size, which the rest all have, so that a large list leaves at most one
    // such block's room unused. A map of many thousand values
    // lists a position for every other of their bytes, so an entry holds no
    // more than it must: listing the entries again in more buckets reads
    // their keys from the texts.
    static constexpr size_t kFirstBlockBits = 6;
    static constexpr size_t kDoublingBlocks = 9;
    static constexpr size_t kLargestBlockBits = kFirstBlockBits + kDoublingBlocks - 1;
    // Entries the blocks of growing size hold together.
    static constexpr size_t kDoubledEntries = ((size_t{1} << kDoublingBlocks) - 1) << kFirstBlockBits;
    struct Block {
      std::unique_ptr<Entry[]> entries;
    };
    struct Place {
      size_t block;
      size_t at;
    };
    static Place placeOf(size_t k);

    size_t keyBytes;  // at most eight
    size_t step;
    std::vector<uint32_t> head;  // per bucket: its latest entry, or kNone
    // Per bucket: how many entries it lists, up to 255, which tells a short
    // list from a long one.
    std::vector<uint8_t> sizes;
    std::vector<Block> blocks;
    size_t count = 0;  // entries
    size_t capacity = 0;  // entries the blocks hold
    int shift = 32;  // 32 - log2 of the number of buckets

    // A list of some of the positions another list (its owner) holds, at
    // the same step with a longer key, keeps no entries: only, per entry of
    // the owner, the one before it in this list's bucket (or kNone).
    std::vector<uint32_t> links;

    Entry& entry(uint32_t k) const {
      const Place p = placeOf(k);
      return blocks[p.block].entries[p.at];
    }
    // The entry, and the one before it in its bucket, with `owner` null
    // for a list that keeps its entries.
    const Entry& entryOf(const Positions* owner, uint32_t k) const { return owner ? owner->entry(k) : entry(k); }
    uint32_t nextOf(const Positions* owner, uint32_t k) const { return owner ? links[k] : entry(k).next; }
    void list(const std::vector<std::string_view>& texts, uint32_t text);
    // Twice the buckets (at least the first count), all empty, for every
    // entry to be listed again.
    void doubleBuckets();
    void link(const std::vector<std::string_view>& texts, uint32_t entry);
    // Lists the owner's entries from `from` on that this list's key fits.
    void listOf(const Positions& owner, const std::vector<std::string_view>& texts, size_t from);
    bool fits(const std::vector<std::string_view>& texts, const Entry& e) const;
    void linkOf(const Positions& owner, const std::vector<std::string_view>& texts, uint32_t entry);
    size_t bucketOf(const char* at) const;
    bool holds(const std::vector<std::string_view>& texts, std::string_view candidate,
               const Positions* owner = nullptr) const;
    // Calls found(text, offset) at each place where the candidate lies
    // inside a text, until it answers true; whether one did.
    template <typename Found>
    bool visit(const std::vector<std::string_view>& texts, std::string_view candidate, Found&& found,
               const Positions* owner = nullptr) const;
  };
  // Lists every text under the short key, and its pieces of one to three
  // bytes, once a candidate that short is asked about.
  void listShort() const;
  void listShort(uint32_t text) const;
  // The list that answers for the candidate when its eight-byte keys do,
  // listing them first; null when the set is too small for them to pay.
  // Its positions are long_'s, whose entries it reads.
  const Positions* wideFor(std::string_view candidate) const;

  std::vector<std::string_view> texts_;
  Positions long_{kLongPrefixBytes - 3, 4};
  mutable bool shortListed_ = false;
  mutable Positions short_{kShortPrefixBytes, 1};
  mutable bool wideListed_ = false;
  mutable Positions wide_{kLongPrefixBytes, 4};
  mutable TextSet tiny_;  // views of the pieces of one to three bytes
};

}  // namespace velmora
