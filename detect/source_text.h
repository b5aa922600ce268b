#pragma once

#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "detect/vault.h"

namespace velmora {

// The text new originals were found in, which a candidate pseudonym must not
// already stand in. The candidates named up front are looked for all in one
// pass over it, so a pasted list of thousands of values does not read the
// text once per value; any other candidate is searched for when asked.
class SourceText {
 public:
  explicit SourceText(std::string_view text) : text_(text) {}
  SourceText(std::string_view text, const std::vector<std::string_view>& candidates);

  bool holds(std::string_view candidate) const;

 private:
  std::string_view text_;
  std::unordered_map<std::string, bool, TransparentStringHash, std::equal_to<>> answers_;
};

}  // namespace velmora
