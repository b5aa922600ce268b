#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace velmora {

// A value written as a number: letters and digits grouped by spaces,
// hyphens, dots, slashes, brackets, a plus or line breaks, six digits or
// more, and no group of letters alone longer than four ("DE89 3704 0044
// 0532 0130 00", "GB82 WEST 1234 5698 7654 32", "+49 (0)170 1234567", "AB
// 12 34 56 C", "RSSMRA85T10A562S"). Two writings of one number have the
// same letters and digits, whatever groups them and in whichever case.

// The longest group of letters alone a number holds.
inline constexpr size_t kLongestLetterGroup = 4;

// Whether the byte may stand between the groups of a written number.
bool isNumberSeparator(char c);

// The value's letters, in capitals, and digits; empty when the value is
// not written as a number, and for four dotted numbers (an IP address).
std::string numberKey(std::string_view value);

// What the value reads as: its key first; for a phone number (seven to
// fifteen digits, no letter) also the number without its country code
// ("+49 170 1234567", "0049 170 1234567" and "491701234567" read
// "1701234567"), or without its trunk zero ("0170 1234567"), where that
// leaves seven digits or more. A trunk zero in brackets after the country
// code ("+49 (0)170") is none of the number. Empty when the value is not
// written as a number.
std::vector<std::string> numberReadings(std::string_view value);

}  // namespace velmora
