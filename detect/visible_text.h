#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace velmora {

// Whether the text holds a character that only shapes its layout: a
// no-break or other fixed-width space, a no-break hyphen, a soft hyphen or a
// zero-width character. Word processors and typography put them inside
// phone numbers, card numbers and names, where they hide the value from a
// reader that only knows the plain writing. Looks at few bytes: only 0xC2,
// 0xE2, 0xE3 and 0xEF can begin one.
bool holdsLayoutCharacter(std::string_view text);

// The text as it reads: every space of fixed width as a space, a no-break
// hyphen as a hyphen, soft hyphens and zero-width characters left out.
std::string plainReading(std::string_view text);

// The plain reading of a text, with where each of its bytes stands in the
// text as it came, so that values found in it are placed back there. Holds
// nothing when the text has no such character.
class VisibleText {
 public:
  explicit VisibleText(std::string_view text);

  explicit operator bool() const { return !from_.empty(); }
  std::string_view text() const { return plain_; }
  // Where a value that begins at byte `at` of the plain reading begins in
  // the text as it came: a character left out before it stays outside.
  size_t originalStart(size_t at) const;
  // Where a value that ends before byte `at` of the plain reading ends: a
  // character left out after it stays outside.
  size_t originalEnd(size_t at) const;
  // Where the layout characters stand in the plain reading, in order: the
  // byte one reads as, or the byte after one left out. Only a value that
  // spans one is written otherwise than it reads.
  const std::vector<size_t>& layoutPlaces() const { return places_; }

 private:
  std::string plain_;
  std::vector<size_t> places_;
  std::vector<size_t> from_;    // per plain byte, the byte of the text it comes from
  std::vector<uint8_t> width_;  // per plain byte, the bytes it stands for there
  size_t size_ = 0;             // of the text as it came
};

// `plain`, the replacement of the plain reading of `written`, written as
// `written` is: each of its spaces and hyphens in the writing of the one in
// the same place of `written`, each character left out put back at the same
// place among the characters. `plain` itself when `written` holds none.
std::string inWritingOf(std::string_view plain, std::string_view written);

}  // namespace velmora
