#pragma once

#include <cstddef>
#include <string_view>

namespace velmora {

// Whether the bytes are well-formed UTF-8 as the JSON library writes it: no
// stray continuation bytes, cut-short or over-long sequences, surrogates or
// code points above U+10FFFF.
bool isValidUtf8(std::string_view text);

// The length of the well-formed UTF-8 sequence at `p` (at most `left` bytes,
// at least one), or 0: no overlong forms, surrogates or code points past
// U+10FFFF. ASCII counts as a sequence of one.
size_t utf8SequenceLength(const unsigned char* p, size_t left);

}  // namespace velmora
