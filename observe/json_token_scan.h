#pragma once

#include <cstddef>
#include <string_view>

namespace velmora {

// Where one strict JSON token that begins at `at` ends, checked as the
// library's strict parser checks it; npos when the text there is none.

// A string from its opening quote: control bytes, malformed UTF-8, unknown
// escapes and lone surrogates are refused. `escaped` is set when the string
// holds a backslash.
size_t skipJsonString(std::string_view text, size_t at, bool& escaped);

// A number by the grammar alone (sign, integer without leading zeros,
// fraction, exponent).
size_t skipJsonNumber(std::string_view text, size_t at);

// Whether a number the grammar took stays finite when the library reads it
// as a double; it refuses one that does not.
bool jsonNumberStaysFinite(std::string_view number);

}  // namespace velmora
