#pragma once

#include <string>
#include <string_view>

namespace velmora {

// Letter case of UTF-8 text for the letters of the Latin script (ASCII,
// Latin-1 and Latin Extended-A), which people's names are written in here.
// Every other character stays as it is, and none changes its length: "ß"
// stays "ß" in capitals, and the dotted and dotless i keep their case.
std::string upperCase(std::string_view text);
std::string lowerCase(std::string_view text);
// Each word, after a space or a hyphen, with a capital first letter and the
// rest small: "hans schmidt-weber" gives "Hans Schmidt-Weber".
std::string titleCase(std::string_view text);

}  // namespace velmora
