#pragma once

#include <cstdint>
#include <list>
#include <memory>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "detect/detected_entity.h"

namespace velmora {

class RewriteMemo;

// Resolved detection results of one conversation's strings, so that the texts
// a client resends with every request skip the detectors. A bounded LRU map
// keyed by a 64-bit hash of the text; the text itself is never kept. Not
// synchronised; all use is on the protection worker.
class DetectionCache {
 public:
  struct Entry {
    uint64_t hash = 0;
    uint64_t textLength = 0;
    std::vector<DetectedEntity> entities;
  };

  static constexpr uint64_t kDefaultMaxEntries = 256;
  static constexpr uint64_t kDefaultMaxBytes = 8'388'608;

  explicit DetectionCache(uint64_t maxEntries = kDefaultMaxEntries, uint64_t maxBytes = kDefaultMaxBytes);
  ~DetectionCache();
  DetectionCache(DetectionCache&&) noexcept;
  DetectionCache& operator=(DetectionCache&&) noexcept;

  // The key: 64-bit FNV-1a over the bytes, from this cache's own start value.
  static uint64_t hashText(std::string_view text);

  // The cached result for the text, or null. Valid until the next put or clear.
  const std::vector<DetectedEntity>* find(std::string_view text);
  // The same for a text known by its hash and length.
  const std::vector<DetectedEntity>* find(uint64_t hash, uint64_t textLength);
  // Stores the result, replacing any entry with the same hash, then evicts the
  // least recently used entries until both limits hold.
  void put(std::string_view text, std::vector<DetectedEntity> entities);
  void put(uint64_t hash, uint64_t textLength, std::vector<DetectedEntity> entities);
  // Drops every entry and the rewrite memo; the hit and miss counters keep
  // counting.
  void clear();
  // Drops the rewrite memo alone: its rewrites hold for one pseudonym map,
  // the detection results for their text whatever the map.
  void clearRewrites();

  // The protector's memo of this conversation's rewritten literals, which
  // lives and is emptied with the detection results.
  RewriteMemo& rewrites();

  uint64_t size() const { return static_cast<uint64_t>(entries_.size()); }
  uint64_t bytes() const { return bytes_; }  // text length the entries cover
  uint64_t maxEntries() const { return maxEntries_; }
  uint64_t maxBytes() const { return maxBytes_; }
  uint64_t hits() const { return hits_; }
  uint64_t misses() const { return misses_; }

 private:
  std::list<Entry> entries_;  // most recently used first
  std::unordered_map<uint64_t, std::list<Entry>::iterator> index_;
  uint64_t bytes_ = 0;
  uint64_t maxEntries_;
  uint64_t maxBytes_;
  uint64_t hits_ = 0;
  uint64_t misses_ = 0;
  std::unique_ptr<RewriteMemo> rewrites_;  // made on first use
};

}  // namespace velmora
