/*
 * Checks makeSurrogate and fallbackSurrogate from outside. The tests cover fixed outputs per type
 * under the shared test secret, and equal results from two secrets built from the same bytes but
 * different results for other bytes. They also cover an email address's case carried into its
 * pseudonym, format rules that hold under several secrets, and bounded output for binary values
 * and long type names.
 */
#include "detect/surrogate.h"

#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <vector>

#include "detect/surrogate_secret.h"
#include "detect/tests/test_surrogate_secret.h"

namespace velmora {
namespace surrogate_test {

using detect_test::testSurrogateSecret;

// Every byte takes the same value, so one fill number names a whole secret in the tests below.
SurrogateSecret::Bytes bytesOf(unsigned char fill) {
  SurrogateSecret::Bytes bytes{};
  bytes.fill(fill);
  return bytes;
}

// Each format under the test secret: h is the first four bytes of
// HMAC-SHA256(secret, value), big-endian, worked out apart from this code.
TEST(MakeSurrogate, FormatsOfTheKeyedHash) {
  struct Case {
    const char* type;
    const char* value;
    const char* expected;
  };
  // Reading across the rows, a type without its own format gives up to its first three characters
  // plus six digits. So "CUSTOM" gives "CUS", "ID" gives "ID", and an empty type gives digits
  // alone.
  const Case cases[] = {
      {"EMAIL", "jane.doe@example.com", "user031770@example.com"},
      {"IP_ADDRESS", "10.1.2.3", "192.0.2.107"},
      {"PHONE", "+49 30 1234567", "+1 555 0191"},
      {"CREDIT_CARD", "4111 1111 1111 1111", "4000 0000 0000 3878"},
      {"IBAN", "DE89370400440532013000", "XX00VELM000555821996"},
      {"SSN", "123-45-6789", "666-36-4249"},
      {"ITIN", "912-93-1234", "989-93-2618"},
      {"EIN", "12-3456789", "00-0358440"},
      {"URL", "https://intra.corp/x", "https://example.com/p541900"},
      {"USERNAME", "jdoe", "user656591"},
      {"DATE_OF_BIRTH", "1984-03-12", "1900-09-10"},
      {"STREET_ADDRESS", "Hauptstr. 5", "Musterstra\xC3\x9F" "e 766"},
      {"CUSTOM", "Projekt Falkenstein", "CUS811639"},
      {"CRYPTO_WALLET", "bc1qxy2kgdygjrsqtzq2n0yrf2493p83kkfjhx0wlh", "CRY151682"},
      // The type stays out of the hash, and case matters in it.
      {"email", "jane.doe@example.com", "ema031770"},
      {"ID", "X1", "ID351661"},
      {"", "", "165598"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    EXPECT_EQ(makeSurrogate(testSurrogateSecret(), c.type, c.value), c.expected);
  }
}

TEST(MakeSurrogate, TheSameValueAndSecretGiveTheSameSurrogateAndAnotherSecretAnother) {
  // A second object from the same bytes stands for a restart of the same
  // installation; other bytes for another installation.
  const SurrogateSecret same(bytesOf(7));
  const SurrogateSecret again(bytesOf(7));
  const SurrogateSecret other(bytesOf(8));
  const std::vector<std::pair<const char*, const char*>> values = {
      {"EMAIL", "jane.doe@example.com"}, {"EMAIL", "j.smith@corp.example"}, {"IBAN", "DE89370400440532013000"},
      {"IBAN", "GB29NWBK60161331926819"}, {"USERNAME", "jdoe"}, {"CUSTOM", "Projekt Falkenstein"}};
  for (const auto& [type, value] : values) {
    SCOPED_TRACE(value);
    EXPECT_EQ(makeSurrogate(same, type, value), makeSurrogate(again, type, value));
    EXPECT_NE(makeSurrogate(same, type, value), makeSurrogate(other, type, value));
    // The shared test secret counts as a third installation, so its surrogates must differ from
    // these too.
    EXPECT_NE(makeSurrogate(same, type, value), makeSurrogate(testSurrogateSecret(), type, value));
    // A small attempt number and a larger one are both checked the same way.
    for (int attempt : {1, 17}) {
      EXPECT_EQ(fallbackSurrogate(same, type, value, attempt), fallbackSurrogate(again, type, value, attempt));
      EXPECT_NE(fallbackSurrogate(same, type, value, attempt), fallbackSurrogate(other, type, value, attempt));
    }
  }
  // words must depend on the secret even for an empty input, and on the input under one secret.
  EXPECT_NE(same.words(""), other.words(""));
  EXPECT_NE(same.words("a"), same.words("b"));
}

// Whatever the secret, each type keeps its shape.
// One address in any writing has one pseudonym, written as the address's
// local part and domain are: small, in capitals, or with a capital first.
TEST(MakeSurrogate, AnAddressInAnyCaseTakesItsPseudonymInThatCase) {
  const SurrogateSecret& secret = testSurrogateSecret();
  struct Case {
    const char* value;
    const char* expected;
  };
  const Case cases[] = {
      {"JANE.DOE@EXAMPLE.COM", "USER031770@EXAMPLE.COM"},
      {"Jane.doe@example.com", "User031770@example.com"},
      {"jane.doe@Example.com", "user031770@Example.com"},
      {"Jane.doe@EXAMPLE.COM", "User031770@EXAMPLE.COM"},
      // Another mix is read as small letters.
      {"JaNe.Doe@example.com", "user031770@example.com"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(makeSurrogate(secret, "EMAIL", c.value), c.expected);
  }
}

TEST(MakeSurrogate, ShapesHoldUnderEverySecret) {
  const auto digitsAt = [](const std::string& s, size_t from, size_t count) {
    // A string that is too short fails the check instead of being indexed past its end.
    if (s.size() < from + count) return false;
    for (size_t i = from; i < from + count; ++i) {
      if (!std::isdigit(static_cast<unsigned char>(s[i]))) return false;
    }
    return true;
  };
  // Four fills, the lowest and highest byte included, so no format is checked under one key alone.
  for (unsigned char fill : {0, 1, 0x5a, 0xff}) {
    const SurrogateSecret secret(bytesOf(fill));
    for (int i = 0; i < 200; ++i) {
      const std::string value = "value-" + std::to_string(i);
      SCOPED_TRACE(value);
      const std::string email = makeSurrogate(secret, "EMAIL", value);
      EXPECT_TRUE(email.starts_with("user") && digitsAt(email, 4, 6) && email.substr(10) == "@example.com") << email;
      const std::string iban = makeSurrogate(secret, "IBAN", value);
      // The 12 checked digits start at offset 8, inside the prefix's fixed "000", so the 9
      // characters after the prefix must all be digits.
      EXPECT_TRUE(iban.size() == 20 && iban.starts_with("XX00VELM000") && digitsAt(iban, 8, 12)) << iban;
      const std::string ip = makeSurrogate(secret, "IP_ADDRESS", value);
      ASSERT_TRUE(ip.starts_with("192.0.2.")) << ip;
      const int octet = std::stoi(ip.substr(8));
      EXPECT_TRUE(octet >= 1 && octet <= 254) << ip;
      const std::string birth = makeSurrogate(secret, "DATE_OF_BIRTH", value);
      ASSERT_TRUE(birth.starts_with("1900-") && digitsAt(birth, 5, 2) && digitsAt(birth, 8, 2)) << birth;
      const int month = std::stoi(birth.substr(5, 2));
      const int day = std::stoi(birth.substr(8, 2));
      EXPECT_TRUE(month >= 1 && month <= 12 && day >= 1 && day <= 28) << birth;
      const std::string street = makeSurrogate(secret, "STREET_ADDRESS", value);
      // "\xC3\x9F" is two bytes, so the prefix with its space is 14 bytes and three digits end the
      // 17-byte string. "000" must not appear.
      EXPECT_TRUE(street.starts_with("Musterstra\xC3\x9F" "e ") && street != "Musterstra\xC3\x9F" "e 000" &&
                  digitsAt(street, 14, 3) && street.size() == 17)
          << street;
      const std::string phone = makeSurrogate(secret, "PHONE", value);
      EXPECT_TRUE(phone.starts_with("+1 555 01") && digitsAt(phone, 9, 2) && phone.size() == 11) << phone;
      const std::string person = makeSurrogate(secret, "PERSON", value);
      EXPECT_TRUE(person.starts_with("PER") && digitsAt(person, 3, 6) && person.size() == 9) << person;
    }
  }
}

TEST(MakeSurrogate, ArbitraryBytesAndLongTypes) {
  const SurrogateSecret& secret = testSurrogateSecret();
  // The explicit length keeps the leading NUL byte, where a plain C string would end.
  const std::string binary("\x00\xff\xfe\x80", 4);
  for (const char* type : {"IBAN", "EMAIL", "SOME_VERY_LONG_ENTITY_TYPE_NAME_THAT_GOES_ON"}) {
    SCOPED_TRACE(type);
    const std::string s = makeSurrogate(secret, type, binary);
    EXPECT_FALSE(s.empty());
    // Only a ceiling is checked for every type here, while IBAN keeps its exact 20 characters
    // below.
    EXPECT_LE(s.size(), 63u);
  }
  EXPECT_EQ(makeSurrogate(secret, "IBAN", binary).size(), 20u);
  // Dropping one trailing byte must change the surrogate, so the last byte of the value counts
  // too.
  EXPECT_NE(makeSurrogate(secret, "IBAN", binary), makeSurrogate(secret, "IBAN", std::string("\x00\xff\xfe", 3)));
  // A long type without its own format still takes only its first three characters as prefix.
  EXPECT_EQ(makeSurrogate(secret, "SOME_VERY_LONG", "").substr(0, 3), "SOM");
}

}  // namespace surrogate_test
}  // namespace velmora
