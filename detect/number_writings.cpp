#include "detect/number_writings.h"

#include <algorithm>

namespace velmora {
namespace {

bool isNumberDigit(char c) { return c >= '0' && c <= '9'; }
bool isNumberLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// The length of the country code a number dialled internationally begins
// with: the codes are prefix-free, so their first digits tell.
size_t countryCodeLength(std::string_view digits) {
  if (digits.empty() || digits[0] == '0') return 0;
  if (digits[0] == '1' || digits[0] == '7') return 1;
  if (digits.size() < 2) return 0;
  constexpr std::string_view kTwoDigitCodes[] = {"20", "27", "30", "31", "32", "33", "34", "36", "39", "40", "41",
                                                 "43", "44", "45", "46", "47", "48", "49", "51", "52", "53", "54",
                                                 "55", "56", "57", "58", "60", "61", "62", "63", "64", "65", "66",
                                                 "81", "82", "84", "86", "90", "91", "92", "93", "94", "95", "98"};
  const std::string_view two = digits.substr(0, 2);
  return std::find(std::begin(kTwoDigitCodes), std::end(kTwoDigitCodes), two) != std::end(kTwoDigitCodes) ? 2 : 3;
}

}  // namespace

bool isNumberSeparator(char c) {
  return c == ' ' || c == '-' || c == '.' || c == '/' || c == '(' || c == ')' || c == '+' || c == '\n' ||
         c == '\r' || c == '\t';
}

std::string numberKey(std::string_view value) {
  std::string key;
  size_t digits = 0;
  size_t dots = 0;
  size_t otherSeparators = 0;
  size_t k = 0;
  while (k < value.size()) {
    const char c = value[k];
    if (isNumberSeparator(c)) {
      (c == '.' ? dots : otherSeparators) += 1;
      ++k;
      continue;
    }
    // A group of letters and digits; one of letters alone is a word, but
    // for a bank's code or a letter of a code.
    const size_t start = k;
    size_t groupDigits = 0;
    while (k < value.size() && (isNumberDigit(value[k]) || isNumberLetter(value[k]))) {
      const char d = value[k++];
      if (isNumberDigit(d)) ++groupDigits;
      key += d >= 'a' ? static_cast<char>(d - 'a' + 'A') : d;
    }
    if (k == start) return {};
    if (groupDigits == 0 && k - start > kLongestLetterGroup) return {};
    digits += groupDigits;
  }
  if (digits < 6) return {};
  // "85.214.132.117" names a host, which is matched as it is written.
  if (dots == 3 && otherSeparators == 0 && digits == key.size()) return {};
  return key;
}

std::vector<std::string> numberReadings(std::string_view value) {
  std::vector<std::string> readings;
  const std::string key = numberKey(value);
  if (key.empty()) return readings;
  readings.push_back(key);
  const bool letters = std::any_of(key.begin(), key.end(), isNumberLetter);
  if (letters || key.size() < 7 || key.size() > 15) return readings;

  const size_t first = value.find_first_not_of(" \t\n\r(");
  const bool plus = first != std::string_view::npos && value[first] == '+';
  std::string digits;
  // A trunk zero in brackets after the country code is not dialled.
  const size_t trunk = plus ? value.find("(0)") : std::string_view::npos;
  for (size_t k = 0; k < value.size(); ++k) {
    if (k == trunk) {
      k += 2;
      continue;
    }
    if (isNumberDigit(value[k])) digits += value[k];
  }
  const auto add = [&](std::string_view reading) {
    if (reading.size() < 7) return;
    if (std::find(readings.begin(), readings.end(), reading) == readings.end()) readings.emplace_back(reading);
  };
  add(digits);
  const std::string_view d = digits;
  if (plus) {
    add(d.substr(std::min(countryCodeLength(d), d.size())));
  } else if (d.starts_with("00")) {
    const std::string_view international = d.substr(2);
    add(international);
    add(international.substr(std::min(countryCodeLength(international), international.size())));
  } else if (d.starts_with("0")) {
    add(d.substr(1));
  } else if (d.size() >= 10) {
    // International without its plus, as a key or a database holds it.
    add(d.substr(std::min(countryCodeLength(d), d.size())));
  }
  return readings;
}

}  // namespace velmora
