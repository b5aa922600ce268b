#pragma once

#include <string>
#include <vector>

#include "records/user_value.h"

namespace velmora {

// The whole settings document as the daemon keeps and serves it.
struct ConnectorSettings {
  std::string owner;
  std::vector<UserValue> user_values;
  bool backend_patterns_enabled = true;
};

}  // namespace velmora
