#pragma once

#include <string>
#include <string_view>

namespace velmora {

// STREET -> STREET_ADDRESS, DOB -> DATE_OF_BIRTH, ...; any other text comes
// back unchanged.
std::string canonicalEntityType(std::string_view label);

// The reverse: STREET_ADDRESS -> STREET, ...; any other text unchanged.
std::string modelLabelForType(std::string_view type);

}  // namespace velmora
