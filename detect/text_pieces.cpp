#include "detect/text_pieces.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "detect/text_occurrences.h"

namespace velmora {
namespace {

// The buckets of a fresh list; they double as the entries outgrow twice
// their number.
constexpr size_t kFirstPieceBuckets = 256;
constexpr size_t kEntriesPerBucket = 2;

// A long candidate is looked up by the least listed of this many of its
// keys, spread over it; weighing every one would cost more than it saves.
constexpr size_t kMostKeysWeighed = 64;

// Texts from which candidates long enough are looked up by eight bytes: a
// name's five bytes begin a position of one text in a few thousand.
constexpr size_t kWideKeysFromTexts = 1024;

}  // namespace

size_t TextPieces::Positions::bucketOf(const char* at) const {
  uint64_t v = 0;
  memcpy(&v, at, keyBytes);
  return static_cast<size_t>((v * 0x9E3779B97F4A7C15ull) >> 32 >> shift);
}

TextPieces::Positions::Place TextPieces::Positions::placeOf(size_t k) {
  if (k >= kDoubledEntries) {
    const size_t past = k - kDoubledEntries;
    return {kDoublingBlocks + (past >> kLargestBlockBits), past & ((size_t{1} << kLargestBlockBits) - 1)};
  }
  const size_t q = (k >> kFirstBlockBits) + 1;
  const auto block = static_cast<size_t>(std::bit_width(q) - 1);
  return {block, k - (((size_t{1} << block) - 1) << kFirstBlockBits)};
}

void TextPieces::Positions::link(const std::vector<std::string_view>& texts, uint32_t k) {
  Entry& e = entry(k);
  const size_t bucket = bucketOf(texts[e.text].data() + e.offset);
  e.next = head[bucket];
  head[bucket] = k;
  if (sizes[bucket] < UINT8_MAX) ++sizes[bucket];
}

void TextPieces::Positions::list(const std::vector<std::string_view>& texts, uint32_t index) {
  const std::string_view text = texts[index];
  if (text.size() < keyBytes + step - 1 || text.size() > UINT32_MAX) return;
  for (size_t offset = 0; offset + keyBytes <= text.size(); offset += step) {
    if (count == capacity) {
      const size_t size = size_t{1} << (blocks.size() < kDoublingBlocks ? kFirstBlockBits + blocks.size()
                                                                           : kLargestBlockBits);
      blocks.push_back({std::make_unique_for_overwrite<Entry[]>(size)});
      capacity += size;
    }
    entry(static_cast<uint32_t>(count)) = {index, static_cast<uint32_t>(offset), kNone};
    ++count;
    if (count > head.size() * kEntriesPerBucket) {
      doubleBuckets();
      for (size_t k = 0; k < count; ++k) link(texts, static_cast<uint32_t>(k));
    } else {
      link(texts, static_cast<uint32_t>(count - 1));
    }
  }
}

template <typename Found>
bool TextPieces::Positions::visit(const std::vector<std::string_view>& texts, std::string_view candidate,
                                  Found&& found, const Positions* owner) const {
  if (count == 0) return false;
  // Where the candidate lies inside a text, the positions listed there are
  // its keys at one of `step` offsets apart: each such class of offsets is
  // tried, by its least listed key. Any key of the class serves: the
  // candidate lies inside a text only where that key does, at the same
  // distance from its start. A place is listed at exactly one key of one
  // class, so each is met once.
  const size_t keys = candidate.size() - keyBytes + 1;
  const size_t weighed = std::max<size_t>(1, kMostKeysWeighed / step);
  for (size_t first = 0; first < step && first < keys; ++first) {
    const size_t inClass = (keys - first + step - 1) / step;
    const size_t stride = step * ((inClass + weighed - 1) / weighed);
    size_t best = first;
    size_t bestBucket = bucketOf(candidate.data() + first);
    for (size_t at = first + stride; at < keys && sizes[bestBucket] > 0; at += stride) {
      const size_t bucket = bucketOf(candidate.data() + at);
      if (sizes[bucket] < sizes[bestBucket]) {
        best = at;
        bestBucket = bucket;
      }
    }
    if (sizes[bestBucket] == 0) continue;
    for (uint32_t k = head[bestBucket]; k != kNone;) {
      const Entry& e = entryOf(owner, k);
      const std::string_view text = texts[e.text];
      if (e.offset >= best && text.size() - (e.offset - best) >= candidate.size() &&
          sameBytes(text.data() + e.offset - best, candidate.data(), candidate.size()) &&
          found(e.text, e.offset - best)) {
        return true;
      }
      k = nextOf(owner, k);
    }
  }
  return false;
}

bool TextPieces::Positions::holds(const std::vector<std::string_view>& texts, std::string_view candidate,
                                  const Positions* owner) const {
  return visit(texts, candidate, [](uint32_t, size_t) { return true; }, owner);
}

bool TextPieces::Positions::fits(const std::vector<std::string_view>& texts, const Entry& e) const {
  const size_t size = texts[e.text].size();
  return size >= keyBytes + step - 1 && e.offset + keyBytes <= size;
}

void TextPieces::Positions::linkOf(const Positions& owner, const std::vector<std::string_view>& texts, uint32_t k) {
  const Entry& e = owner.entry(k);
  const size_t bucket = bucketOf(texts[e.text].data() + e.offset);
  links[k] = head[bucket];
  head[bucket] = k;
  if (sizes[bucket] < UINT8_MAX) ++sizes[bucket];
}

void TextPieces::Positions::doubleBuckets() {
  const size_t buckets = std::max(kFirstPieceBuckets, head.size() * 2);
  shift = 32 - std::countr_zero(buckets);
  head.assign(buckets, kNone);
  sizes.assign(buckets, 0);
}

void TextPieces::Positions::listOf(const Positions& owner, const std::vector<std::string_view>& texts, size_t from) {
  links.resize(owner.count, kNone);
  for (size_t k = from; k < owner.count; ++k) {
    if (!fits(texts, owner.entry(static_cast<uint32_t>(k)))) continue;
    ++count;
    if (count > head.size() * kEntriesPerBucket) {
      doubleBuckets();
      for (size_t j = 0; j <= k; ++j) {
        if (fits(texts, owner.entry(static_cast<uint32_t>(j)))) linkOf(owner, texts, static_cast<uint32_t>(j));
      }
    } else {
      linkOf(owner, texts, static_cast<uint32_t>(k));
    }
  }
}

void TextPieces::add(std::string_view text) {
  texts_.push_back(text);
  const auto index = static_cast<uint32_t>(texts_.size() - 1);
  const size_t listed = long_.count;
  long_.list(texts_, index);
  if (shortListed_) listShort(index);
  if (wideListed_) wide_.listOf(long_, texts_, listed);
}

void TextPieces::listShort(uint32_t index) const {
  short_.list(texts_, index);
  const std::string_view text = texts_[index];
  for (size_t from = 0; from < text.size(); ++from) {
    for (size_t length = 1; length < kShortPrefixBytes && from + length <= text.size(); ++length) {
      tiny_.insert(text.substr(from, length));
    }
  }
}

void TextPieces::listShort() const {
  shortListed_ = true;
  for (size_t index = 0; index < texts_.size(); ++index) listShort(static_cast<uint32_t>(index));
}

const TextPieces::Positions* TextPieces::wideFor(std::string_view candidate) const {
  if (candidate.size() < wide_.keyBytes + wide_.step - 1 || texts_.size() < kWideKeysFromTexts) return nullptr;
  if (!wideListed_) {
    wideListed_ = true;
    wide_.listOf(long_, texts_, 0);
  }
  return &wide_;
}

bool TextPieces::holdsPiece(std::string_view candidate) const {
  if (texts_.empty()) return false;
  if (candidate.empty()) return true;
  if (const Positions* wide = wideFor(candidate)) return wide->holds(texts_, candidate, &long_);
  if (candidate.size() >= kLongPrefixBytes) return long_.holds(texts_, candidate);
  if (!shortListed_) listShort();
  if (candidate.size() >= kShortPrefixBytes) return short_.holds(texts_, candidate);
  return tiny_.contains(candidate);
}

std::vector<TextPieces::Place> TextPieces::placesOf(std::string_view candidate) const {
  std::vector<Place> places;
  if (texts_.empty() || candidate.empty()) return places;
  const auto add = [&](uint32_t text, size_t offset) {
    places.push_back({texts_[text], offset});
    return false;
  };
  if (const Positions* wide = wideFor(candidate)) {
    wide->visit(texts_, candidate, add, &long_);
  } else if (candidate.size() >= kLongPrefixBytes) {
    long_.visit(texts_, candidate, add);
  } else if (candidate.size() >= kShortPrefixBytes) {
    if (!shortListed_) listShort();
    short_.visit(texts_, candidate, add);
  } else {
    // The pieces this short are kept without their places.
    for (const std::string_view text : texts_) {
      for (size_t at = text.find(candidate); at != std::string_view::npos; at = text.find(candidate, at + 1)) {
        places.push_back({text, at});
      }
    }
  }
  return places;
}

}  // namespace velmora
