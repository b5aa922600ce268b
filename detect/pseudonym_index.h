#pragma once

#include <cstddef>
#include <functional>
#include <iterator>
#include <map>
#include <string>
#include <string_view>
#include <unordered_set>

namespace velmora {

class Vault;

// A vault's way from pseudonym to original. It holds no strings of its own:
// each entry is the vault's original-to-pseudonym node that holds the pair,
// looked up by that node's pseudonym, so a pair costs one small node here
// rather than a second copy of both strings. Only the vault changes it, and
// takes an entry out before its node changes or goes.
class PseudonymIndex {
 public:
  // The vault's pairs by original, whose nodes the entries point at.
  using Pairs = std::map<std::string, std::string, std::less<>>;

  // One pair as found by its pseudonym; views of the vault's own strings.
  struct Entry {
    std::string_view first;   // the pseudonym
    std::string_view second;  // the original
  };

 private:
  using Node = Pairs::const_iterator;
  // By the node's pseudonym. noexcept, so the set recomputes hashes rather
  // than keeping one per entry.
  struct NodeHash {
    using is_transparent = void;
    size_t operator()(std::string_view pseudonym) const noexcept { return std::hash<std::string_view>{}(pseudonym); }
    size_t operator()(Node node) const noexcept { return (*this)(node->second); }
  };
  struct NodeEqual {
    using is_transparent = void;
    bool operator()(Node a, Node b) const noexcept { return a->second == b->second; }
    bool operator()(std::string_view a, Node b) const noexcept { return a == b->second; }
    bool operator()(Node a, std::string_view b) const noexcept { return a->second == b; }
  };
  using Nodes = std::unordered_set<Node, NodeHash, NodeEqual>;

 public:
  class const_iterator {
   public:
    using iterator_concept = std::forward_iterator_tag;
    using iterator_category = std::input_iterator_tag;
    using value_type = Entry;
    using difference_type = std::ptrdiff_t;
    using reference = Entry;

    // What `->` reaches through: the entry, kept while it is read.
    struct Arrow {
      Entry entry;
      const Entry* operator->() const { return &entry; }
    };

    const_iterator() = default;
    Entry operator*() const { return {(*at_)->second, (*at_)->first}; }
    Arrow operator->() const { return {**this}; }
    const_iterator& operator++() {
      ++at_;
      return *this;
    }
    const_iterator operator++(int) {
      const const_iterator was = *this;
      ++at_;
      return was;
    }
    bool operator==(const const_iterator&) const = default;

   private:
    friend class PseudonymIndex;
    explicit const_iterator(Nodes::const_iterator at) : at_(at) {}
    Nodes::const_iterator at_;
  };
  using iterator = const_iterator;

  const_iterator begin() const { return const_iterator(nodes_.begin()); }
  const_iterator end() const { return const_iterator(nodes_.end()); }
  const_iterator find(std::string_view pseudonym) const { return const_iterator(nodes_.find(pseudonym)); }
  bool contains(std::string_view pseudonym) const { return nodes_.contains(pseudonym); }
  size_t size() const { return nodes_.size(); }
  bool empty() const { return nodes_.empty(); }

 private:
  friend class Vault;

  // The node's pseudonym finds this node from now on, whichever it found before.
  void point(Node node);
  // Takes the node's pseudonym out, where it finds this very node.
  void dropIfAt(Node node);

  Nodes nodes_;
};

}  // namespace velmora
