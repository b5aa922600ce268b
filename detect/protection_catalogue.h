#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace velmora {

// One kind of data in a pack. An empty type: nothing finds it automatically.
struct ProtectionItem {
  std::string label;
  std::string type;
};

struct ProtectionPack {
  std::string id;     // short, lower case
  std::string title;
  std::string blurb;  // whom the pack is for
  std::vector<ProtectionItem> items;  // in display order
};

// How much of one pack a set of entity types protects.
// covered + onlyWhenLabelled + missingLabels.size() == total.
struct PackCoverage {
  std::string packId;
  uint64_t covered = 0;           // active and found on its own
  uint64_t onlyWhenLabelled = 0;  // active but found only next to a context word
  uint64_t total = 0;
  std::vector<std::string> missingLabels;  // empty type or type not active
  std::vector<std::string> onlyWhenLabelledLabels;
};

// True exactly for the types the pattern detector reports only next to a
// context word. Exact, case-sensitive bytes.
bool requiresContext(std::string_view type);

// The five packs in their fixed order; the same object on every call.
const std::vector<ProtectionPack>& protectionCatalogue();

// The entity types a set of detectors can produce: the pattern rules' types
// (unless the rules are switched off), CUSTOM, PERSON and CITY with names, and
// the canonical type of each model label; sorted by bytes, without duplicates.
std::vector<std::string> supportedEntityTypes(bool withNames,
                                              const std::vector<std::string>& modelLabels,
                                              bool withRules = true);

// One entry per pack of protectionCatalogue, in its order.
std::vector<PackCoverage> catalogueCoverage(const std::vector<std::string>& activeTypes);

}  // namespace velmora
