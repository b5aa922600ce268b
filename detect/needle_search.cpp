#include "detect/needle_search.h"

#include <algorithm>

namespace velmora {
namespace {

// The first eight bytes from `at`, zero-padded, as a number that orders as
// the bytes do.
uint64_t eightFrom(std::string_view text, size_t at) {
  uint64_t head = 0;
  for (size_t k = at; k < std::min(text.size(), at + 8); ++k) {
    head |= uint64_t{static_cast<uint8_t>(text[k])} << (56 - 8 * (k - at));
  }
  return head;
}

}  // namespace

NeedleSearch::NeedleSearch(const std::vector<std::string_view>& needles) {
  // The needles in byte order, alike ones in list order; the first sixteen
  // bytes, as two numbers, decide nearly every comparison.
  struct SortKey {
    uint64_t head;
    uint64_t next;
    uint32_t number;
  };
  std::vector<SortKey> sorted;
  sorted.reserve(needles.size());
  size_t totalBytes = 0;
  for (size_t k = 0; k < needles.size(); ++k) {
    if (needles[k].empty()) continue;
    totalBytes += needles[k].size();
    sorted.push_back({eightFrom(needles[k], 0), eightFrom(needles[k], 8), static_cast<uint32_t>(k)});
  }
  std::sort(sorted.begin(), sorted.end(), [&](const SortKey& a, const SortKey& b) {
    if (a.head != b.head) return a.head < b.head;
    if (a.next != b.next) return a.next < b.next;
    const int order = needles[a.number].compare(needles[b.number]);
    return order != 0 ? order < 0 : a.number < b.number;
  });

  // Each needle makes a node for every byte past what it shares with the one
  // before, numbered as they are made: a node's subtree follows it, and its
  // children come in byte order.
  nodes_.reserve(totalBytes + 1);
  nodes_.emplace_back();
  std::vector<uint32_t> parent{kStart};
  std::vector<uint8_t> byteOf{0};
  parent.reserve(totalBytes + 1);
  byteOf.reserve(totalBytes + 1);
  std::vector<uint32_t> path{kStart};  // the nodes along the previous needle
  std::string_view previous;
  for (const SortKey& key : sorted) {
    const std::string_view needle = needles[key.number];
    const size_t shared =
        static_cast<size_t>(std::mismatch(needle.begin(), needle.end(), previous.begin(), previous.end()).first -
                            needle.begin());
    path.resize(shared + 1);
    for (size_t at = shared; at < needle.size(); ++at) {
      const auto fresh = static_cast<uint32_t>(nodes_.size());
      Node node;
      node.depth = static_cast<uint32_t>(at + 1);
      nodes_.push_back(node);
      parent.push_back(path.back());
      byteOf.push_back(static_cast<uint8_t>(needle[at]));
      path.push_back(fresh);
    }
    if (nodes_[path.back()].needle < 0) nodes_[path.back()].needle = static_cast<int32_t>(key.number);
    previous = needle;
  }
  std::vector<SortKey>().swap(sorted);

  // The edges, each node's in one run: children are numbered in byte order,
  // so walking the nodes in order fills every run in order.
  for (uint32_t k = 1; k < nodes_.size(); ++k) {
    if (parent[k] == kStart) {
      root_[byteOf[k]] = k;
    } else {
      ++nodes_[parent[k]].edgeCount;
    }
  }
  uint32_t edges = 0;
  for (Node& node : nodes_) {
    node.firstEdge = edges;
    edges += node.edgeCount;
  }
  edgeBytes_.resize(edges);
  edgeChildren_.resize(edges);
  {
    std::vector<uint32_t> filled(nodes_.size(), 0);
    for (uint32_t k = 1; k < nodes_.size(); ++k) {
      if (parent[k] == kStart) continue;
      const uint32_t at = nodes_[parent[k]].firstEdge + filled[parent[k]]++;
      edgeBytes_[at] = byteOf[k];
      edgeChildren_[at] = k;
    }
  }

  // Failure links, shallowest first: a node's link leads to a shallower
  // node, whose own link is then already set.
  std::vector<uint32_t> byDepth(nodes_.size());
  {
    std::vector<uint32_t> first(nodes_.size() + 1, 0);
    size_t deepest = 0;
    for (const Node& n : nodes_) {
      ++first[n.depth + 1];
      deepest = std::max<size_t>(deepest, n.depth);
    }
    first.resize(deepest + 2);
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
