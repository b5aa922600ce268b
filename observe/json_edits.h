#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace velmora {

// Replaces body bytes [begin, end) by replacement; begin == end inserts.
struct JsonEdit {
  uint64_t begin = 0;
  uint64_t end = 0;
  std::string replacement;
};

// Writes body with every edit applied into out; every byte outside the edited
// ranges is copied unchanged. Sorts edits by begin in place. Returns false,
// leaving out untouched, when edits overlap or reach outside the body.
bool applyEdits(std::string_view body, std::vector<JsonEdit>& edits, std::string& out);

}  // namespace velmora
