#pragma once

#include <algorithm>
#include <string_view>
#include <vector>

namespace velmora {

// The pieces of the text between separators, empty ones left out: the
// words of a name at ' ', the parts of a word at '-'.
inline std::vector<std::string_view> splitAt(std::string_view text, char separator) {
  std::vector<std::string_view> pieces;
  for (size_t from = 0; from <= text.size();) {
    const size_t at = std::min(text.find(separator, from), text.size());
    if (at > from) pieces.push_back(text.substr(from, at - from));
    from = at + 1;
  }
  return pieces;
}

}  // namespace velmora
