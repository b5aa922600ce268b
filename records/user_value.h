#pragma once

#include <string>

namespace velmora {

// One value the user always wants protected.
struct UserValue {
  std::string id;
  std::string value;  // trimmed; never empty once parsed
  std::string label;
  bool enabled = true;
  std::string replacement;  // empty: the detectors make up a pseudonym
  std::string type;         // empty: reported as "CUSTOM"
};

}  // namespace velmora
