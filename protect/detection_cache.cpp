#include "protect/detection_cache.h"

#include <algorithm>
#include <string>
#include <unordered_map>
#include <utility>

#include "protect/rewrite_memo.h"

namespace velmora {

CachedFinds::CachedFinds(std::string_view text, const std::vector<DetectedEntity>& entities) {
  if (text.size() >= kInPlace) {
    kept_ = false;
    return;
  }
  finds_.reserve(entities.size());
  std::unordered_map<std::string_view, uint32_t> names;
  const auto add = [&](std::string_view bytes, Piece& piece) {
    if (bytes_.size() + bytes.size() >= kInPlace) {
      kept_ = false;
      return;
    }
    piece = {static_cast<uint32_t>(bytes_.size()), static_cast<uint32_t>(bytes.size())};
    bytes_.append(bytes);
  };
  const auto nameOf = [&](const std::string& name) -> uint32_t {
    const auto found = names.find(name);
    if (found != names.end()) return found->second;
    Piece piece;
    add(name, piece);
    names_.push_back(piece);
    const auto index = static_cast<uint32_t>(names_.size() - 1);
    names.emplace(name, index);
    return index;
  };
  for (const DetectedEntity& e : entities) {
    if (e.end >= kInPlace || e.start > e.end) {
      kept_ = false;
      return;
    }
    Find find;
    find.start = static_cast<uint32_t>(e.start);
    find.end = static_cast<uint32_t>(e.end);
    if (e.end <= text.size() && text.substr(e.start, e.end - e.start) == e.text) {
      find.text.size = kInPlace;
    } else {
      add(e.text, find.text);
    }
    add(e.surrogate, find.surrogate);
    find.type = nameOf(e.type);
    find.source = nameOf(e.source);
    find.positional = e.positional;
    if (!kept_) return;
    finds_.push_back(find);
  }
  bytes_.shrink_to_fit();
}

std::vector<DetectedEntity> CachedFinds::entities(std::string_view text) const {
  std::vector<DetectedEntity> out;
  out.reserve(finds_.size());
  for (const Find& find : finds_) {
    DetectedEntity& e = out.emplace_back();
    // A text of the same length and hash that is not the one the finds were
    // made for has other bytes there; they stay in range all the same.
    e.text = find.text.size == kInPlace
                 ? std::string(text.substr(std::min<size_t>(find.start, text.size()), find.end - find.start))
                 : std::string(piece(find.text));
    e.type = piece(names_[find.type]);
    e.start = find.start;
    e.end = find.end;
    e.surrogate = piece(find.surrogate);
    e.source = piece(names_[find.source]);
    e.positional = find.positional;
  }
  return out;
}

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

const CachedFinds* DetectionCache::find(std::string_view text) { return find(hashText(text), text.size()); }

const CachedFinds* DetectionCache::find(uint64_t hash, uint64_t textLength) {
  const auto it = index_.find(hash);
  if (it == index_.end() || it->second->textLength != textLength) {
    ++misses_;
    return nullptr;
  }
  entries_.splice(entries_.begin(), entries_, it->second);
  ++hits_;
  return &it->second->finds;
}

void DetectionCache::put(std::string_view text, const std::vector<DetectedEntity>& entities) {
  put(hashText(text), text, entities);
}

void DetectionCache::put(uint64_t hash, std::string_view text, const std::vector<DetectedEntity>& entities) {
  CachedFinds finds(text, entities);
  if (!finds.kept()) return;
  const uint64_t textLength = text.size();
  if (const auto it = index_.find(hash); it != index_.end()) {
    bytes_ -= it->second->textLength;
    entries_.erase(it->second);
    index_.erase(it);
  }
  entries_.push_front(Entry{hash, textLength, std::move(finds)});
  index_.emplace(hash, entries_.begin());
  bytes_ += textLength;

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
