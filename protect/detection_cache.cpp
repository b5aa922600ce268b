/*
 * Bounded LRU cache of detection results keyed by an FNV-1a hash plus the text's length. The list
 * keeps entries in order of use, the index maps each hash to its list node, and bytes_ is the sum
 * of their text lengths. find moves a hit to the front, put replaces and evicts, and the rewrite
 * memo is made on first use and emptied by clear.
 */
#include "protect/detection_cache.h"

#include <utility>

#include "protect/rewrite_memo.h"

namespace velmora {

DetectionCache::DetectionCache(uint64_t maxEntries, uint64_t maxBytes)
    : maxEntries_(maxEntries), maxBytes_(maxBytes) {}

DetectionCache::~DetectionCache() = default;
DetectionCache::DetectionCache(DetectionCache&&) noexcept = default;
DetectionCache& DetectionCache::operator=(DetectionCache&&) noexcept = default;

uint64_t DetectionCache::hashText(std::string_view text) {
  uint64_t hash = 1469598103934665603ULL;
  for (const char c : text) {
    hash ^= static_cast<unsigned char>(c);
    hash *= 1099511628211ULL;
  }
  return hash;
}

const std::vector<DetectedEntity>* DetectionCache::find(std::string_view text) {
  return find(hashText(text), text.size());
}

const std::vector<DetectedEntity>* DetectionCache::find(uint64_t hash, uint64_t textLength) {
  const auto it = index_.find(hash);
  // A hash match with a different length is a miss; an equal hash and length are taken as the same
  // text, which is never kept to compare.
  if (it == index_.end() || it->second->textLength != textLength) {
    ++misses_;
    return nullptr;
  }
  // splice moves the node in place, so the iterator held in index_ stays valid.
  entries_.splice(entries_.begin(), entries_, it->second);
  ++hits_;
  return &it->second->entities;
}

void DetectionCache::put(std::string_view text, std::vector<DetectedEntity> entities) {
  put(hashText(text), text.size(), std::move(entities));
}

void DetectionCache::put(uint64_t hash, uint64_t textLength, std::vector<DetectedEntity> entities) {
  // The old entry goes first because emplace would not overwrite an existing key, and its bytes
  // must leave the total.
  if (const auto it = index_.find(hash); it != index_.end()) {
    bytes_ -= it->second->textLength;
    entries_.erase(it->second);
    index_.erase(it);
  }
  entries_.push_front(Entry{hash, textLength, std::move(entities)});
  index_.emplace(hash, entries_.begin());
  bytes_ += textLength;

  // The new entry can be evicted too: a 10 MB text with the default 8 MB limit, or any put with
  // maxEntries 0, leaves the cache without it.
  while (!entries_.empty() && (entries_.size() > maxEntries_ || bytes_ > maxBytes_)) {
    const Entry& oldest = entries_.back();
    bytes_ -= oldest.textLength;
    index_.erase(oldest.hash);
    entries_.pop_back();
  }
}

void DetectionCache::clear() {
  entries_.clear();
  index_.clear();
  bytes_ = 0;
  if (rewrites_) rewrites_->clear();
}

void DetectionCache::clearRewrites() {
  if (rewrites_) rewrites_->clear();
}

RewriteMemo& DetectionCache::rewrites() {
  if (!rewrites_) rewrites_ = std::make_unique<RewriteMemo>();
  return *rewrites_;
}

}  // namespace velmora
