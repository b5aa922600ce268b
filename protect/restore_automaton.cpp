// RestoreAutomaton built whole from a pattern list: its trie, its tables
// and its start filter.
#include "protect/restore_automaton.h"

#include <algorithm>
#include <utility>


namespace velmora {
namespace {

// The first eight bytes of `text`, zero-padded, as a number that orders as
// the bytes do.
uint64_t headOf(std::string_view text) {
  uint64_t head = 0;
  const size_t length = std::min<size_t>(text.size(), 8);
  for (size_t k = 0; k < length; ++k) head |= uint64_t{static_cast<uint8_t>(text[k])} << (56 - 8 * k);
  return head;
}


}  // namespace

void RestoreAutomaton::build(const std::vector<RestorePattern>& patterns) {
  build(std::vector<RestorePattern>(patterns));
}

void RestoreAutomaton::build(std::vector<RestorePattern>&& given) {
  max_pattern_length_ = 0;
  // Held until the patterns are in the list, and no longer.
  std::vector<RestorePattern> patterns = std::move(given);
  std::erase_if(patterns, [](const RestorePattern& pattern) { return pattern.from.empty(); });
  first_failing_.clear();
  next_failing_.clear();
  previous_failing_.clear();

  // The trie is laid down in byte order of the patterns: each shares with
  // the one before exactly the path it shares with any before it, so no
  // node is ever looked up, only created below the common prefix. The
  // first sixteen bytes, as two numbers, decide nearly every comparison.
  // The key holds where the bytes are, so that the passes in sorted order
  // need not visit the patterns themselves.
  struct SortKey {
    uint64_t head;
    uint64_t next;  // the eight bytes after the head
    const char* data;
    size_t size;
    uint32_t number;
    uint32_t shared;  // bytes shared with the pattern sorted before it
    std::string_view from() const { return {data, size}; }
  };
  std::vector<SortKey> sorted;
  sorted.reserve(patterns.size());
  for (size_t k = 0; k < patterns.size(); ++k) {
    const std::string_view from = patterns[k].from;
    max_pattern_length_ = std::max(max_pattern_length_, from.size());
    sorted.push_back({headOf(from), headOf(from.substr(std::min<size_t>(from.size(), 8))), from.data(), from.size(),
                      static_cast<uint32_t>(k), 0});
  }
  std::sort(sorted.begin(), sorted.end(), [](const SortKey& a, const SortKey& b) {
    if (a.head != b.head) return a.head < b.head;
    if (a.next != b.next) return a.next < b.next;
    const int order = a.from().compare(b.from());
    return order != 0 ? order < 0 : a.number < b.number;
  });

  // Each pattern makes a node for every byte past what it shares with the
  // one before. The shallow nodes, which the dense rows cover, come first,
  // breadth first (at each depth they are made in byte order); the deeper
  // ones follow in the order they are made, so that the nodes along one
  // pattern lie next to each other where a scan reads them. A node's
  // incoming edge is the one just before its own number.
  std::array<uint32_t, kDenseDepth + 2> next_at_depth{};  // numbers for shallow nodes
  size_t count = 1;
  {
    std::array<uint32_t, kDenseDepth + 1> at_depth{};
    at_depth[0] = 1;
    std::string_view previous;
    for (SortKey& key : sorted) {
      const std::string_view from = key.from();
      const auto mismatch = std::mismatch(from.begin(), from.end(), previous.begin(), previous.end());
      key.shared = static_cast<uint32_t>(mismatch.first - from.begin());
      for (size_t depth = key.shared + 1; depth <= std::min<size_t>(from.size(), kDenseDepth); ++depth) {
        ++at_depth[depth];
      }
      count += from.size() - key.shared;
      previous = from;
    }
    for (size_t depth = 1; depth < next_at_depth.size(); ++depth) {
      next_at_depth[depth] = next_at_depth[depth - 1] + at_depth[depth - 1];
    }
  }
  const uint32_t shallow = next_at_depth[kDenseDepth + 1];
  nodes_.assign(count, Node{});
  far_first_edges_.clear();
  edge_next_.assign(count - 1, kNone);
  edge_byte_.assign(count - 1, 0);
  byte_class_.fill(0);
  uint32_t next_deep = shallow;
  std::vector<uint32_t> path{0};  // the nodes along the previous pattern
  for (const SortKey& key : sorted) {
    const std::string_view from = key.from();
    // Where this pattern leaves the previous one's path, the child there is
    // the last one made below that node: the new child's elder sibling.
    uint32_t elder = key.shared + 1 < path.size() ? path[key.shared + 1] : kNone;
    path.resize(key.shared + 1);
    for (size_t at = key.shared; at < from.size(); ++at) {
      const auto depth = static_cast<uint32_t>(at + 1);
      const uint32_t fresh = depth <= kDenseDepth ? next_at_depth[depth]++ : next_deep++;
      const auto byte = static_cast<uint8_t>(from[at]);
      nodes_[fresh].depth = depth;
      edge_byte_[fresh - 1] = byte;
      byte_class_[byte] = 1;
      if (elder != kNone) {
        edge_next_[elder - 1] = fresh - 1;
      } else {
        setFirstEdge(path.back(), fresh - 1);
      }
      elder = kNone;
      path.push_back(fresh);
    }
    // The first pattern with a given `from` keeps it; alike ones sort in
    // list order.
    if (nodes_[path.back()].output < 0) nodes_[path.back()].output = static_cast<int32_t>(key.number);
  }

  // The dense rows are filled as the failure links are set, shallow to
  // deep: a row is complete once its node's link is, and the links of
  // deeper nodes then follow the rows instead of walking edge lists.
  class_count_ = 1;
  for (auto& cls : byte_class_) {
    if (cls != 0) cls = static_cast<uint16_t>(class_count_++);
  }
  const size_t row_budget = std::max<size_t>(1, kDenseEntryBudget / class_count_);
  dense_nodes_ = static_cast<uint32_t>(std::min<size_t>(shallow, row_budget));
  dense_.assign(size_t{dense_nodes_} * class_count_, 0);
  std::vector<uint32_t> queue;
  queue.reserve(count);
  queue.push_back(0);
  for (size_t taken = 0; taken < queue.size(); ++taken) {
    const uint32_t k = queue[taken];
    if (k < dense_nodes_) {
      uint32_t* row = dense_.data() + size_t{k} * class_count_;
      // A failure target is shallower, so its row is complete already.
      if (k != 0) {
        const uint32_t* fail_row = dense_.data() + size_t{nodes_[k].fail} * class_count_;
        std::copy(fail_row, fail_row + class_count_, row);
      }
      for (uint32_t e = firstEdge(k); e != kNone; e = edge_next_[e]) {
        row[byte_class_[edge_byte_[e]]] = childOf(e);
      }
    }
    for (uint32_t e = firstEdge(k); e != kNone; e = edge_next_[e]) {
      const uint32_t child = childOf(e);
      uint32_t fail = 0;
      if (k != 0) {
        // Every node the parent's target leads through is shallower than
        // the child, so its row and link are set.
        fail = step(nodes_[k].fail, edge_byte_[e]);
        if (fail == child) fail = 0;
      }
      Node& node = nodes_[child];
      node.fail = fail;
      if (node.output < 0) node.output = nodes_[fail].output;
      queue.push_back(child);
    }
  }

  // Sorted patterns give their starts sorted too.
  std::vector<std::string_view> starts;
  for (const SortKey& key : sorted) {
    const std::string_view start = key.from().substr(0, StartFilter::kPrefixBytes);
    if (starts.empty() || starts.back() != start) starts.push_back(start);
  }
  std::vector<SortKey>().swap(sorted);

  size_t bytes = 0;
  for (const RestorePattern& pattern : patterns) bytes += pattern.from.size() + pattern.to.size();
  patterns_.clear();
  patterns_.reserve(patterns.size(), bytes);
  pattern_shape_.resize(patterns.size());
  for (size_t k = 0; k < patterns.size(); ++k) {
    patterns_.push_back(patterns[k].from, patterns[k].to, patterns[k].wholeWord, patterns[k].wholeToken);
    pattern_shape_[k] = shapeOf(patterns[k].from, patterns[k].wholeWord, patterns[k].wholeToken);
  }

  // A pattern whose `from` an earlier one holds is none, as when added.
  any_case_.reset();
  any_case_sources_.clear();
  std::vector<RestorePattern> folded;
  for (size_t k = 0; k < patterns.size(); ++k) {
    if (!patterns[k].anyCase || find(patterns[k].from) != static_cast<int64_t>(k)) continue;
    folded.push_back({asciiLower(patterns[k].from), {}});
    any_case_sources_.push_back(static_cast<uint32_t>(k));
  }
  if (!folded.empty()) {
    any_case_ = std::make_shared<RestoreAutomaton>();
    any_case_->starts_in_every_case_ = true;
    any_case_->build(std::move(folded));
  }
  if (starts_in_every_case_) {
    rebuildStarts();
  } else {
    buildScanTables(starts, patterns.size());
  }
}

void RestoreAutomaton::buildScanTables(const std::vector<std::string_view>& starts, size_t patterns) {
  start_filter_.buildDistinct(starts, patterns);
}

void RestoreAutomaton::setFirstEdge(uint32_t node, uint32_t edge) {
  if (edge == node) {
    nodes_[node].child_next = 1;
  } else {
    far_first_edges_[node] = edge;
    nodes_[node].child_far = 1;
  }
}

}  // namespace velmora
