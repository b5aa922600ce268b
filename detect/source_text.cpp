#include "detect/source_text.h"

#include <string.h>

#include <cstdint>

#include "detect/needle_search.h"

namespace velmora {
namespace {

// Below this many bytes searched in all, a search per candidate costs less
// than building the automaton for one pass.
constexpr uint64_t kOnePassFrom = uint64_t{1} << 22;

}  // namespace

SourceText::SourceText(std::string_view text, const std::vector<std::string_view>& candidates) : text_(text) {
  if (static_cast<uint64_t>(text.size()) * candidates.size() < kOnePassFrom) return;
  std::vector<std::string_view> distinct;
  for (std::string_view candidate : candidates) {
    if (!candidate.empty() && answers_.emplace(std::string(candidate), false).second) distinct.push_back(candidate);
  }
  std::vector<bool> found(distinct.size(), false);
  const NeedleSearch search(distinct);
  const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
  uint32_t node = NeedleSearch::kStart;
  for (size_t p = 0; p < text.size(); ++p) {
    if (node == NeedleSearch::kStart && !search.begins(bytes[p])) continue;
    node = search.next(node, bytes[p]);
    search.forEachEnding(node, [&](size_t k, size_t) { found[k] = true; });
  }
  for (size_t k = 0; k < distinct.size(); ++k) answers_.find(distinct[k])->second = found[k];
}

bool SourceText::holds(std::string_view candidate) const {
  if (const auto it = answers_.find(candidate); it != answers_.end()) return it->second;
  return memmem(text_.data(), text_.size(), candidate.data(), candidate.size()) != nullptr;
}

}  // namespace velmora
