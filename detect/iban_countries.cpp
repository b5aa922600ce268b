/*
 * Maps a two-letter country code to the length of its IBANs, and builds once a regular expression
 * that matches an IBAN of any listed country. Both read the same table of codes and lengths. The
 * pattern groups the codes by length, so each alternative asks for exactly that many characters.
 */
#include "detect/iban_countries.h"

#include <map>

namespace velmora {
namespace {

struct IbanCountry {
  std::string_view code;
  size_t length;
};

// The countries of the IBAN registry and the length of their numbers.
constexpr IbanCountry kIbanCountries[] = {
    {"AD", 24}, {"AE", 23}, {"AL", 28}, {"AT", 20}, {"AZ", 28}, {"BA", 20}, {"BE", 16}, {"BG", 22},
    {"BH", 22}, {"BI", 27}, {"BR", 29}, {"BY", 28}, {"CH", 21}, {"CR", 22}, {"CY", 28}, {"CZ", 24},
    {"DE", 22}, {"DJ", 27}, {"DK", 18}, {"DO", 28}, {"EE", 20}, {"EG", 29}, {"ES", 24}, {"FI", 18},
    {"FK", 18}, {"FO", 18}, {"FR", 27}, {"GB", 22}, {"GE", 22}, {"GI", 23}, {"GL", 18}, {"GR", 27},
    {"GT", 28}, {"HN", 28}, {"HR", 21}, {"HU", 28}, {"IE", 22}, {"IL", 23}, {"IQ", 23}, {"IS", 26},
    {"IT", 27}, {"JO", 30}, {"KW", 30}, {"KZ", 20}, {"LB", 28}, {"LC", 32}, {"LI", 21}, {"LT", 20},
    {"LU", 20}, {"LV", 21}, {"LY", 25}, {"MC", 27}, {"MD", 24}, {"ME", 22}, {"MK", 19}, {"MN", 20},
    {"MR", 27}, {"MT", 31}, {"MU", 30}, {"NI", 28}, {"NL", 18}, {"NO", 15}, {"OM", 23}, {"PK", 24},
    {"PL", 28}, {"PS", 29}, {"PT", 25}, {"QA", 29}, {"RO", 24}, {"RS", 22}, {"RU", 33}, {"SA", 24},
    {"SC", 31}, {"SD", 18}, {"SE", 24}, {"SI", 19}, {"SK", 24}, {"SM", 27}, {"SO", 23}, {"ST", 25},
    {"SV", 28}, {"TL", 23}, {"TN", 24}, {"TR", 26}, {"UA", 29}, {"VA", 22}, {"VG", 24}, {"XK", 20},
    {"YE", 30},
};

// Only ASCII a to z are raised. Any other byte passes unchanged, so such a code matches no
// country.
char capitalOf(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

std::string buildIbanPattern() {
  // One alternative per length, so that the number ends where the
  // country's numbers end and never takes in the next word.
  std::map<size_t, std::string> codesByLength;
  for (const IbanCountry& country : kIbanCountries) {
    // Codes of equal length join into one alternation, in table order: 15 holds "NO" alone, while
    // 22 collects "BG|BH|CR|DE|…".
    std::string& codes = codesByLength[country.length];
    if (!codes.empty()) codes += '|';
    codes += country.code;
  }
  // Most words fail the look-ahead at once, before the countries are tried.
  std::string pattern = R"re(\b(?=[A-Za-z]{2}[0-9]{2})(?:)re";
  bool first = true;
  for (const auto& [length, codes] : codesByLength) {
    if (!first) pattern += '|';
    first = false;
    pattern += "(?i:" + codes + R"re()[0-9]{2}(?:(?:[ \-]|[ ]?\r?\n)?[A-Za-z0-9]){)re";
    // The count leaves out the code and the check digits. For DE this is 22 - 4 = 18 more letters
    // or digits, and each may have one separator before it.
    pattern += std::to_string(length - 4) + "}";
  }
  pattern += R"re()(?![A-Za-z0-9]))re";
  return pattern;
}

}  // namespace

// Case is ignored by raising both letters before the linear search: "de" becomes "DE" and yields
// 22. A string of any other size yields 0 without a search.
size_t ibanLengthOf(std::string_view country) {
  if (country.size() != 2) return 0;
  const char code[2] = {capitalOf(country[0]), capitalOf(country[1])};
  for (const IbanCountry& known : kIbanCountries) {
    if (known.code == std::string_view(code, 2)) return known.length;
  }
  return 0;
}

const std::string& ibanPattern() {
  // A function-local static: the pattern is built on the first call only, and every later call
  // returns the same string.
  static const std::string pattern = buildIbanPattern();
  return pattern;
}

}  // namespace velmora
