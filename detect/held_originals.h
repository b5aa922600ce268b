#pragma once

#include <bitset>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "detect/surrogate_secret.h"
#include "detect/text_set.h"

namespace velmora {

// The texts of one detection's finds, asked whether a proposed replacement
// holds one of them: such a replacement would carry the value out in clear.
// Any set of texts asked whether one stands inside a candidate is kept so.
// Keeps views; the texts must outlive it.
class HeldOriginals {
 public:
  // False when the text was there already (or is empty).
  bool add(std::string_view original);
  bool empty() const { return originals_.empty(); }
  // Whether any added text occurs in `replacement`.
  bool heldIn(std::string_view replacement) const;

 private:
  void markShape(uint64_t hash);
  // Whether the piece of `length` bytes at `at` is a text of the set.
  bool holdsAt(std::string_view replacement, size_t at, size_t length) const;

  TextSet originals_;
  std::bitset<256> singleBytes_;
  // Per first two bytes: the lengths of the texts that begin with them
  // (once the length bits below are kept, of the longer ones only).
  std::unordered_map<uint16_t, std::vector<uint32_t>> lengthsByStart_;
  // A bit per first two bytes, once there are enough texts to pay for its
  // 8 KiB (a conversation's vault keeps two of these sets); before that the
  // map above answers.
  std::vector<uint64_t> starts_;
  // Per first two bytes, once the set is large: bit n for a text of n + 2
  // bytes, the top bit for any longer one, which the map above lists. A
  // question about a large set then reads no list for most pieces.
  std::vector<uint32_t> lengthBits_;
  void markLength(uint16_t start, size_t length);

  // A bit per hash of the first bytes and the length of each text: most
  // pieces of a candidate that begin like some text are turned away here,
  // before a lookup in the set. It grows with the texts.
  std::vector<uint64_t> shapes_;
  int shapeShift_ = 64;
  size_t shaped_ = 0;  // texts of two bytes or more
};

// The proposal when it holds none of the finds' texts, else the first that
// holds none of the value's own surrogate and its fallbacks; empty when every
// one does.
std::string replacementHoldingNone(const SurrogateSecret& secret, std::string proposal, std::string_view type,
                                   std::string_view value, const HeldOriginals& originals);

}  // namespace velmora
