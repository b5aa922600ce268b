// What a value written as a number reads as, so that another writing of it
// is known: its letters and digits, and a phone number's digits without
// its country code or trunk zero.

#include "detect/number_writings.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velmora {
namespace number_writings_test {

using Readings = std::vector<std::string>;

TEST(NumberWritings, ValuesWrittenAsNumbersReadAsTheirLettersAndDigits) {
  struct Case {
    const char* value;
    Readings readings;
  };
  const Case cases[] = {
      {"DE89 3704 0044 0532 0130 00", {"DE89370400440532013000"}},
      {"de89-3704-0044\n0532-0130-00", {"DE89370400440532013000"}},
      {"GB82 WEST 1234 5698 7654 32", {"GB82WEST12345698765432"}},
      {"4111 1111 1111 1111", {"4111111111111111"}},
      {"AB 12 34 56 C", {"AB123456C"}},
      {"RSSMRA85T10A562S", {"RSSMRA85T10A562S"}},
      // Phone numbers: international, with the plus, with 00, without either.
      {"+49 170 1234567", {"491701234567", "1701234567"}},
      {"+49 (0)170 1234567", {"4901701234567", "491701234567", "1701234567"}},
      {"0049 170 1234567", {"00491701234567", "491701234567", "1701234567"}},
      {"491701234567", {"491701234567", "1701234567"}},
      {"+1 (212) 555-0100", {"12125550100", "2125550100"}},
      {"+34 612 48 73 95", {"34612487395", "612487395"}},
      {"+39 06 1234 5678", {"390612345678", "0612345678"}},
      // National: the trunk zero goes; a Spanish number has none.
      {"0170 1234567", {"01701234567", "1701234567"}},
      {"06-27318465", {"0627318465", "627318465"}},
      {"612 48 73 95", {"612487395"}},
      // No more than seven digits are left of what a reading takes away.
      {"+44 123456", {"44123456"}},
      // No numbers: words, addresses, too few digits, a host.
      {"Anna Berg", {}},
      {"Telefon 0170 1234567", {}},
      {"anna.berg@example.org", {}},
      {"12 345", {}},
      {"Musterstra\xC3\x9F" "e 12", {}},
      {"85.214.132.117", {}},
      {"", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(numberReadings(c.value), c.readings);
    EXPECT_EQ(numberKey(c.value), c.readings.empty() ? std::string() : c.readings.front());
  }
}

}  // namespace number_writings_test
}  // namespace velmora
