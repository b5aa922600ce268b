#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace velmora {

// A text with the letters that escapes write read as the letters: HTML
// entities ("J&uuml;rgen", "Wei&#223;", "O&#39;Brien") and the octal
// escapes git quotes a path with ("R\303\274ckruf"). Names are looked for
// in what they spell. Holds nothing when the text has neither.
class EscapedLetters {
 public:
  explicit EscapedLetters(std::string_view text);

  explicit operator bool() const { return !offsets_.empty(); }
  std::string_view text() const { return read_; }
  // The byte of the original text where byte `at` of the read one stands
  // (at may be the read text's size).
  size_t originalOffset(size_t at) const { return offsets_[at]; }

 private:
  std::string read_;
  std::vector<size_t> offsets_;  // per read byte, and one past the end
};

// A replacement for `original`, a stretch of text that writes some of its
// letters with escapes, in the same writing: its letters past ASCII as
// entities where the original has entities, as octal escapes where it has
// those; as it is otherwise.
std::string writtenWithEscapesOf(std::string_view replacement, std::string_view original);

}  // namespace velmora
