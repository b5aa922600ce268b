#include "detect/surrogate.h"

#include <gtest/gtest.h>

#include <string>

namespace velmora {
namespace surrogate_test {

TEST(MakeSurrogate, FormatsOfTheEmptyValue) {
  // The empty value hashes to the FNV-1a offset basis, 2166136261.
  struct Case {
    const char* type;
    const char* expected;
  };
  const Case cases[] = {
      {"EMAIL", "user136261@example.com"},
      {"IP_ADDRESS", "192.0.2.132"},
      {"PHONE", "+1 555 0161"},
      {"CREDIT_CARD", "4000 0000 0000 6261"},
      {"IBAN", "XX00VELM000166136261"},
      {"SSN", "666-61-1362"},
      {"ITIN", "961-93-1362"},
      {"EIN", "00-6136261"},
      {"URL", "https://example.com/p136261"},
      {"USERNAME", "user136261"},
      {"DATE_OF_BIRTH", "1900-02-04"},
      {"STREET_ADDRESS", "Musterstra\xC3\x9F" "e 566"},
      {"CUSTOM", "CUS136261"},
      {"CRYPTO_WALLET", "CRY136261"},
      {"MY_NUMBER", "MY_136261"},
      {"email", "ema136261"},  // case matters
      {"ID", "ID136261"},
      {"", "136261"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    EXPECT_EQ(makeSurrogate(c.type, ""), c.expected);
  }
}

TEST(MakeSurrogate, HashesTheValueNotTheType) {
  // FNV-1a of "a" is 3826002220.
  EXPECT_EQ(makeSurrogate("PHONE", "a"), "+1 555 0120");
  EXPECT_EQ(makeSurrogate("PERSON", "a"), "PER002220");
  EXPECT_EQ(makeSurrogate("STREET_ADDRESS", "a"), "Musterstra\xC3\x9F" "e 053");
  EXPECT_EQ(makeSurrogate("EMAIL", "jane@corp.example"), "user775163@example.com");
  EXPECT_EQ(makeSurrogate("PERSON", "Jane Doe"), makeSurrogate("PERSON", "Jane Doe"));
  EXPECT_NE(makeSurrogate("PERSON", "Jane Doe"), makeSurrogate("PERSON", "Jane Do"));
}

TEST(MakeSurrogate, ArbitraryBytesAndLongTypes) {
  const std::string binary("\x00\xff\xfe\x80", 4);
  for (const char* type : {"IBAN", "EMAIL", "SOME_VERY_LONG_ENTITY_TYPE_NAME_THAT_GOES_ON"}) {
    SCOPED_TRACE(type);
    const std::string s = makeSurrogate(type, binary);
    EXPECT_FALSE(s.empty());
    EXPECT_LE(s.size(), 63u);
  }
  EXPECT_EQ(makeSurrogate("IBAN", binary).size(), 20u);
  EXPECT_EQ(makeSurrogate("SOME_VERY_LONG", "").substr(0, 3), "SOM");
}

}  // namespace
}  // namespace velmora
