#include "detect/source_text.h"

#include <string.h>

#include <bit>
#include <cstdint>
#include <utility>

#include "detect/needle_search.h"
#include "detect/text_occurrences.h"

namespace velmora {
namespace {

// Below this many bytes searched in all, a search per candidate costs less
// than building the automaton for one pass.
constexpr uint64_t kOnePassFrom = uint64_t{1} << 22;
// The same for hashing the windows of one length: this many unnamed
// candidates of that length, in a text at least this long.
constexpr uint64_t kHashWindowsAfter = 8;
constexpr size_t kHashWindowsFrom = 64 * 1024;

constexpr uint64_t kBase = 0x100000001B3ULL;

// Two bits per window, from one polynomial hash of its bytes.
std::pair<uint64_t, uint64_t> bitsOf(uint64_t hash, uint64_t mask) {
  return {(hash * 0x9E3779B97F4A7C15ULL >> 17) & mask, (hash * 0xC2B2AE3D27D4EB4FULL >> 23) & mask};
}

uint64_t polynomialHash(std::string_view text) {
  uint64_t hash = 0;
  for (const char c : text) hash = hash * kBase + static_cast<uint8_t>(c);
  return hash;
}

}  // namespace

SourceText::SourceText(std::string_view text, const std::vector<std::string_view>& candidates) : text_(text) {
  if (static_cast<uint64_t>(text.size()) * candidates.size() < kOnePassFrom) return;
  // Names are looked up in an index of where names can begin; the rest are
  // looked for all in one pass.
  TextOccurrences index;
  if (text.size() >= TextOccurrences::kWorthFrom) index.index(text);
  std::vector<std::string_view> distinct;
  std::vector<uint32_t> distinctNumbers;
  numbers_ = TextNumbers(candidates.size());
  answers_.reserve(candidates.size());
  for (std::string_view candidate : candidates) {
    if (candidate.empty()) continue;
    const uint32_t n = numbers_.add(candidate);
    if (n < answers_.size()) continue;
    if (text.size() >= TextOccurrences::kWorthFrom && index.answersQuickly(candidate)) {
      answers_.push_back(index.occurs(candidate));
    } else {
      answers_.push_back(false);
      distinct.push_back(candidate);
      distinctNumbers.push_back(n);
    }
  }
  if (distinct.empty()) return;
  std::vector<bool> found(distinct.size(), false);
  const NeedleSearch search(distinct);
  const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
  uint32_t node = NeedleSearch::kStart;
  for (size_t p = 0; p < text.size(); ++p) {
    if (node == NeedleSearch::kStart && !search.begins(bytes[p])) continue;
    node = search.next(node, bytes[p]);
    search.forEachEnding(node, [&](size_t k, size_t) { found[k] = true; });
  }
  for (size_t k = 0; k < distinct.size(); ++k) answers_[distinctNumbers[k]] = found[k];
}

bool SourceText::holds(std::string_view candidate) const {
  if (const uint32_t n = numbers_.find(candidate); n != TextNumbers::kAbsent) return answers_[n];
  if (const WindowBits* windows = candidate.empty() ? nullptr : windowsOf(candidate.size())) {
    const auto [first, second] = bitsOf(polynomialHash(candidate), windows->mask);
    const auto isSet = [&](uint64_t bit) { return (windows->bits[bit >> 6] >> (bit & 63) & 1) != 0; };
    if (!isSet(first) || !isSet(second)) return false;
  }
  return memmem(text_.data(), text_.size(), candidate.data(), candidate.size()) != nullptr;
}

const SourceText::WindowBits* SourceText::windowsOf(size_t length) const {
  if (const auto it = windows_.find(length); it != windows_.end()) return &it->second;
  if (text_.size() < kHashWindowsFrom || length > text_.size() || ++asked_[length] < kHashWindowsAfter) {
    return nullptr;
  }
  WindowBits& windows = windows_[length];
  // About sixteen bits per window: one candidate in a hundred or so that is
  // not in the text is still searched for.
  const size_t bitCount = std::bit_ceil(16 * (text_.size() - length + 1));
  windows.bits.assign(bitCount / 64, 0);
  windows.mask = bitCount - 1;
  uint64_t lead = 1;  // kBase to the power length - 1, for the byte that leaves
  for (size_t k = 1; k < length; ++k) lead *= kBase;
  uint64_t hash = polynomialHash(text_.substr(0, length));
  for (size_t at = 0;; ++at) {
    const auto [first, second] = bitsOf(hash, windows.mask);
    windows.bits[first >> 6] |= uint64_t{1} << (first & 63);
    windows.bits[second >> 6] |= uint64_t{1} << (second & 63);
    if (at + length >= text_.size()) break;
    hash = (hash - lead * static_cast<uint8_t>(text_[at])) * kBase + static_cast<uint8_t>(text_[at + length]);
  }
  return &windows;
}

}  // namespace velmora
