#pragma once

#include <string_view>

namespace velmora {

// Whether the bytes are well-formed UTF-8 as the JSON library writes it: no
// stray continuation bytes, cut-short or over-long sequences, surrogates or
// code points above U+10FFFF.
bool isValidUtf8(std::string_view text);

}  // namespace velmora
