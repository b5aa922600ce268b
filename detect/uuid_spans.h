#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

namespace velmora {

// Where a UUID stands in a text: [start, end), 36 bytes.
struct UuidSpan {
  size_t start = 0;
  size_t end = 0;
};

// Every UUID of the text in order: 8-4-4-4-12 hexadecimal digits of either
// case, joined by hyphens, with no further hexadecimal digit right before or
// after it. One pass over the text's hyphens.
std::vector<UuidSpan> findUuids(std::string_view text);

// Whether the range [start, end) is a piece of one of the UUIDs (sorted, as
// findUuids gives them): it lies within one, or begins or ends inside one. A
// range that holds a whole UUID and more (an address whose local part is a
// UUID) is not.
bool isPartOfUuid(const std::vector<UuidSpan>& uuids, size_t start, size_t end);

}  // namespace velmora
