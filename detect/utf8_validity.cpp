#include "detect/utf8_validity.h"

#include <cstddef>
#include <cstring>

#include "observe/utf8_sequence.h"

namespace velmora {

bool isValidUtf8(std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const size_t n = text.size();
  size_t i = 0;
  while (i < n) {
    // Most request text is ASCII: eight bytes at a time while it lasts.
    while (i + 8 <= n) {
      unsigned long long block;
      std::memcpy(&block, p + i, 8);
      if ((block & 0x8080808080808080ull) != 0) break;
      i += 8;
    }
    if (i >= n) break;
    const size_t length = utf8SequenceLength(p + i, n - i);
    if (length == 0) return false;
    i += length;
  }
  return true;
}

}  // namespace velmora
