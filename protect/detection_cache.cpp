#include "protect/detection_cache.h"

#include <utility>

namespace velmora {

DetectionCache::DetectionCache(uint64_t maxEntries, uint64_t maxBytes) : maxEntries_(maxEntries), maxBytes_(maxBytes) {}

uint64_t DetectionCache::hashText(std::string_view text) {
  uint64_t hash = 1469598103934665603ULL;
  for (const char c : text) {
    hash ^= static_cast<unsigned char>(c);
    hash *= 1099511628211ULL;
  }
  return hash;
}

const std::vector<DetectedEntity>* DetectionCache::find(std::string_view text) {
  const auto it = index_.find(hashText(text));
  if (it == index_.end() || it->second->textLength != text.size()) {
    ++misses_;
    return nullptr;
  }
  entries_.splice(entries_.begin(), entries_, it->second);
  ++hits_;
  return &it->second->entities;
}

void DetectionCache::put(std::string_view text, std::vector<DetectedEntity> entities) {
  const uint64_t hash = hashText(text);
  if (const auto it = index_.find(hash); it != index_.end()) {
    bytes_ -= it->second->textLength;
    entries_.erase(it->second);
    index_.erase(it);
  }
  entries_.push_front(Entry{hash, static_cast<uint64_t>(text.size()), std::move(entities)});
  index_.emplace(hash, entries_.begin());
  bytes_ += text.size();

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
}

}  // namespace velmora
