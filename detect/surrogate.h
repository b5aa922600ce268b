#pragma once

#include <string>
#include <string_view>

namespace velmora {

// An obviously fake replacement of the value's shape for the given entity
// type, always the same for the same value. Never fails.
std::string makeSurrogate(std::string_view type, std::string_view value);

}  // namespace velmora
