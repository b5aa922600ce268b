#pragma once

#include <cstddef>
#include <string_view>

namespace velmora::gazetteer {

// Byte length of the honorific before a name that begins at pos, or 0.
size_t honorificAt(std::string_view text, size_t pos);

// The same for an honorific written in capitals, as headings, signatures
// and form fields write it ("HERR", "DR.", "HERRN"); 0 for one written as
// listed.
size_t capitalHonorificAt(std::string_view text, size_t pos);

// Whether an honorific is also an ordinary word ("HERR", "FRAU", "LADY"):
// in capitals nothing tells it from that word, unlike an abbreviation
// ("DR.", "PROF.").
bool isWordHonorific(std::string_view honorific);

}  // namespace velmora::gazetteer
