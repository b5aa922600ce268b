/*
 * Builds the pasted customer list for the benches. Each row pairs a given name and a surname from
 * the lexicons with an e-mail address, a phone number and an IBAN, all numbered by the row.
 */
#include "bench/daemon_load/pasted_list.h"

#include <cstdio>
#include <string_view>
#include <vector>

#include "detect/lexicon.h"

namespace velmora::bench {
namespace {

// "DE" IBANs with valid check digits, one per number.
std::string germanIban(int number) {
  char account[24];
  std::snprintf(account, sizeof account, "37040044%010d", number);
  // Check digits: 98 minus the remainder of the account digits followed by
  // "DE00" as digits (D = 13, E = 14), modulo 97.
  const std::string digits = std::string(account) + "131400";
  int remainder = 0;
  // Reduced digit by digit, so the remainder stays below 97 and the long number never has to fit
  // in an int.
  for (const char c : digits) remainder = (remainder * 10 + (c - '0')) % 97;
  char iban[40];
  std::snprintf(iban, sizeof iban, "DE%02d %.4s %.4s %.4s %.4s %.2s", 98 - remainder, account, account + 4,
                account + 8, account + 12, account + 16);
  return iban;
}

}  // namespace

std::string mixedRows(int rows) {
  std::vector<std::string_view> given, surnames;
  for (const LexiconEntry& e : givenNameLexicon()) {
    if (e.text.find(' ') == std::string_view::npos) given.push_back(e.text);
  }
  for (const LexiconEntry& e : surnameLexicon()) {
    if (e.text.find(' ') == std::string_view::npos) surnames.push_back(e.text);
  }
  std::string text = "Please check this customer list for duplicates:\n";
  for (int k = 0; k < rows; ++k) {
    const size_t i = static_cast<size_t>(k);
    // The surname index adds i / given.size(): with five given names, rows 0 to 4 take surnames 0
    // to 4 and row 5 moves on to surname 6, so the pairs shift on every cycle.
    text += std::string(given[i % given.size()]) + " " +
            std::string(surnames[(i / given.size() + i) % surnames.size()]) + ", customer" + std::to_string(k) +
            "@example.de, +49 151 " + std::to_string(2000000 + k) + ", " + germanIban(k) + "\n";
  }
  return text;
}

}  // namespace velmora::bench
