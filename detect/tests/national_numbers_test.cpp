// The national insurance and social security numbers the SSN rule takes:
// each kind's check, the shape a number is read as, and the fake numbers
// their pseudonyms are made of.

#include "detect/national_numbers.h"

#include <gtest/gtest.h>

#include <string>

namespace velmora {
namespace national_numbers_test {

TEST(NationalNumbers, EachKindPassesItsCheckAndNoOther) {
  struct Case {
    const char* text;
    NationalNumberKind kind;
    bool valid;
  };
  using K = NationalNumberKind;
  const Case cases[] = {
      {"123-45-6789", K::UsSocialSecurity, true},
      // National Insurance numbers: prefixes never issued, suffixes past D.
      {"AB 12 34 56 C", K::Nino, true},
      {"AB123456C", K::Nino, true},
      {"JG 103759 A", K::Nino, true},
      {"QQ 12 34 56 C", K::Nino, false},  // Q never first
      {"AO 12 34 56 C", K::Nino, false},  // O never second
      {"GB 12 34 56 A", K::Nino, false},  // kept back
      {"TN 12 34 56 A", K::Nino, false},
      {"AB 12 34 56 E", K::Nino, false},
      // German pension insurance numbers: birth date and check digit.
      {"15 070649 C 103", K::GermanPension, true},
      {"15070649C103", K::GermanPension, true},
      {"12 150780 M 126", K::GermanPension, true},
      {"65 170839 J 003", K::GermanPension, true},
      {"15 070649 C 104", K::GermanPension, false},  // check digit off by one
      {"15 320649 C 103", K::GermanPension, false},  // the 32nd day
      {"15 071349 C 103", K::GermanPension, false},  // the 13th month
      {"00 070649 C 103", K::GermanPension, false},  // no area 00
      // Codici fiscali: month letter, day (women's from 41) and check letter.
      {"RSSMRA85T10A562S", K::CodiceFiscale, true},
      {"BNCGNN80A41F205A", K::CodiceFiscale, true},
      {"VRDGPP70M10H501L", K::CodiceFiscale, true},
      {"RSSMRA85T10A562T", K::CodiceFiscale, false},
      {"RSSMRA85F10A562S", K::CodiceFiscale, false},  // F is no month
      {"RSSMRA85T35A562S", K::CodiceFiscale, false},  // day 35
      // NIRs: the key is 97 less the rest of the number modulo 97; Corsica's
      // departments count as 19 and 18.
      {"1 85 05 78 006 084 91", K::Nir, true},
      {"185057800608491", K::Nir, true},
      {"2 69 02 99 341 732 85", K::Nir, true},
      {"1 85 05 78 006 084 36", K::Nir, false},
      {"5 85 05 78 006 084 91", K::Nir, false},  // no such first digit
      {"1 85 13 78 006 084 91", K::Nir, false},  // month 13
      {"2 75 03 2A 004 001 04", K::Nir, true},
      {"2 75 03 2B 004 001 31", K::Nir, true},
      {"2 75 03 2A 004 001 31", K::Nir, false},
      {"12-345-6789", K::None, false},
      {"", K::None, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(nationalNumberKindOf(c.text), c.kind);
    EXPECT_EQ(isValidNationalNumber(c.text), c.valid);
  }
}

// Every fake is of the value's kind and fails its check, whatever the hash.
TEST(NationalNumbers, FakesAreOfTheValuesKindAndNoOnesNumber) {
  for (const char* value : {"AB 12 34 56 C", "15 070649 C 103", "RSSMRA85T10A562S", "1 85 05 78 006 084 91"}) {
    SCOPED_TRACE(value);
    // Spread over the whole range: a check letter drawn at random would
    // pass once in 26.
    for (uint64_t step = 0; step < 20000; ++step) {
      const auto h = static_cast<uint32_t>(step * 214749u + step % 7);
      const std::string fake = fakeNationalNumber(h, value);
      ASSERT_EQ(nationalNumberKindOf(fake), nationalNumberKindOf(value)) << fake;
      ASSERT_FALSE(isValidNationalNumber(fake)) << fake;
    }
  }
  EXPECT_EQ(fakeNationalNumber(7, "123-45-6789"), "");
  EXPECT_EQ(fakeNationalNumber(7, "hello"), "");
}

}  // namespace national_numbers_test
}  // namespace velmora
