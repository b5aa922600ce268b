#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

namespace velmora {

// A range of code points of a text, as a detection service reports a find,
// and the bytes it comes to.
struct CodePointSpan {
  size_t first = 0;
  size_t last = 0;  // one past the last code point
  bool fits = false;  // whether the bytes below mean anything
  size_t byteStart = 0;
  size_t byteEnd = 0;
};

// Converts every range exactly as codePointSpanToBytes converts one, in a
// single pass over the text for all of them: a service's thousands of finds
// at the end of a long text must not walk it once each. Checks for
// cancellation as it goes.
void codePointSpansToBytes(std::string_view text, std::vector<CodePointSpan>& spans);

}  // namespace velmora
