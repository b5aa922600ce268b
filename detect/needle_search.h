#pragma once

#include <array>
#include <cstdint>
#include <string_view>
#include <vector>

namespace velmora {

// Finds many distinct byte strings in one pass over a text, in time linear in
// the text and the occurrences however much the strings have in common (a
// list of numbers that all begin with "+49" costs what one number does). The
// caller walks the text: `next` per byte, then `forEachEnding` for the
// needles that end there. Immutable once built; the needles must outlive it.
class NeedleSearch {
 public:
  // Needles must be distinct; empty ones are never found.
  explicit NeedleSearch(const std::vector<std::string_view>& needles);

  static constexpr uint32_t kStart = 0;

  // The state after `byte` in state `node`.
  uint32_t next(uint32_t node, uint8_t byte) const {
    while (node != kStart) {
      if (const uint32_t child = childOf(node, byte)) return child;
      node = nodes_[node].fail;
    }
    return root_[byte];
  }
  // Whether some needle begins with `byte`; in the start state every other
  // byte can be passed over.
  bool begins(uint8_t byte) const { return root_[byte] != 0; }

  // Calls found(needle index, needle length) for each needle that ends with
  // the byte that led to `node`, the longest first.
  template <typename F>
  void forEachEnding(uint32_t node, F&& found) const {
    for (uint32_t at = nodes_[node].ends; at != kStart; at = nodes_[at].nextEnd) {
      found(static_cast<size_t>(nodes_[at].needle), nodes_[at].depth);
    }
  }

 private:
  struct Node {
    uint32_t fail = kStart;
    // This node when a needle ends here, else the nearest along the failure
    // links that ends one; kStart for none.
    uint32_t ends = kStart;
    // The next node along the failure links from this one that ends a needle.
    uint32_t nextEnd = kStart;
    uint32_t depth = 0;
    int64_t needle = -1;
  };

  uint32_t childOf(uint32_t node, uint8_t byte) const;

  std::vector<Node> nodes_;
  std::array<uint32_t, 256> root_{};
  // Trie edges below the root in an open-addressed table keyed by
  // (node, byte): a node costs no allocation of its own.
  std::vector<uint64_t> slotKeys_;
  std::vector<uint32_t> slotChildren_;
  uint64_t slotMask_ = 0;
};

}  // namespace velmora
