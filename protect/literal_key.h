#pragma once

#include <cstddef>
#include <cstdint>
#include <unordered_set>

namespace velmora {

// One raw string literal: its length, two keyed 64-bit hashes of its bytes,
// and whether it is rewritten as nested JSON.
struct LiteralKey {
  uint64_t low = 0;
  uint64_t high = 0;
  uint64_t length = 0;
  bool nested = false;

  bool operator==(const LiteralKey&) const = default;
};

struct LiteralKeyHash {
  size_t operator()(const LiteralKey& key) const { return static_cast<size_t>(key.low); }
};

// Literals of a conversation's bodies in which the egress guard found none
// of the vault's originals, in any reading, while the vault held `pairs`
// pairs: a resent literal is not read again until a pair is added. Bounded.
class CleanLiterals {
 public:
  static constexpr size_t kMaxEntries = 65'536;

  bool has(const LiteralKey& key, size_t pairs) const { return pairs == pairs_ && keys_.contains(key); }
  void add(const LiteralKey& key, size_t pairs) {
    if (pairs != pairs_ || keys_.size() >= kMaxEntries) {
      keys_.clear();
      pairs_ = pairs;
    }
    keys_.insert(key);
  }
  void clear() { keys_.clear(); }

 private:
  std::unordered_set<LiteralKey, LiteralKeyHash> keys_;
  size_t pairs_ = 0;
};

}  // namespace velmora
