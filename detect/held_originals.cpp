#include "detect/held_originals.h"

#include <algorithm>

#include "detect/surrogate.h"

namespace velmora {
namespace {

uint16_t startOf(const char* p) {
  return static_cast<uint16_t>(static_cast<unsigned char>(p[0]) << 8 | static_cast<unsigned char>(p[1]));
}

}  // namespace

void HeldOriginals::add(std::string_view original) {
  if (original.empty() || original.size() > UINT32_MAX || !originals_.insert(original).second) return;
  if (original.size() == 1) {
    singleBytes_.set(static_cast<unsigned char>(original[0]));
    return;
  }
  const uint16_t start = startOf(original.data());
  starts_.set(start);
  std::vector<uint32_t>& lengths = lengthsByStart_[start];
  const auto length = static_cast<uint32_t>(original.size());
  const auto at = std::lower_bound(lengths.begin(), lengths.end(), length);
  if (at == lengths.end() || *at != length) lengths.insert(at, length);
}

bool HeldOriginals::heldIn(std::string_view replacement) const {
  if (originals_.empty()) return false;
  for (size_t i = 0; i < replacement.size(); ++i) {
    if (singleBytes_.test(static_cast<unsigned char>(replacement[i]))) return true;
    if (i + 1 >= replacement.size()) break;
    const uint16_t start = startOf(replacement.data() + i);
    if (!starts_.test(start)) continue;
    for (const uint32_t length : lengthsByStart_.at(start)) {
      if (length > replacement.size() - i) break;
      if (originals_.contains(replacement.substr(i, length))) return true;
    }
  }
  return false;
}

std::string replacementHoldingNone(std::string proposal, std::string_view type, std::string_view value,
                                   const HeldOriginals& originals) {
  if (!originals.heldIn(proposal)) return proposal;
  if (std::string own = makeSurrogate(type, value); !originals.heldIn(own)) return own;
  for (int attempt = 1; attempt <= kFallbackSurrogates; ++attempt) {
    std::string candidate = fallbackSurrogate(type, value, attempt);
    if (!originals.heldIn(candidate)) return candidate;
  }
  return {};
}

}  // namespace velmora
