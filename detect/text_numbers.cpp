#include "detect/text_numbers.h"

#include <algorithm>

#include "detect/fresh_pages.h"

namespace velmora {

TextNumbers::TextNumbers(size_t expected) {
  size_t slots = 16;
  while (slots < expected * 2) slots *= 2;
  // A table for a pasted list of many thousands is megabytes written at once.
  slots_.reserve(slots);
  faultInReserved(slots_);
  slots_.assign(slots, 0);
  texts_.reserve(expected);
}

void TextNumbers::grow() {
  slots_.assign(std::max<size_t>(16, slots_.size() * 2), 0);
  const size_t mask = slots_.size() - 1;
  for (size_t i = 0; i < texts_.size(); ++i) {
    size_t k = hashOf(texts_[i]) & mask;
    while (slots_[k] != 0) k = (k + 1) & mask;
    slots_[k] = static_cast<uint32_t>(i + 1);
  }
}

}  // namespace velmora
