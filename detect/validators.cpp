#include "detect/validators.h"

#include <string>

namespace velmora {

bool isValidIban(std::string_view text) {
  std::string compact;
  compact.reserve(text.size());
  for (const char c : text) {
    if (c != ' ' && c != '-') compact.push_back(c);
  }
  if (compact.size() < 15 || compact.size() > 34) return false;
  const std::string rotated = compact.substr(4) + compact.substr(0, 4);
  unsigned value = 0;
  for (const char c : rotated) {
    if (c >= '0' && c <= '9') {
      value = (value * 10 + static_cast<unsigned>(c - '0')) % 97;
    } else if (c >= 'A' && c <= 'Z') {
      value = (value * 100 + static_cast<unsigned>(c - 'A' + 10)) % 97;
    } else {
      return false;
    }
  }
  return value == 1;
}

bool isValidCardNumber(std::string_view text) {
  if (text.empty()) return false;
  char digits[19];
  size_t count = 0;
  for (const char c : text) {
    if (c == ' ' || c == '-') continue;
    if (c < '0' || c > '9') return false;
    if (count == sizeof digits) return false;
    digits[count++] = c;
  }
  if (count < 13) return false;
  unsigned sum = 0;
  for (size_t i = 0; i < count; ++i) {
    unsigned d = static_cast<unsigned>(digits[count - 1 - i] - '0');
    if (i % 2 == 1) {
      d *= 2;
      if (d > 9) d -= 9;
    }
    sum += d;
  }
  return sum % 10 == 0;
}

}  // namespace velmora
