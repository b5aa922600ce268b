#pragma once

#include <cstddef>
#include <string_view>

namespace velmora::bench {

// Whether a header line starts with `lowerPrefix` in any letter case; the
// prefix is given in lower case.
inline bool startsWithNoCase(std::string_view text, std::string_view lowerPrefix) {
  if (text.size() < lowerPrefix.size()) return false;
  for (size_t i = 0; i < lowerPrefix.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != lowerPrefix[i]) return false;
  }
  return true;
}

}  // namespace velmora::bench
