#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace velmora {

// One replacement rule as an automaton keeps it: views of its bytes, valid
// until the list changes.
struct PatternView {
  std::string_view from;
  std::string_view to;
  bool wholeWord = false;
  bool wholeToken = false;
};

// The replacement rules of one automaton, their bytes side by side in one
// buffer. A conversation's automata hold a rule for each of its pairs, tens
// of thousands after a pasted list: as two strings each, they would cost
// twice what their bytes do.
class PatternList {
 public:
  size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  PatternView operator[](size_t k) const {
    const Entry& e = entries_[k];
    const std::string_view bytes(bytes_);
    return {bytes.substr(e.at, e.fromSize), bytes.substr(e.at + e.fromSize, e.toSize & ~kFlagBits),
            (e.toSize & kWholeWordBit) != 0, (e.toSize & kWholeTokenBit) != 0};
  }

  void clear();
  void reserve(size_t patterns, size_t bytes);
  // `from` and `to` are views of bytes other than the list's own.
  void push_back(std::string_view from, std::string_view to, bool wholeWord, bool wholeToken = false);
  // What the rule at `k` becomes, its `from` kept.
  void retarget(size_t k, std::string_view to, bool wholeWord, bool wholeToken = false);
  // Gives back the room the buffer and the list hold beyond their contents.
  void shrinkToFit();

 private:
  static constexpr uint32_t kWholeWordBit = uint32_t{1} << 31;
  static constexpr uint32_t kWholeTokenBit = uint32_t{1} << 30;
  static constexpr uint32_t kFlagBits = kWholeWordBit | kWholeTokenBit;
  static uint32_t sizeWithFlags(size_t size, bool wholeWord, bool wholeToken) {
    return static_cast<uint32_t>(size) | (wholeWord ? kWholeWordBit : 0) | (wholeToken ? kWholeTokenBit : 0);
  }
  struct Entry {
    uint64_t at;        // where `from` begins in bytes_; `to` follows it
    uint32_t fromSize;
    uint32_t toSize;    // with the flag bits of the rule
  };

  std::string bytes_;
  std::vector<Entry> entries_;
  uint64_t unused_ = 0;  // bytes of rules that were given another `to`
};

}  // namespace velmora
