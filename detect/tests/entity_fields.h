#pragma once

#include <string>
#include <vector>

#include "detect/detected_entity.h"

namespace velmora {
namespace entity_fields_test {

// Every field of each entity, so that two lists compare equal only when
// they are.
inline std::vector<std::string> everyField(const std::vector<DetectedEntity>& entities) {
  std::vector<std::string> out;
  for (const auto& e : entities) {
    out.push_back(e.type + "|" + e.text + "|" + std::to_string(e.start) + "-" + std::to_string(e.end) + "|" +
                  e.surrogate + "|" + e.source + (e.positional ? "|positional" : ""));
  }
  return out;
}

}  // namespace entity_fields_test
}  // namespace velmora
