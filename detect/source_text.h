#pragma once

#include <cstdint>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "detect/text_numbers.h"

namespace velmora {

// The text new originals were found in, which a candidate pseudonym must not
// already stand in. The candidates named up front are looked for all at
// once (names in an index of where names begin, the rest in one pass over
// the text), so a pasted list of thousands of values does not read the text
// once per value; any other candidate is searched for when asked. The
// candidates named up front must outlive it.
class SourceText {
 public:
  explicit SourceText(std::string_view text) : text_(text) {}
  SourceText(std::string_view text, const std::vector<std::string_view>& candidates);

  bool holds(std::string_view candidate) const;

 private:
  // Which windows of one length the text has, as bits set by hashes of them:
  // a candidate whose bits are not all set is not in the text, one whose
  // bits are is searched for.
  struct WindowBits {
    std::vector<uint64_t> bits;
    uint64_t mask = 0;
  };
  const WindowBits* windowsOf(size_t length) const;

  std::string_view text_;
  // The distinct candidates named up front, and their answers by number.
  TextNumbers numbers_;
  std::vector<bool> answers_;
  // Candidates not named up front: many of one length in a long text (the
  // fallbacks of values whose first candidates were refused) get the text's
  // windows of that length hashed once.
  mutable std::unordered_map<size_t, uint64_t> asked_;
  mutable std::unordered_map<size_t, WindowBits> windows_;
};

}  // namespace velmora
