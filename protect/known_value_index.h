#pragma once

#include <array>
#include <bitset>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "detect/vault.h"

namespace velmora {

// Finds the originals of one pseudonym map in a text in one pass: each
// original is filed under its first bytes, so a text costs one look-up per
// position (most passed over by a bit table of first byte pairs) and adding
// an original costs one insertion, however large the map has grown. A map
// that changed in any other way (a load, a reset) is noticed by its size and
// indexed afresh.
class KnownValueIndex {
 public:
  // An original the caller has just added to `map`.
  void noteAdded(std::string original);

  // Every occurrence of every original of `map` in `text`, overlapping ones
  // included, as (start, end, original) in no particular order.
  struct Occurrence {
    size_t start;
    size_t end;
    std::string_view original;
  };
  std::vector<Occurrence> occurrences(const Vault& map, std::string_view text);

  // Whether any original of `map` occurs in `text`.
  bool anyIn(const Vault& map, std::string_view text);

 private:
  static constexpr size_t kKeyBytes = 4;

  void refresh(const Vault& map);
  // Calls found(start, end, original) for each occurrence until it returns
  // true.
  void scan(std::string_view text,
            const std::function<bool(size_t, size_t, std::string_view)>& found) const;

  // Node-based, so the strings stay where they are as the set grows.
  std::unordered_set<std::string, TransparentStringHash, std::equal_to<>> originals;
  // Per first kKeyBytes bytes, the lengths of the originals that begin with
  // them, ascending, each once.
  std::unordered_map<uint32_t, std::vector<uint32_t>> lengthsByStart;
  // Bit (first << 8 | second byte) for every original of two bytes or more.
  std::bitset<65536> startPairs;
  // Lengths below kKeyBytes that some original has.
  std::array<bool, kKeyBytes> shortLengths{};
};

}  // namespace velmora
