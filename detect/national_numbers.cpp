#include "detect/national_numbers.h"

#include <algorithm>
#include <cstdio>

namespace velmora {
namespace {

bool isNumeral(char c) { return c >= '0' && c <= '9'; }
bool isUpperAscii(char c) { return c >= 'A' && c <= 'Z'; }

std::string withoutSpaces(std::string_view text) {
  std::string out;
  for (const char c : text) {
    if (c != ' ') out += c;
  }
  return out;
}

int twoDigits(std::string_view text, size_t at) { return (text[at] - '0') * 10 + (text[at + 1] - '0'); }

bool allNumerals(std::string_view text) { return std::all_of(text.begin(), text.end(), isNumeral); }

// A codice fiscale writes a digit as one of these letters where two
// people's codes would otherwise be the same.
constexpr std::string_view kReplacedDigits = "LMNPQRSTUV";

bool isCodeDigit(char c) { return isNumeral(c) || kReplacedDigits.find(c) != std::string_view::npos; }

int codeDigit(char c) {
  return isNumeral(c) ? c - '0' : static_cast<int>(kReplacedDigits.find(c));
}

// The letters of the months, January to December.
constexpr std::string_view kMonthLetters = "ABCDEHLMPRST";

bool isNinoShape(std::string_view c) {
  return c.size() == 9 && isUpperAscii(c[0]) && isUpperAscii(c[1]) && allNumerals(c.substr(2, 6)) && isUpperAscii(c[8]);
}

bool isGermanPensionShape(std::string_view c) {
  return c.size() == 12 && allNumerals(c.substr(0, 8)) && isUpperAscii(c[8]) && allNumerals(c.substr(9));
}

bool isCodiceFiscaleShape(std::string_view c) {
  if (c.size() != 16 || !std::all_of(c.begin(), c.begin() + 6, isUpperAscii)) return false;
  for (const size_t k : {6, 7, 9, 10, 12, 13, 14}) {
    if (!isCodeDigit(c[k])) return false;
  }
  return isUpperAscii(c[8]) && isUpperAscii(c[11]) && isUpperAscii(c[15]);
}

bool isNirShape(std::string_view c) {
  if (c.size() != 15) return false;
  const bool corsica = c[5] == '2' && (c[6] == 'A' || c[6] == 'B');
  return allNumerals(c.substr(0, 5)) && (corsica || allNumerals(c.substr(5, 2))) && allNumerals(c.substr(7));
}

bool isUsShape(std::string_view t) {
  return t.size() == 11 && t[3] == '-' && t[6] == '-' && allNumerals(t.substr(0, 3)) && allNumerals(t.substr(4, 2)) &&
         allNumerals(t.substr(7));
}

bool isValidNino(std::string_view c) {
  // Letters never issued in the first or the second place, and the
  // prefixes kept back.
  if (std::string_view("DFIQUV").find(c[0]) != std::string_view::npos) return false;
  if (std::string_view("DFIOQUV").find(c[1]) != std::string_view::npos) return false;
  for (const std::string_view kept : {"BG", "GB", "KN", "NK", "NT", "TN", "ZZ"}) {
    if (c.substr(0, 2) == kept) return false;
  }
  return c[8] >= 'A' && c[8] <= 'D';
}

bool isValidGermanPension(std::string_view c) {
  const int day = twoDigits(c, 2);
  const int month = twoDigits(c, 4);
  if (twoDigits(c, 0) < 2 || day < 1 || day > 31 || month < 1 || month > 12) return false;
  // The letter counts as its place in the alphabet, two digits; each
  // weighted digit adds the sum of its own digits.
  const int letter = c[8] - 'A' + 1;
  int digits[12];
  for (size_t k = 0; k < 8; ++k) digits[k] = c[k] - '0';
  digits[8] = letter / 10;
  digits[9] = letter % 10;
  digits[10] = c[9] - '0';
  digits[11] = c[10] - '0';
  constexpr int kWeights[12] = {2, 1, 2, 5, 7, 1, 2, 1, 2, 1, 2, 1};
  int sum = 0;
  for (size_t k = 0; k < 12; ++k) {
    const int product = digits[k] * kWeights[k];
    sum += product / 10 + product % 10;
  }
  return sum % 10 == c[11] - '0';
}

// The check letter of a codice fiscale's first fifteen characters.
char codiceFiscaleCheckLetter(std::string_view c) {
  // Odd places (the first, the third, ...) count by this table, A or 0
  // first; even places count a digit as itself and a letter from A = 0.
  constexpr int kOddValues[26] = {1,  0, 5,  7,  9,  13, 15, 17, 19, 21, 2,  4,  18,
                                  20, 11, 3, 6, 8, 12, 14, 16, 10, 22, 25, 24, 23};
  int sum = 0;
  for (size_t k = 0; k < 15; ++k) {
    const int value = isNumeral(c[k]) ? c[k] - '0' : c[k] - 'A';
    sum += k % 2 == 0 ? kOddValues[value] : value;
  }
  return static_cast<char>('A' + sum % 26);
}

bool isValidCodiceFiscale(std::string_view c) {
  if (kMonthLetters.find(c[8]) == std::string_view::npos) return false;
  // Women's days are counted from 41.
  const int day = codeDigit(c[9]) * 10 + codeDigit(c[10]);
  if (!((day >= 1 && day <= 31) || (day >= 41 && day <= 71))) return false;
  return c[15] == codiceFiscaleCheckLetter(c);
}

bool isValidNir(std::string_view c) {
  if (std::string_view("123478").find(c[0]) == std::string_view::npos) return false;
  const int month = twoDigits(c, 3);
  // Besides the months, 20 and 30 to 42 stand for a month not known, 50 and
  // above for a number given on a form.
  if (!((month >= 1 && month <= 12) || month == 20 || (month >= 30 && month <= 42) || month >= 50)) return false;
  // Corsica's departments count as 19 and 18.
  uint64_t number = 0;
  for (size_t k = 0; k < 13; ++k) {
    if (k == 6 && !isNumeral(c[k])) {
      number = (number / 10 * 10 + 1) * 10 + (c[k] == 'A' ? 9 : 8);
      continue;
    }
    number = number * 10 + static_cast<uint64_t>(c[k] - '0');
  }
  return 97 - number % 97 == static_cast<uint64_t>(twoDigits(c, 13));
}

}  // namespace

NationalNumberKind nationalNumberKindOf(std::string_view text) {
  if (isUsShape(text)) return NationalNumberKind::UsSocialSecurity;
  const std::string c = withoutSpaces(text);
  if (isNinoShape(c)) return NationalNumberKind::Nino;
  if (isGermanPensionShape(c)) return NationalNumberKind::GermanPension;
  if (isCodiceFiscaleShape(c)) return NationalNumberKind::CodiceFiscale;
  if (isNirShape(c)) return NationalNumberKind::Nir;
  return NationalNumberKind::None;
}

bool isValidNationalNumber(std::string_view text) {
  const std::string c = withoutSpaces(text);
  switch (nationalNumberKindOf(text)) {
    case NationalNumberKind::UsSocialSecurity:
      return true;
    case NationalNumberKind::Nino:
      return isValidNino(c);
    case NationalNumberKind::GermanPension:
      return isValidGermanPension(c);
    case NationalNumberKind::CodiceFiscale:
      return isValidCodiceFiscale(c);
    case NationalNumberKind::Nir:
      return isValidNir(c);
    case NationalNumberKind::None:
      break;
  }
  return false;
}

std::string fakeNationalNumber(uint32_t h, std::string_view text) {
  char buf[32];
  int n = -1;
  switch (nationalNumberKindOf(text)) {
    case NationalNumberKind::Nino:
      n = std::snprintf(buf, sizeof buf, "QQ%06u%c", h % 1000000u, static_cast<char>('A' + (h / 1000000u) % 4u));
      break;
    case NationalNumberKind::GermanPension:
      n = std::snprintf(buf, sizeof buf, "00%06uX%03u", h % 1000000u, (h / 1000000u) % 1000u);
      break;
    case NationalNumberKind::CodiceFiscale:
      n = std::snprintf(buf, sizeof buf, "XXXXXX%02u%c%02uX%03uX", h % 100u, kMonthLetters[(h / 100u) % 12u],
                        (h / 1200u) % 28u + 1u, (h / 33600u) % 1000u);
      // The letter after the right one: the fake never passes the check.
      if (n == 16) buf[15] = static_cast<char>('A' + (codiceFiscaleCheckLetter(buf) - 'A' + 1) % 26);
      break;
    case NationalNumberKind::Nir:
      n = std::snprintf(buf, sizeof buf, "1%02u%02u00%06u00", h % 100u, (h / 100u) % 12u + 1u, (h / 1200u) % 1000000u);
      break;
    case NationalNumberKind::UsSocialSecurity:
    case NationalNumberKind::None:
      break;
  }
  if (n <= 0) return {};
  return std::string(buf, std::min(static_cast<size_t>(n), sizeof buf - 1));
}

}  // namespace velmora
