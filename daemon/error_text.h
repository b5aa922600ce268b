#pragma once

#include <exception>
#include <string>

namespace velmora {

// An exception's text for a message line. Boost's system errors append the
// error's category, number and the library source line that raised it;
// that tail is left out.
std::string errorText(const std::exception& error);

}  // namespace velmora
