#include "detect/held_originals.h"

#include <string.h>

#include <algorithm>
#include <bit>

#include "detect/surrogate.h"

namespace velmora {
namespace {

uint16_t startOf(const char* p) {
  return static_cast<uint16_t>(static_cast<unsigned char>(p[0]) << 8 | static_cast<unsigned char>(p[1]));
}

// Bits of the shape filter per text, and the fewest it has: a detection of
// a few finds must not clear a large one.
constexpr size_t kShapeBitsPerText = 16;
constexpr size_t kMinShapeBits = 1024;
// Texts from which the first two bytes get a bit table of their own.
constexpr size_t kStartBitsFromTexts = 256;
// Texts from which they get the lengths' bits (256 KiB) as well.
constexpr size_t kLengthBitsFromTexts = 8192;
// The longest text the length bits tell apart; the top bit stands for all
// longer ones.
constexpr size_t kLongestInBits = 32;
constexpr uint32_t kLongerBit = uint32_t{1} << 31;

// The hash of a text of two bytes or more, from its first and last four
// bytes (or two) and its length; its top bits pick the filter's bit. Names
// are made of a few thousand words, so in a large set nearly every start
// and length is some text's: the last bytes keep the filter selective.
uint64_t shapeOf(const char* p, size_t length) {
  const size_t edge = length >= 4 ? 4 : 2;
  uint32_t first = 0;
  uint32_t last = 0;
  memcpy(&first, p, edge);
  memcpy(&last, p + length - edge, edge);
  const uint64_t v = (uint64_t{first} | uint64_t{last} << 32) ^ (uint64_t{length} << 24);
  return (v * 0x9E3779B97F4A7C15ull) ^ ((v >> 29) * 0xC2B2AE3D27D4EB4Full);
}

}  // namespace

bool HeldOriginals::add(std::string_view original) {
  if (!originals_.insert(original)) return false;
  if (original.size() == 1) {
    singleBytes_.set(static_cast<unsigned char>(original[0]));
    return true;
  }
  const uint16_t start = startOf(original.data());
  if (!starts_.empty()) {
    starts_[start >> 6] |= uint64_t{1} << (start & 63);
  } else if (originals_.size() >= kStartBitsFromTexts) {
    starts_.assign(65536 / 64, 0);
    for (const auto& [known, lengths] : lengthsByStart_) starts_[known >> 6] |= uint64_t{1} << (known & 63);
    starts_[start >> 6] |= uint64_t{1} << (start & 63);
  }
  ++shaped_;
  if (shaped_ * kShapeBitsPerText > shapes_.size() * 64) {
    // Twice the bits, and every text marked again (this one among them).
    const size_t bits = std::max(kMinShapeBits, shapes_.size() * 128);
    shapes_.assign(bits / 64, 0);
    shapeShift_ = 64 - std::countr_zero(bits);
    originals_.forEach([&](std::string_view text) {
      if (text.size() >= 2) markShape(shapeOf(text.data(), text.size()));
    });
  } else {
    markShape(shapeOf(original.data(), original.size()));
  }
  if (!lengthBits_.empty()) {
    markLength(start, original.size());
    // The bits answer for the shorter ones from now on.
    if (original.size() <= kLongestInBits) return true;
  }
  std::vector<uint32_t>& lengths = lengthsByStart_[start];
  const auto length = static_cast<uint32_t>(original.size());
  const auto at = std::lower_bound(lengths.begin(), lengths.end(), length);
  if (at == lengths.end() || *at != length) lengths.insert(at, length);
  if (lengthBits_.empty() && originals_.size() >= kLengthBitsFromTexts) {
    lengthBits_.assign(65536, 0);
    for (const auto& [known, listed] : lengthsByStart_) {
      for (const uint32_t n : listed) markLength(known, n);
    }
  }
  return true;
}

void HeldOriginals::markLength(uint16_t start, size_t length) {
  lengthBits_[start] |= length > kLongestInBits ? kLongerBit : uint32_t{1} << (length - 2);
}

void HeldOriginals::markShape(uint64_t hash) {
  const size_t shape = static_cast<size_t>(hash >> shapeShift_);
  shapes_[shape >> 6] |= uint64_t{1} << (shape & 63);
}

bool HeldOriginals::heldIn(std::string_view replacement) const {
  if (originals_.empty()) return false;
  for (size_t i = 0; i < replacement.size(); ++i) {
    if (singleBytes_.test(static_cast<unsigned char>(replacement[i]))) return true;
    if (i + 1 >= replacement.size()) break;
    const uint16_t start = startOf(replacement.data() + i);
    const size_t room = replacement.size() - i;
    if (!lengthBits_.empty()) {
      const uint32_t bits = lengthBits_[start];
      if (bits == 0) continue;
      // Lengths 2 up to what is left of the replacement, shortest first.
      const uint32_t fitting =
          room > kLongestInBits ? bits & ~kLongerBit : bits & ((uint32_t{1} << (room - 1)) - 1);
      for (uint32_t m = fitting; m != 0; m &= m - 1) {
        if (holdsAt(replacement, i, static_cast<size_t>(std::countr_zero(m)) + 2)) return true;
      }
      if (room <= kLongestInBits || (bits & kLongerBit) == 0) continue;
      for (const uint32_t length : lengthsByStart_.at(start)) {
        if (length > room) break;
        if (length > kLongestInBits && holdsAt(replacement, i, length)) return true;
      }
      continue;
    }
    const std::vector<uint32_t>* lengths = nullptr;
    if (starts_.empty()) {
      const auto found = lengthsByStart_.find(start);
      if (found == lengthsByStart_.end()) continue;
      lengths = &found->second;
    } else {
      if ((starts_[start >> 6] >> (start & 63) & 1) == 0) continue;
      lengths = &lengthsByStart_.at(start);
    }
    for (const uint32_t length : *lengths) {
      if (length > room) break;
      if (holdsAt(replacement, i, length)) return true;
    }
  }
  return false;
}

bool HeldOriginals::holdsAt(std::string_view replacement, size_t at, size_t length) const {
  const auto shape = static_cast<size_t>(shapeOf(replacement.data() + at, length) >> shapeShift_);
  if ((shapes_[shape >> 6] >> (shape & 63) & 1) == 0) return false;
  return originals_.contains(replacement.substr(at, length));
}

std::string replacementHoldingNone(const SurrogateSecret& secret, std::string proposal, std::string_view type,
                                   std::string_view value, const HeldOriginals& originals) {
  if (!originals.heldIn(proposal)) return proposal;
  if (std::string own = makeSurrogate(secret, type, value); !originals.heldIn(own)) return own;
  for (int attempt = 1; attempt <= kFallbackSurrogates; ++attempt) {
    std::string candidate = fallbackSurrogate(secret, type, value, attempt);
    if (!originals.heldIn(candidate)) return candidate;
  }
  return {};
}

}  // namespace velmora
