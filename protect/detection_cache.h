#pragma once

#include <cstdint>
#include <list>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "detect/detected_entity.h"

namespace velmora {

class RewriteMemo;

// One text's finds as the cache keeps them. A pasted list's tens of thousands
// of finds would take some 200 bytes each as records; kept as spans of the
// text with their other strings in one buffer, they take a fifth of that.
// A find's text is its span's bytes wherever it lies there, as anchoring
// leaves every find; any other is kept as it is.
class CachedFinds {
 public:
  CachedFinds() = default;
  CachedFinds(std::string_view text, const std::vector<DetectedEntity>& entities);

  // The finds as they were given, over the text they were found in.
  std::vector<DetectedEntity> entities(std::string_view text) const;
  size_t size() const { return finds_.size(); }
  bool empty() const { return finds_.empty(); }
  // False when the finds could not be kept so (spans or strings past 4 GiB).
  bool kept() const { return kept_; }

 private:
  struct Piece {
    uint32_t at = 0;
    uint32_t size = 0;
  };
  static constexpr uint32_t kInPlace = UINT32_MAX;  // a text's size: its span's bytes
  struct Find {
    uint32_t start = 0;
    uint32_t end = 0;
    Piece text;
    Piece surrogate;
    uint32_t type = 0;    // index into names_
    uint32_t source = 0;  // index into names_
    bool positional = false;
  };
  std::string_view piece(Piece p) const { return std::string_view(bytes_).substr(p.at, p.size); }

  std::vector<Find> finds_;
  std::string bytes_;         // the surrogates, names and texts not in place
  std::vector<Piece> names_;  // types and sources, each once
  bool kept_ = true;
};

// Resolved detection results of one conversation's strings, so that the texts
// a client resends with every request skip the detectors. A bounded LRU map
// keyed by a 64-bit hash of the text; the text itself is never kept. Not
// synchronised; all use is on the protection worker.
class DetectionCache {
 public:
  struct Entry {
    uint64_t hash = 0;
    uint64_t textLength = 0;
    CachedFinds finds;
  };

  static constexpr uint64_t kDefaultMaxEntries = 256;
  static constexpr uint64_t kDefaultMaxBytes = 8'388'608;

  explicit DetectionCache(uint64_t maxEntries = kDefaultMaxEntries, uint64_t maxBytes = kDefaultMaxBytes);
  ~DetectionCache();
  DetectionCache(DetectionCache&&) noexcept;
  DetectionCache& operator=(DetectionCache&&) noexcept;

  // The key: 64-bit FNV-1a over the bytes, from this cache's own start value.
  static uint64_t hashText(std::string_view text);

  // The cached result for the text, or null; its entities() over the same
  // text give the finds back. Valid until the next put or clear.
  const CachedFinds* find(std::string_view text);
  // The same for a text known by its hash and length.
  const CachedFinds* find(uint64_t hash, uint64_t textLength);
  // Stores the result, replacing any entry with the same hash, then evicts the
  // least recently used entries until both limits hold. A result that cannot
  // be kept compactly is not stored.
  void put(std::string_view text, const std::vector<DetectedEntity>& entities);
  void put(uint64_t hash, std::string_view text, const std::vector<DetectedEntity>& entities);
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
