#pragma once

#include <string_view>

namespace velmora {

// ISO 13616 mod-97 check over the text with spaces and hyphens removed: 15 to
// 34 bytes of digits and capital letters. Lower-case letters fail.
bool isValidIban(std::string_view text);

// Luhn check over 13 to 19 digits; spaces and hyphens may separate them, any
// other byte fails.
bool isValidCardNumber(std::string_view text);

}  // namespace velmora
