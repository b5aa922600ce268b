#pragma once

#include <algorithm>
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
  // The trie is laid down from the needles in byte order, so a node's
  // descendants follow it and the nodes along one needle lie side by side;
  // its edges are a run of `edgeBytes_` and `edgeChildren_` in byte order.
  // A pass over a long text then reads the trie where the last step left
  // off, instead of at random places in a table of every edge: a list of
  // many thousand values would otherwise wait on memory at nearly every
  // byte.
  struct Node {
    uint32_t fail = kStart;
    // This node when a needle ends here, else the nearest along the failure
    // links that ends one; kStart for none.
    uint32_t ends = kStart;
    // The next node along the failure links from this one that ends a needle.
    uint32_t nextEnd = kStart;
    uint32_t depth = 0;
    uint32_t firstEdge = 0;
    uint32_t edgeCount = 0;
    int32_t needle = -1;
  };

  // Past this many edges a node's run is halved rather than read through.
  static constexpr uint32_t kEdgesReadThrough = 16;

  uint32_t childOf(uint32_t node, uint8_t byte) const {
    const Node& n = nodes_[node];
    const uint8_t* bytes = edgeBytes_.data() + n.firstEdge;
    uint32_t k = 0;
    if (n.edgeCount > kEdgesReadThrough) {
      k = static_cast<uint32_t>(std::lower_bound(bytes, bytes + n.edgeCount, byte) - bytes);
    } else {
      while (k < n.edgeCount && bytes[k] < byte) ++k;
    }
    return k < n.edgeCount && bytes[k] == byte ? edgeChildren_[n.firstEdge + k] : 0;
  }

  std::vector<Node> nodes_;
  std::array<uint32_t, 256> root_{};
  std::vector<uint8_t> edgeBytes_;      // per edge below the root, by parent, in byte order
  std::vector<uint32_t> edgeChildren_;  // the node each edge leads to
};

}  // namespace velmora
