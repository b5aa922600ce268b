#pragma once

// The tokenizer's tables, shared by the file reader that fills them and the
// encoder that reads them.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string_view>
#include <utility>
#include <vector>

#include "detect/large_array.h"
#include "detect/tokenizer.h"

namespace velmora {

inline uint64_t pairKey(int32_t left, int32_t right) {
  return (static_cast<uint64_t>(static_cast<uint32_t>(left)) << 32) | static_cast<uint32_t>(right);
}

// An open-addressing table from 64-bit keys, sized once for what it is
// expected to hold: one multiply and usually one probe per look-up, where the
// merge and code-point look-ups of encode spend their time. It doubles only
// when it was told too little.
template <typename Value>
class FlatTable {
 public:
  explicit FlatTable(size_t capacity = 0) { allocate(slotsFor(capacity)); }

  // Adds the pair unless the key is already there.
  void tryEmplace(uint64_t key, const Value& value) {
    if ((size_ + 1) * 3 > slots_.size() * 2) grow();
    for (size_t i = slotOf(key);; i = (i + 1) & (slots_.size() - 1)) {
      if (slots_[i].stored == ~key) return;
      if (slots_[i].stored == 0) {
        slots_[i] = {~key, value};
        ++size_;
        return;
      }
    }
  }

  // Starts fetching the slot of a key that is stored or looked up soon.
  void prefetch(uint64_t key) const { __builtin_prefetch(&slots_[slotOf(key)]); }

  const Value* find(uint64_t key) const {
    if (key == kEmpty) return nullptr;
    for (size_t i = slotOf(key);; i = (i + 1) & (slots_.size() - 1)) {
      if (slots_[i].stored == ~key) return &slots_[i].value;
      if (slots_[i].stored == 0) return nullptr;
    }
  }

 private:
  static constexpr uint64_t kEmpty = ~uint64_t{0};  // no key is all ones, so a slot holding 0 is free
  size_t slotOf(uint64_t key) const { return static_cast<size_t>((key * 0x9E3779B97F4A7C15ull) >> shift_); }

  // At most two thirds full: short probes without twice the memory.
  static size_t slotsFor(size_t capacity) {
    size_t slots = 2;
    while (slots * 2 < capacity * 3) slots *= 2;
    return slots;
  }
  void allocate(size_t slots) {
    unsigned bits = 1;
    while ((size_t{1} << bits) < slots) ++bits;
    shift_ = 64 - bits;
    slots_ = LargeArray<Slot>(size_t{1} << bits);
    size_ = 0;
  }
  void grow() {
    LargeArray<Slot> old = std::move(slots_);
    allocate(old.size() * 2);
    for (const Slot& slot : old) {
      if (slot.stored != 0) tryEmplace(~slot.stored, slot.value);
    }
  }

  struct Slot {
    uint64_t stored;  // the key's complement, 0 while free
    Value value;
  };
  LargeArray<Slot> slots_;
  unsigned shift_ = 63;
  size_t size_ = 0;
};

// The bytes of one code point (at most four) and their count as one key.
inline uint64_t codePointKey(std::string_view bytes) {
  uint64_t key = static_cast<uint64_t>(bytes.size()) << 32;
  for (size_t i = 0; i < bytes.size(); ++i) key |= static_cast<uint64_t>(static_cast<unsigned char>(bytes[i])) << (8 * i);
  return key;
}

// A merge's rank and the id of the merged token (-1 when the joined text is
// no token, which ends the merging of a word).
struct Merge {
  int32_t rank = -1;
  int32_t merged = -1;
};

struct Tokenizer::State {
  FlatTable<Merge> merges;  // by pair key
  // What encode appends for a code point of one byte: its token, else its
  // byte token, else the unk token.
  std::array<int32_t, 256> singleBytes{};
  FlatTable<int32_t> codePoints;  // tokens of two to four bytes, by codePointKey
  std::array<int32_t, 256> byteTokens{};
  int32_t bos = -1;
  int32_t eos = -1;
  int32_t unk = -1;
  int32_t marker = -1;

  // Merges the word that makes up the tokens from `first` on, in place.
  // `ranks` is scratch space: the merge of each adjacent pair of the word.
  void mergeWord(std::vector<TokenSpan>& tokens, size_t first, std::vector<Merge>& ranks) const;

  Merge mergeOf(const TokenSpan& left, const TokenSpan& right) const {
    const Merge* found = merges.find(pairKey(left.id, right.id));
    return found == nullptr ? Merge{} : *found;
  }
};

// The tables of a tokenizer.json text; throws JsonScanError for text that
// is no JSON, TokenizerFileError for JSON that is no usable tokenizer.
std::unique_ptr<Tokenizer::State> readTokenizer(std::string_view text);

// What makes a tokenizer file unusable, without the file's name.
class TokenizerFileError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

}  // namespace velmora
