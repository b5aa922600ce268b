// RestoreAutomaton grown in place, pattern by pattern.
#include "protect/restore_automaton.h"

#include <algorithm>
#include <cassert>
#include <string>
#include <utility>
#include <vector>

namespace velmora {

int64_t RestoreAutomaton::find(std::string_view from) const {
  if (from.empty() || nodes_.empty()) return -1;
  uint32_t node = 0;
  for (char c : from) {
    node = edge(node, static_cast<uint8_t>(c));
    if (node == 0) return -1;
  }
  return ownsOutput(node) ? nodes_[node].output : -1;
}

void RestoreAutomaton::retarget(size_t index, std::string to, bool wholeWord, bool wholeToken) {
  patterns_.retarget(index, to, wholeWord, wholeToken);
  pattern_shape_[index] = shapeOf(patterns_[index].from, wholeWord, wholeToken);
}

// Growing in place keeps the automaton exactly as a build over the longer
// list makes it: every node's failure link and output, and the dense
// rows, are what they would be there. A new node's link is found as a build
// finds it; the nodes whose longest suffix in the trie is now the new node
// all lie below its parent in the failure tree, which is why that tree is
// kept.
int64_t RestoreAutomaton::add(const RestorePattern& pattern) {
  if (pattern.from.empty()) return -1;
  if (nodes_.empty()) build({});
  keepFailureTree();
  uint32_t node = 0;
  size_t at = 0;
  for (; at < pattern.from.size(); ++at) {
    const uint32_t child = edge(node, static_cast<uint8_t>(pattern.from[at]));
    if (child == 0) break;
    node = child;
  }
  if (at == pattern.from.size() && ownsOutput(node)) return nodes_[node].output;
  for (; at < pattern.from.size(); ++at) node = addNode(node, static_cast<uint8_t>(pattern.from[at]));

  const auto number = static_cast<int32_t>(patterns_.size());
  patterns_.push_back(pattern.from, pattern.to, pattern.wholeWord, pattern.wholeToken);
  pattern_shape_.push_back(shapeOf(pattern.from, pattern.wholeWord, pattern.wholeToken));
  max_pattern_length_ = std::max(max_pattern_length_, pattern.from.size());
  // Every node whose chain meets this one before any other node with a
  // pattern of its own now ends in this pattern.
  nodes_[node].output = number;
  forEachFailingBelow(node, [&](uint32_t below) {
    if (ownsOutput(below)) return false;
    nodes_[below].output = number;
    return true;
  });
  addStart(pattern.from);
  if (pattern.anyCase) addAnyCase(pattern.from, static_cast<size_t>(number));
  return number;
}

void RestoreAutomaton::addAnyCase(std::string_view from, size_t pattern) {
  const std::string lowered = asciiLower(from);
  if (!any_case_) {
    any_case_ = std::make_shared<RestoreAutomaton>();
    any_case_->starts_in_every_case_ = true;
  } else if (any_case_.use_count() > 1) {
    // A copy of this automaton may be scanning with it.
    any_case_ = std::make_shared<RestoreAutomaton>(*any_case_);
  }
  const int64_t folded = any_case_->add({lowered, {}});
  if (folded == static_cast<int64_t>(any_case_sources_.size())) {
    any_case_sources_.push_back(static_cast<uint32_t>(pattern));
  }
}

std::vector<std::string> RestoreAutomaton::anyCaseStarts(std::string_view from) {
  std::string start;
  std::vector<size_t> letters;
  for (const char c : from.substr(0, StartFilter::kPrefixBytes)) {
    const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (letter && letters.size() == 4) break;
    if (letter) letters.push_back(start.size());
    start += c;
  }
  std::vector<std::string> starts;
  starts.reserve(size_t{1} << letters.size());
  for (size_t mask = 0; mask < (size_t{1} << letters.size()); ++mask) {
    std::string writing = start;
    for (size_t k = 0; k < letters.size(); ++k) {
      char& c = writing[letters[k]];
      const bool capital = ((mask >> k) & 1) != 0;
      if (capital && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
      if (!capital && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    starts.push_back(std::move(writing));
  }
  return starts;
}

void RestoreAutomaton::rebuildStarts() {
  std::vector<std::string> writings;
  std::vector<std::string_view> starts;
  starts.reserve(patterns_.size());
  for (size_t k = 0; k < patterns_.size(); ++k) {
    if (!starts_in_every_case_) {
      starts.push_back(patterns_[k].from.substr(0, StartFilter::kPrefixBytes));
      continue;
    }
    for (std::string& start : anyCaseStarts(patterns_[k].from)) writings.push_back(std::move(start));
  }
  starts.insert(starts.end(), writings.begin(), writings.end());
  start_filter_.build(starts);
}

void RestoreAutomaton::keepFailureTree() {
  if (!first_failing_.empty()) return;
  first_failing_.assign(nodes_.size(), kNone);
  next_failing_.assign(nodes_.size(), kNone);
  previous_failing_.assign(nodes_.size(), kNone);
  for (uint32_t k = 1; k < nodes_.size(); ++k) linkFailure(k, nodes_[k].fail);
}

void RestoreAutomaton::linkFailure(uint32_t node, uint32_t fail) {
  nodes_[node].fail = fail;
  previous_failing_[node] = kNone;
  next_failing_[node] = first_failing_[fail];
  if (first_failing_[fail] != kNone) previous_failing_[first_failing_[fail]] = node;
  first_failing_[fail] = node;
}

void RestoreAutomaton::unlinkFailure(uint32_t node) {
  const uint32_t previous = previous_failing_[node];
  const uint32_t next = next_failing_[node];
  if (previous != kNone) {
    next_failing_[previous] = next;
  } else {
    first_failing_[nodes_[node].fail] = next;
  }
  if (next != kNone) previous_failing_[next] = previous;
}

template <typename Visit>
void RestoreAutomaton::forEachFailingBelow(uint32_t top, Visit visit) {
  std::vector<uint32_t> pending;
  for (uint32_t k = first_failing_[top]; k != kNone; k = next_failing_[k]) pending.push_back(k);
  while (!pending.empty()) {
    const uint32_t node = pending.back();
    pending.pop_back();
    if (!visit(node)) continue;
    for (uint32_t k = first_failing_[node]; k != kNone; k = next_failing_[k]) pending.push_back(k);
  }
}

uint32_t RestoreAutomaton::addNode(uint32_t parent, uint8_t byte) {
  const auto fresh = static_cast<uint32_t>(nodes_.size());
  Node node;
  node.depth = nodes_[parent].depth + 1;
  nodes_.push_back(node);
  first_failing_.push_back(kNone);
  next_failing_.push_back(kNone);
  previous_failing_.push_back(kNone);

  uint32_t fail = 0;
  if (parent != 0) {
    uint32_t f = nodes_[parent].fail;
    while (f != 0 && edge(f, byte) == 0) f = nodes_[f].fail;
    fail = edge(f, byte);
  }
  // A node with no pattern of its own matches what its failure target does.
  linkFailure(fresh, fail);
  nodes_[fresh].output = nodes_[fail].output;
  addEdge(parent, byte, fresh);

  // The nodes over `byte` from below the parent whose chain meets no other
  // edge over it on the way fail to the new node now: their link was the
  // new node's, so what they match stays as it was.
  std::vector<uint32_t> relinked;
  if (parent == 0) {
    // Below the root lies every node, and a walk of the whole failure tree
    // costs many times one pass over the edges: those are the nodes over
    // `byte` that failed to the root, no longer suffix of theirs being in
    // the trie. Each node's incoming edge is the one just before its own
    // number.
    assert(edge_next_.size() + 1 == nodes_.size());
    for (uint32_t k = 1; k < fresh; ++k) {
      if (edge_byte_[k - 1] == byte && nodes_[k].fail == 0) relinked.push_back(k);
    }
  } else {
    forEachFailingBelow(parent, [&](uint32_t below) {
      if (below == fresh) return false;
      const uint32_t child = edge(below, byte);
      if (child == 0) return true;
      relinked.push_back(child);
      return false;
    });
  }
  for (const uint32_t child : relinked) {
    unlinkFailure(child);
    linkFailure(child, fresh);
  }
  return fresh;
}

void RestoreAutomaton::addEdge(uint32_t node, uint8_t byte, uint32_t child) {
  const uint16_t cls = classOf(byte);
  // The child is the node made last, so the edge pushed now is the one
  // numbered below it.
  assert(childOf(static_cast<uint32_t>(edge_next_.size())) == child);
  const auto fresh = static_cast<uint32_t>(edge_next_.size());
  // A new edge goes second in the node's list, so that a first edge to the
  // node numbered next stays where it is.
  const uint32_t first = firstEdge(node);
  const uint32_t next = first != kNone ? edge_next_[first] : kNone;
  edge_next_.push_back(next);
  edge_byte_.push_back(byte);
  if (first != kNone) {
    edge_next_[first] = fresh;
  } else {
    setFirstEdge(node, fresh);
  }

  // Dense rows of nodes whose chain reaches this node before any other edge
  // over the byte now lead to the child. A node fails to a shallower one,
  // so only below the root and the nodes one byte deep are there rows; they
  // are looked at one by one, since a walk would also pass every deep node
  // failing to this one.
  if (node < dense_nodes_) dense_[size_t{node} * class_count_ + cls] = child;
  if (nodes_[node].depth < kDenseDepth) {
    const auto row = [&](uint32_t k) { return dense_.data() + size_t{k} * class_count_; };
    // A row leads over the byte to a child of its own node, one deeper, or
    // to where the node's chain leads, no deeper than the node itself.
    const auto edgeOver = [&](uint32_t k) {
      return k < dense_nodes_ ? nodes_[row(k)[cls]].depth == nodes_[k].depth + 1 : edge(k, byte) != 0;
    };
    for (uint32_t k = 1; k < dense_nodes_; ++k) {
      if (k == node) continue;
      uint32_t at = k;
      while (at != node && nodes_[at].depth > nodes_[node].depth && at != child && !edgeOver(at)) {
        at = nodes_[at].fail;
      }
      if (at == node) row(k)[cls] = child;
    }
  }
}

uint16_t RestoreAutomaton::classOf(uint8_t byte) {
  if (byte_class_[byte] != 0) return byte_class_[byte];
  // A byte new to every pattern: no node has an edge over it yet, so its
  // column is all root. The rows are laid out again, fewer if the budget
  // says so.
  const uint32_t old_width = class_count_;
  byte_class_[byte] = static_cast<uint16_t>(class_count_++);
  const size_t row_budget = std::max<size_t>(1, kDenseEntryBudget / class_count_);
  const auto rows = static_cast<uint32_t>(std::min<size_t>(dense_nodes_, row_budget));
  std::vector<uint32_t> dense(size_t{rows} * class_count_, 0);
  for (uint32_t k = 0; k < rows; ++k) {
    std::copy_n(dense_.data() + size_t{k} * old_width, old_width, dense.data() + size_t{k} * class_count_);
  }
  dense_ = std::move(dense);
  dense_nodes_ = rows;
  return byte_class_[byte];
}

void RestoreAutomaton::addStart(std::string_view from) {
  if (!starts_in_every_case_) {
    if (!start_filter_.add(from.substr(0, StartFilter::kPrefixBytes))) rebuildStarts();
    return;
  }
  for (const std::string& start : anyCaseStarts(from)) {
    if (!start_filter_.add(start)) {
      rebuildStarts();
      return;
    }
  }
}

}  // namespace velmora
