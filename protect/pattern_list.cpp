/*
 * Keeps each rule's `from` and `to` back to back in one shared string, and each entry holds the
 * rule's offset, its `from` size and its `to` size, with the two flag bits in the top bits of the
 * `to` size. push_back appends a rule, and retarget appends it again with its new `to`, counting
 * the old bytes as unused until a compaction.
 */
#include "protect/pattern_list.h"

#include <stdexcept>

namespace velmora {

void PatternList::clear() {
  bytes_.clear();
  entries_.clear();
  unused_ = 0;
}

void PatternList::reserve(size_t patterns, size_t bytes) {
  entries_.reserve(patterns);
  bytes_.reserve(bytes);
}

void PatternList::push_back(std::string_view from, std::string_view to, bool wholeWord, bool wholeToken) {
  // A size of 1 << 30 or more would run into the flag bits kept in the same word.
  if (from.size() >= kWholeTokenBit || to.size() >= kWholeTokenBit) {
    throw std::length_error("restore: a pattern of 1 GiB or more");
  }
  entries_.push_back(
      {bytes_.size(), static_cast<uint32_t>(from.size()), sizeWithFlags(to.size(), wholeWord, wholeToken)});
  bytes_.append(from);
  bytes_.append(to);
}

void PatternList::retarget(size_t k, std::string_view to, bool wholeWord, bool wholeToken) {
  if (to.size() >= kWholeTokenBit) throw std::length_error("restore: a pattern of 1 GiB or more");
  Entry& e = entries_[k];
  const uint64_t size = e.fromSize + (e.toSize & ~kFlagBits);
  // The rule moves to the end with its new `to`; the room it leaves is
  // taken back once the list holds more of it than of rules.
  std::string moved = bytes_.substr(e.at, e.fromSize);
  moved.append(to);
  e.at = bytes_.size();
  e.toSize = sizeWithFlags(to.size(), wholeWord, wholeToken);
  bytes_.append(moved);
  unused_ += size;
  // For example, a 100-byte buffer with 51 unused bytes is rebuilt to hold only the 49 live bytes,
  // in list order.
  if (unused_ > bytes_.size() / 2) {
    std::string kept;
    kept.reserve(bytes_.size() - unused_);
    for (Entry& entry : entries_) {
      const uint64_t at = kept.size();
      kept.append(bytes_, entry.at, entry.fromSize + (entry.toSize & ~kFlagBits));
      entry.at = at;
    }
    bytes_ = std::move(kept);
    unused_ = 0;
  }
}

void PatternList::shrinkToFit() {
  bytes_.shrink_to_fit();
  entries_.shrink_to_fit();
}

}  // namespace velmora
