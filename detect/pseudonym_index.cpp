#include "detect/pseudonym_index.h"

#include <utility>

namespace velmora {

void PseudonymIndex::point(Node node) {
  const auto [at, added] = nodes_.insert(node);
  if (added) return;
  // The entry is replaced in its own allocation: same pseudonym, same hash.
  auto held = nodes_.extract(at);
  held.value() = node;
  nodes_.insert(std::move(held));
}

void PseudonymIndex::dropIfAt(Node node) {
  const auto at = nodes_.find(std::string_view(node->second));
  if (at != nodes_.end() && *at == node) nodes_.erase(at);
}

}  // namespace velmora
