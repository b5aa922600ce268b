#pragma once

#include <cstddef>

namespace velmora {

// The length of the well-formed UTF-8 sequence at `p` (at most `left` bytes,
// at least one), or 0: no overlong forms, surrogates or code points past
// U+10FFFF. ASCII counts as a sequence of one.
size_t utf8SequenceLength(const unsigned char* p, size_t left);

}  // namespace velmora
