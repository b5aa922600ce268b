#include "detect/needle_search.h"

#include <bit>

namespace velmora {
namespace {

constexpr uint64_t kFreeSlot = UINT64_MAX;

uint64_t edgeKey(uint32_t node, uint8_t byte) { return uint64_t{node} << 8 | byte; }

size_t slotHash(uint64_t key) { return static_cast<size_t>((key * 0x9E3779B97F4A7C15ull) >> 29); }

}  // namespace

uint32_t NeedleSearch::childOf(uint32_t node, uint8_t byte) const {
  const uint64_t key = edgeKey(node, byte);
  for (uint64_t slot = slotHash(key) & slotMask_;; slot = (slot + 1) & slotMask_) {
    if (slotKeys_[slot] == key) return slotChildren_[slot];
    if (slotKeys_[slot] == kFreeSlot) return 0;
  }
}

NeedleSearch::NeedleSearch(const std::vector<std::string_view>& needles) {
  size_t totalBytes = 0;
  for (std::string_view needle : needles) totalBytes += needle.size();
  const size_t slots = std::bit_ceil(2 * totalBytes + 2);
  slotKeys_.assign(slots, kFreeSlot);
  slotChildren_.assign(slots, 0);
  slotMask_ = slots - 1;

  nodes_.reserve(totalBytes + 1);
  nodes_.emplace_back();
  std::vector<uint32_t> parent{kStart};
  std::vector<uint8_t> byteOf{0};
  parent.reserve(totalBytes + 1);
  byteOf.reserve(totalBytes + 1);
  for (size_t k = 0; k < needles.size(); ++k) {
    uint32_t node = kStart;
    for (const char c : needles[k]) {
      const auto byte = static_cast<uint8_t>(c);
      uint32_t* child = nullptr;
      if (node == kStart) {
        child = &root_[byte];
      } else {
        const uint64_t key = edgeKey(node, byte);
        uint64_t slot = slotHash(key) & slotMask_;
        while (slotKeys_[slot] != kFreeSlot && slotKeys_[slot] != key) slot = (slot + 1) & slotMask_;
        slotKeys_[slot] = key;
        child = &slotChildren_[slot];
      }
      if (*child == 0) {
        *child = static_cast<uint32_t>(nodes_.size());
        Node fresh;
        fresh.depth = nodes_[node].depth + 1;
        nodes_.push_back(fresh);
        parent.push_back(node);
        byteOf.push_back(byte);
      }
      node = *child;
    }
    if (node != kStart && nodes_[node].needle < 0) nodes_[node].needle = static_cast<int64_t>(k);
  }

  // Failure links, shallowest first: a node's link leads to a shallower
  // node, whose own link is then already set.
  std::vector<uint32_t> byDepth(nodes_.size());
  {
    std::vector<uint32_t> first(totalBytes + 2, 0);
    for (const Node& n : nodes_) ++first[n.depth + 1];
    for (size_t d = 1; d < first.size(); ++d) first[d] += first[d - 1];
    for (uint32_t k = 0; k < nodes_.size(); ++k) byDepth[first[nodes_[k].depth]++] = k;
  }
  for (const uint32_t k : byDepth) {
    if (k == kStart) continue;
    Node& node = nodes_[k];
    node.fail = parent[k] == kStart ? kStart : next(nodes_[parent[k]].fail, byteOf[k]);
    const uint32_t inherited = nodes_[node.fail].ends;
    if (node.needle >= 0) {
      node.ends = k;
      node.nextEnd = inherited;
    } else {
      node.ends = inherited;
    }
  }
}

}  // namespace velmora
