#include "protect/known_value_index.h"

#include <algorithm>
#include <utility>

namespace velmora {

void KnownValueIndex::noteAdded(std::string original) {
  if (!original.empty()) added.push_back(std::move(original));
}

void KnownValueIndex::refresh(const Vault& map) {
  const size_t addedLimit = std::max(kMinAddedBeforeBuild, built.size() / 4);
  if (automaton && built.size() + added.size() == map.byOriginal.size() && added.size() <= addedLimit) return;
  built.clear();
  added.clear();
  std::vector<RestorePattern> patterns;
  patterns.reserve(map.byOriginal.size());
  for (const auto& [original, pseudonym] : map.byOriginal) {
    built.push_back(original);
    patterns.push_back({original, std::string(), false});
  }
  automaton = std::make_unique<RestoreAutomaton>();
  automaton->build(patterns);
}

std::vector<KnownValueIndex::Occurrence> KnownValueIndex::occurrences(const Vault& map, std::string_view text) {
  refresh(map);
  std::vector<Occurrence> found;
  automaton->forEachOccurrence(text, [&](size_t start, size_t end, size_t pattern) {
    found.push_back({start, end, built[pattern]});
  });
  for (const std::string& original : added) {
    for (size_t at = text.find(original); at != std::string_view::npos; at = text.find(original, at + 1)) {
      found.push_back({at, at + original.size(), original});
    }
  }
  return found;
}

bool KnownValueIndex::anyIn(const Vault& map, std::string_view text) {
  refresh(map);
  bool any = false;
  automaton->forEachOccurrence(text, [&](size_t, size_t, size_t) { any = true; });
  if (any) return true;
  for (const std::string& original : added) {
    if (text.find(original) != std::string_view::npos) return true;
  }
  return false;
}

}  // namespace velmora
