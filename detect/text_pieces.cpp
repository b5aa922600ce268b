#include "detect/text_pieces.h"

#include <algorithm>
#include <bit>

#include "detect/text_occurrences.h"

namespace velmora {
namespace {

// The buckets of a fresh list; they double as the entries outgrow them.
constexpr size_t kFirstPieceBuckets = 256;

}  // namespace

size_t TextPieces::Positions::bucketOf(const char* at) const {
  return static_cast<size_t>(prefixHash(at, keyBytes, 32) >> shift);
}

void TextPieces::Positions::link(uint32_t entry) {
  uint32_t& first = head[keys[entry] >> shift];
  entries[entry].next = first;
  first = entry;
}

void TextPieces::Positions::list(std::string_view text) {
  if (text.size() < keyBytes || text.size() > UINT32_MAX) return;
  for (size_t offset = 0; offset + keyBytes <= text.size(); ++offset) {
    const char* at = text.data() + offset;
    entries.push_back({at, static_cast<uint32_t>(text.size() - offset), kNone});
    keys.push_back(static_cast<uint32_t>(prefixHash(at, keyBytes, 32)));
    if (entries.size() > head.size()) {
      // Twice the buckets, and every entry listed again.
      const size_t buckets = std::max(kFirstPieceBuckets, head.size() * 2);
      shift = 32 - std::countr_zero(buckets);
      head.assign(buckets, kNone);
      for (size_t k = 0; k < entries.size(); ++k) link(static_cast<uint32_t>(k));
    } else {
      link(static_cast<uint32_t>(entries.size() - 1));
    }
  }
}

bool TextPieces::Positions::holds(std::string_view candidate) const {
  if (entries.empty()) return false;
  for (uint32_t k = head[bucketOf(candidate.data())]; k != kNone; k = entries[k].next) {
    const Entry& e = entries[k];
    if (e.rest >= candidate.size() && sameBytes(e.at, candidate.data(), candidate.size())) return true;
  }
  return false;
}

void TextPieces::add(std::string_view text) {
  texts_.push_back(text);
  long_.list(text);
  if (shortListed_) listShort(text);
}

void TextPieces::listShort(std::string_view text) const {
  short_.list(text);
  for (size_t from = 0; from < text.size(); ++from) {
    for (size_t length = 1; length < kShortPrefixBytes && from + length <= text.size(); ++length) {
      tiny_.insert(text.substr(from, length));
    }
  }
}

void TextPieces::listShort() const {
  shortListed_ = true;
  for (const std::string_view text : texts_) listShort(text);
}

bool TextPieces::holdsPiece(std::string_view candidate) const {
  if (texts_.empty()) return false;
  if (candidate.empty()) return true;
  if (candidate.size() >= kLongPrefixBytes) return long_.holds(candidate);
  if (!shortListed_) listShort();
  if (candidate.size() >= kShortPrefixBytes) return short_.holds(candidate);
  return tiny_.contains(candidate);
}

}  // namespace velmora
