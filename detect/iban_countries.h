#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace velmora {

// How long an IBAN of the country is, letters and digits counted: 0 for a
// code that issues none. The code is two letters in any case.
size_t ibanLengthOf(std::string_view country);

// A pattern for an IBAN of every country that issues them, its code and
// check digits first, then exactly as many letters and digits as the
// country's IBANs have, each of which a space, a hyphen or a line break may
// stand before: "DE89 370 400 440 532 013 000", "de89370400440532013000",
// "DE89 3704 0044\n0532 0130 00". Letters in any case; no letter or digit
// may follow.
const std::string& ibanPattern();

}  // namespace velmora
