#pragma once

#include <cstdint>
#include <string>

namespace velmora {

// How many values of one entity type were protected in one request.
struct EntityRecord {
  int64_t observed_at_ms = 0;  // 0: the metrics database stamps the current wall clock
  std::string app;
  std::string entity_type;
  std::string tier;
  std::string origin;
  std::string lang;
  int64_t count = 0;
};

}  // namespace velmora
