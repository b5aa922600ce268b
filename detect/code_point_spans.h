#pragma once

#include <cstddef>
#include <optional>
#include <string_view>
#include <vector>

#include "detect/detected_entity.h"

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

// The code-point spans a service gave its finds, in the order the finds are
// kept, placed in bytes all at once.
class FindSpans {
 public:
  // The span of the next find kept; none unless both ends were given.
  void add(std::optional<size_t> first, std::optional<size_t> last);
  // Sets start and end of every find whose span fits the text, and
  // `positional` on those when asked; a find whose span fits but does not
  // hold its text is then left to be placed by its text.
  void place(std::string_view text, std::vector<DetectedEntity>& finds, bool positional);

 private:
  std::vector<CodePointSpan> spans_;
  std::vector<size_t> spanOf_;  // per find: its index in spans_, or SIZE_MAX
};

}  // namespace velmora
