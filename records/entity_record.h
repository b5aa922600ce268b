#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace velmora {

// `origin` of a record counting values that were found in a field protect
// mode does not rewrite and so left in clear.
inline constexpr std::string_view kClearTextOrigin = "clear-text";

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
