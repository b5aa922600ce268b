#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace velmora {

// One integer query parameter: absent, or present and valid or not.
struct QueryInt {
  bool found = false;
  bool valid = false;
  int64_t value = 0;
};

// The first "&"-separated piece named `name`, read as at most 15 decimal
// digits; nothing is percent-decoded.
QueryInt queryInt(std::string_view query, std::string_view name);
// The undecoded text after the first "=" of the first piece named `name`
// ("" without "="); nothing when no piece has the name.
std::optional<std::string> queryParam(std::string_view query, std::string_view name);

}  // namespace velmora
