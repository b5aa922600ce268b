#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace velmora {

// The text the library's dump() writes for one checked JSON value (text its
// strict parser takes), without building the value: compact, the members of
// an object in ascending byte order of their names, a repeated name standing
// for its last occurrence, strings escaped as dump() escapes them. None where
// the library would write a number other than as it stands (fractions,
// exponents, integers of 19 digits or more) or the nesting is deeper than 64:
// the caller then asks the library. Members named `leftOut` (when not empty)
// are written as if absent, at every depth.
std::optional<std::string> compactJsonText(std::string_view value, std::string_view leftOut = {});

}  // namespace velmora
