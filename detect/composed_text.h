#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace velmora {

// A text with its Latin letters and combining marks composed ("u" U+0308
// becomes "ü"), as macOS's decomposed file names and some editors write
// them: names are compared in the composed form the lexicons hold. Holds
// nothing when the text has no combining mark.
class ComposedText {
 public:
  explicit ComposedText(std::string_view text);

  explicit operator bool() const { return !offsets_.empty(); }
  std::string_view text() const { return composed_; }
  // The byte of the original text where byte `at` of the composed one
  // stands (at may be the composed text's size).
  size_t originalOffset(size_t at) const { return offsets_[at]; }

 private:
  std::string composed_;
  std::vector<size_t> offsets_;  // per composed byte, and one past the end
};

// The letter base and mark compose to, or 0 when they do not.
uint32_t composedLetter(uint32_t base, uint32_t mark);

}  // namespace velmora
