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

TextPieces::Positions::Place TextPieces::Positions::placeOf(size_t k) {
  const size_t q = (k >> kFirstBlockBits) + 1;
  const auto block = static_cast<size_t>(std::bit_width(q) - 1);
  return {block, k - (((size_t{1} << block) - 1) << kFirstBlockBits)};
}

void TextPieces::Positions::link(uint32_t k) {
  const Place p = placeOf(k);
  const Block& block = blocks[p.block];
  uint32_t& first = head[block.keys[p.at] >> shift];
  block.entries[p.at].next = first;
  first = k;
}

void TextPieces::Positions::list(std::string_view text) {
  if (text.size() < keyBytes || text.size() > UINT32_MAX) return;
  for (size_t offset = 0; offset + keyBytes <= text.size(); ++offset) {
    if (count == capacity) {
      const size_t size = size_t{1} << (kFirstBlockBits + blocks.size());
      blocks.push_back(
          {std::make_unique_for_overwrite<Entry[]>(size), std::make_unique_for_overwrite<uint32_t[]>(size)});
      capacity += size;
    }
    const char* at = text.data() + offset;
    const Place p = placeOf(count);
    blocks[p.block].entries[p.at] = {at, static_cast<uint32_t>(text.size() - offset), kNone};
    blocks[p.block].keys[p.at] = static_cast<uint32_t>(prefixHash(at, keyBytes, 32));
    ++count;
    if (count > head.size()) {
      // Twice the buckets, and every entry listed again.
      const size_t buckets = std::max(kFirstPieceBuckets, head.size() * 2);
      shift = 32 - std::countr_zero(buckets);
      head.assign(buckets, kNone);
      for (size_t k = 0; k < count; ++k) link(static_cast<uint32_t>(k));
    } else {
      link(static_cast<uint32_t>(count - 1));
    }
  }
}

bool TextPieces::Positions::holds(std::string_view candidate) const {
  if (count == 0) return false;
  for (uint32_t k = head[bucketOf(candidate.data())]; k != kNone;) {
    const Entry& e = entry(k);
    if (e.rest >= candidate.size() && sameBytes(e.at, candidate.data(), candidate.size())) return true;
    k = e.next;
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
