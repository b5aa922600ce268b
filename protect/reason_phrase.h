#pragma once

#include <string_view>

namespace velmora {

// The reason phrase to send with a status code: the standard phrase, or the
// providers' own for the codes they add (529 "Overloaded"); for any other
// code `given` (the upstream's own phrase) when it is not empty, else
// "Unknown".
std::string_view reasonPhrase(unsigned code, std::string_view given = {});

}  // namespace velmora
