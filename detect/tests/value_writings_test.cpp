// Structured values as people in Germany, France, Italy, Spain, Poland, the
// Netherlands, the United Kingdom and the United States write them: each
// writing is found whole, and a
// corpus of numbers that are no personal data (versions, dates, order
// numbers, hashes, timestamps, code) yields nothing.

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "detect/local_pattern_detector.h"
#include "detect/national_numbers.h"
#include "detect/surrogate.h"
#include "detect/tests/test_surrogate_secret.h"
#include "detect/validators.h"

namespace velmora {
namespace value_writings_test {

using detect_test::testSurrogateSecret;
using Finds = std::vector<std::pair<std::string, std::string>>;  // (type, text)

Finds findsIn(std::string_view text) {
  LocalPatternDetector detector(testSurrogateSecret());
  Finds out;
  for (const DetectedEntity& e : detector.detect(text, nullptr)) out.emplace_back(e.type, e.text);
  return out;
}

struct Writing {
  const char* type;
  const char* value;
};

// Each value, standing in a sentence, is the one find of that sentence.
void expectEachFoundWhole(const std::vector<Writing>& writings) {
  for (const Writing& w : writings) {
    SCOPED_TRACE(w.value);
    for (const std::string& text : {"Erreichbar unter " + std::string(w.value) + ", danke.",
                                    "(" + std::string(w.value) + ")", std::string(w.value)}) {
      EXPECT_EQ(findsIn(text), (Finds{{w.type, w.value}})) << text;
    }
  }
}

TEST(ValueWritings, PhoneNumbersInNationalAndInternationalWritings) {
  expectEachFoundWhole({
      // Germany: the trunk prefix in brackets, slashes, no separators.
      {"PHONE", "+49 (0)170 1234567"},
      {"PHONE", "+49 (0) 30 1234567"},
      {"PHONE", "+49(0)30/1234567"},
      {"PHONE", "+49/170/1234567"},
      {"PHONE", "0049/170/1234567"},
      {"PHONE", "01701234567"},
      {"PHONE", "0301234567"},
      {"PHONE", "0711 / 123456"},
      {"PHONE", "0711 123456"},
      {"PHONE", "0170 12 34 567"},
      // France: groups of two, with spaces, dots or hyphens.
      {"PHONE", "06 12 34 56 78"},
      {"PHONE", "06.12.34.56.78"},
      {"PHONE", "06-12-34-56-78"},
      {"PHONE", "0612345678"},
      {"PHONE", "+33 (0)6 12 34 56 78"},
      {"PHONE", "+33 6 12 34 56 78"},
      {"PHONE", "+33.6.12.34.56.78"},
      // Italy: mobiles without the trunk zero, landlines with a short code.
      {"PHONE", "333 123 4567"},
      {"PHONE", "333 1234567"},
      {"PHONE", "+39 333 123 4567"},
      {"PHONE", "06 1234 5678"},
      {"PHONE", "02 12345678"},
      // The United Kingdom.
      {"PHONE", "+44 (0)20 7946 0958"},
      {"PHONE", "020 7946 0958"},
      {"PHONE", "(020) 7946 0958"},
      {"PHONE", "02079460958"},
      {"PHONE", "07700 900123"},
      // The United States.
      {"PHONE", "+1 (212) 555-0100"},
      {"PHONE", "(212) 555-0100"},
      {"PHONE", "212 555 0100"},
      {"PHONE", "212.555.0100"},
      {"PHONE", "1-212-555-0100"},
      {"PHONE", "+1.212.555.0100"},
  });
}

TEST(ValueWritings, PhoneNumbersOfSpainPolandAndTheNetherlands) {
  expectEachFoundWhole({
      // Spain: mobiles and landlines in three and three twos.
      {"PHONE", "612 48 73 95"},
      {"PHONE", "712.48.73.95"},
      {"PHONE", "954 12 34 56"},
      {"PHONE", "91 123 45 67"},
      {"PHONE", "+34 612 48 73 95"},
      // Poland: three threes with hyphens, an area code of two digits.
      {"PHONE", "512-874-396"},
      {"PHONE", "22 123 45 67"},
      {"PHONE", "+48 512 874 396"},
      // The Netherlands: a mobile's 06, landlines of three or four digits.
      {"PHONE", "06-27318465"},
      {"PHONE", "06 27318465"},
      {"PHONE", "020-1234567"},
      {"PHONE", "0592-123456"},
  });
  // Three threes between spaces are a phone number next to a word of the
  // phone; sizes and counts are written so too.
  EXPECT_EQ(findsIn("Tel. 512 874 396"), (Finds{{"PHONE", "512 874 396"}}));
  EXPECT_EQ(findsIn("m\xC3\xB3vil: 612 487 395"), (Finds{{"PHONE", "612 487 395"}}));
  EXPECT_EQ(findsIn("zadzwo\xC5\x84 512 874 396"), (Finds{{"PHONE", "512 874 396"}}));
  EXPECT_EQ(findsIn("layers 512 768 512"), Finds{});
}

// International digits without their plus, where a phone's key gives them:
// the digits are the find, not the key, and a phone number though they
// pass the card checksum.
TEST(ValueWritings, DigitsGivenToAPhonesKey) {
  struct Case {
    const char* text;
    const char* phone;
  };
  const Case cases[] = {
      {"msisdn=491701234567", "491701234567"},
      {"MSISDN: 34612487395", "34612487395"},
      {"{\"phoneNumber\": \"48512874396\"}", "48512874396"},
      {"user_phone='4915112345678'", "4915112345678"},
      {"mobilePhone=393331234567", "393331234567"},
      {"tel:31627318465", "31627318465"},
      {"fax no. 33612345678", nullptr},
      {"hotel: 123456789012", nullptr},
      {"phone_id=123456789012", nullptr},
      {"msisdn=4917012345678901234", nullptr},  // longer than any number dialled
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(findsIn(c.text), c.phone == nullptr ? Finds{} : (Finds{{"PHONE", c.phone}}));
  }
  // A card number elsewhere stays one: after a word that only ends like a
  // key, and with more digits than a phone number has.
  EXPECT_EQ(findsIn("hotel: 4915112345678"), (Finds{{"CREDIT_CARD", "4915112345678"}}));
  EXPECT_EQ(findsIn("phone=4111111111111111"), (Finds{{"CREDIT_CARD", "4111111111111111"}}));
}

TEST(ValueWritings, CardNumbersGroupedBySpacesDashesOrDots) {
  expectEachFoundWhole({
      {"CREDIT_CARD", "4111 1111 1111 1111"},
      {"CREDIT_CARD", "4111-1111-1111-1111"},
      {"CREDIT_CARD", "4111.1111.1111.1111"},
      {"CREDIT_CARD", "3782 822463 10005"},
      {"CREDIT_CARD", "3782.822463.10005"},
  });
  // Dotted groups that fail the checksum, or a dotted run that goes on, are
  // no card number.
  EXPECT_EQ(findsIn("Karte 4111.1111.1111.1112 bitte"), Finds{});
  EXPECT_EQ(findsIn("build 4111.1111.1111.1111.7"), Finds{});
}

// A number broken over two lines is one number; the next line's numbers
// are not part of it.
TEST(ValueWritings, CardNumbersAndIbansBrokenOverLines) {
  expectEachFoundWhole({
      {"CREDIT_CARD", "4111 1111\n1111 1111"},
      {"CREDIT_CARD", "41111111\r\n11111111"},
      {"CREDIT_CARD", "3782 822463\n10005"},
      {"IBAN", "DE89 3704 0044\n0532 0130 00"},
      {"IBAN", "DE89370400440532\r\n013000"},
  });
  EXPECT_EQ(findsIn("Karte 4111 1111 1111 1111\n12 27 g\xC3\xBCltig"),
            (Finds{{"CREDIT_CARD", "4111 1111 1111 1111"}}));
  EXPECT_EQ(findsIn("IBAN DE89 3704 0044 0532 0130 00\n12 EUR"), (Finds{{"IBAN", "DE89 3704 0044 0532 0130 00"}}));
}

TEST(ValueWritings, IbansInAnyGroupingAndCase) {
  expectEachFoundWhole({
      {"IBAN", "DE89 370 400 440 532 013 000"},
      {"IBAN", "de89370400440532013000"},
      {"IBAN", "de89 3704 0044 0532 0130 00"},
      {"IBAN", "DE89-3704-0044-0532-0130-00"},
      {"IBAN", "DE8937040044 0532013000"},
      {"IBAN", "fr1420041010050500013m02606"},
      {"IBAN", "GB82 WEST 1234 5698 7654 32"},
      {"IBAN", "NL91 ABNA 0417 1643 00"},
      {"IBAN", "ES51 0393 7519 4810 2075 3071"},
      {"IBAN", "PL61 1090 1014 0000 0712 1981 2874"},
  });
  EXPECT_EQ(findsIn("iban=de89370400440532013000&bic=COBADEFFXXX"), (Finds{{"IBAN", "de89370400440532013000"}}));
  // As many letters and digits as the country's IBANs have, and the check.
  for (const char* failing : {"IBAN DE89 3704 0044 0532 0130 0 bitte", "IBAN de89370400440532013001"}) {
    SCOPED_TRACE(failing);
    for (const auto& [type, text] : findsIn(failing)) EXPECT_NE(type, "IBAN") << text;
  }
}

// A French NIR can pass the card checksum too; it is taken as the NIR.
TEST(ValueWritings, NationalInsuranceAndSocialSecurityNumbers) {
  expectEachFoundWhole({
      {"SSN", "123-45-6789"},
      {"SSN", "AB 12 34 56 C"},
      {"SSN", "JG103759A"},
      {"SSN", "15 070649 C 103"},
      {"SSN", "15070649C103"},
      {"SSN", "RSSMRA85T10A562S"},
      {"SSN", "BNCGNN80A41F205A"},
      {"SSN", "1 85 05 78 006 084 91"},
      {"SSN", "185057800608491"},
      {"SSN", "2 75 03 2A 004 001 04"},
  });
  for (const char* failing : {"QQ 12 34 56 C", "15 070649 C 104", "RSSMRA85T10A562T", "RSSMRA85T10A562"}) {
    SCOPED_TRACE(failing);
    for (const auto& [type, text] : findsIn(failing)) EXPECT_NE(type, "SSN") << text;
  }
}

// A pseudonym is written as its value: an IBAN's in the value's groups,
// broken where it is, in small letters where it is; a national number's
// of the value's kind in its groups.
TEST(ValueWritings, PseudonymsTakeTheValuesLayout) {
  struct Case {
    const char* type;
    const char* value;
    const char* layout;  // 'x' a letter or digit, else the byte as it stands
  };
  const Case cases[] = {
      {"IBAN", "DE89 370 400 440 532 013 000", "xxxx xxx xxx xxx xxx xxx x"},
      {"IBAN", "DE89 3704 0044\n0532 0130 00", "xxxx xxxx xxxx\nxxxx xxxx"},
      {"IBAN", "de89370400440532013000", "xxxxxxxxxxxxxxxxxxxx"},
      {"SSN", "AB 12 34 56 C", "xx xx xx xx x"},
      {"SSN", "15 070649 C 103", "xx xxxxxx x xxx"},
      {"SSN", "RSSMRA85T10A562S", "xxxxxxxxxxxxxxxx"},
      {"SSN", "1 85 05 78 006 084 91", "x xx xx xx xxx xxx xx"},
      {"SSN", "123-45-6789", "xxx-xx-xxxx"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    const std::string pseudonym = makeSurrogate(testSurrogateSecret(), c.type, c.value);
    std::string layout = pseudonym;
    for (char& ch : layout) {
      if ((ch >= '0' && ch <= '9') || (ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z')) ch = 'x';
    }
    EXPECT_EQ(layout, c.layout) << pseudonym;
  }
  // One account has one pseudonym in every writing, written as each is.
  const std::string grouped = makeSurrogate(testSurrogateSecret(), "IBAN", "DE89 3704 0044 0532 0130 00");
  const std::string small = makeSurrogate(testSurrogateSecret(), "IBAN", "de89370400440532013000");
  EXPECT_EQ(grouped.substr(0, 4), "XX00");
  EXPECT_EQ(small.substr(0, 8), "xx00velm");
  std::string compact;
  for (const char c : grouped) {
    if (c != ' ') compact += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  }
  EXPECT_EQ(compact, small);
  EXPECT_EQ(nationalNumberKindOf(makeSurrogate(testSurrogateSecret(), "SSN", "RSSMRA85T10A562S")),
            NationalNumberKind::CodiceFiscale);
}

TEST(ValueWritings, AddressesWithLettersPastAsciiAreTakenWhole) {
  expectEachFoundWhole({
      {"EMAIL", "j\xC3\xBCrgen.wei\xC3\x9F@example.de"},
      {"EMAIL", "anna@m\xC3\xBCller.de"},
      {"EMAIL", "\xC3\xA9lodie.f\xC3\xA8vre@caf\xC3\xA9-cr\xC3\xA8me.fr"},
      {"EMAIL", "nicol\xC3\xB2@pizzeria-nicol\xC3\xB2.it"},
      {"EMAIL", "\xC3\x85SA@\xC3\xB8resund.dk"},
  });
  // Quotation marks and text in a script without spaces stay outside.
  EXPECT_EQ(findsIn("\xC2\xBB" "anna@m\xC3\xBCller.de\xC2\xAB"), (Finds{{"EMAIL", "anna@m\xC3\xBCller.de"}}));
  EXPECT_EQ(findsIn("\xE9\x80\xA3\xE7\xB5\xA1\xE5\x85\x88\xE3\x81\xAF" "taro@m\xC3\xBCller.de"),
            (Finds{{"EMAIL", "taro@m\xC3\xBCller.de"}}));
}

TEST(ValueWritings, Ipv6AddressesInFullAndCompressedForm) {
  expectEachFoundWhole({
      {"IP_ADDRESS", "2001:0db8:85a3:0000:0000:8a2e:0370:7334"},
      {"IP_ADDRESS", "2001:db8:85a3::8a2e:370:7334"},
      {"IP_ADDRESS", "2a02:8108:1d40:3400::5"},
      {"IP_ADDRESS", "FE80::1FF:FE23:4567:890A"},
      {"IP_ADDRESS", "fe80::1"},
      {"IP_ADDRESS", "2001:db8::"},
  });
  EXPECT_EQ(findsIn("http://[2001:db8::42]:8080/"), (Finds{{"IP_ADDRESS", "2001:db8::42"}}));
  EXPECT_EQ(findsIn("ping fe80::1ff:fe23:4567:890a%eth0"), (Finds{{"IP_ADDRESS", "fe80::1ff:fe23:4567:890a"}}));
  EXPECT_EQ(findsIn("IPv6: 2001:db8::7:1: unreachable"), (Finds{{"IP_ADDRESS", "2001:db8::7:1"}}));
  // A mapped IPv4 address: its four numbers are the address.
  EXPECT_EQ(findsIn("from ::ffff:85.214.132.117"), (Finds{{"IP_ADDRESS", "85.214.132.117"}}));
}

// Numbers, codes and identifiers that are no personal data, in the writings
// they come in. None of them is taken by any rule.
TEST(ValueWritings, HardNegativesAreNeverTaken) {
  const char* const corpus[] = {
      // Versions and semantic versions.
      "v1.2.3", "version 10.0.19045.3803", "Python 3.11.4", "release 1.2.3-beta.4+build.20240115",
      "OpenSSL 3.0.13", "kernel 6.5.0-21-generic", "Chrome 120.0.6099.109", "node v18.19.0",
      "requires ^1.4.0 || ~2.0.0-rc.1", "Firmware 02.10.03.1234", "build 2024.01.15.1234",
      // Dates in many writings.
      "15.01.2024", "2024-01-15", "01/15/2024", "15/01/2024", "01-15-2024", "05-01-2024", "01 02 2024",
      "05/01/2024 bis 06/01/2024", "Nov 05 2024 02:15:30", "2024/01/15", "20240115", "15. Januar 2024",
      "Jan 15, 2024", "05.01.24", "1.1.2024", "2024-W03", "Q1/2024", "01.02.2024 - 03.04.2024",
      // Timestamps and times.
      "2024-01-15T12:30:45Z", "2024-01-15T12:30:45.123+01:00", "2024-01-15 12:30:45", "1705321845",
      "1705321845123", "12:30:45", "23:59:59.999", "Mon, 15 Jan 2024 12:30:45 GMT", "at 09:05", "00:00:05.250",
      // Order, invoice and ticket numbers.
      "Order #1234567890", "Bestellnummer 302-1234567-8901234", "Order 028-1234567-8901234",
      "Invoice INV-2024-001234", "Rechnung RE-2024-0815", "Order 0000123456", "PO 4500012345",
      "Ticket JIRA-12345", "Ticket #04-123-4567", "Case #0301234567", "Auftrag 2024-000123",
      "Lieferschein 8001234567", "Kunde 000-123-4567",
      // Hashes and identifiers.
      "commit 3f2a9c1", "a94a8fe5ccb19ba61c4c0873d391e987982fbbd3",
      "sha256:e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855",
      "md5 d41d8cd98f00b204e9800998ecf8427e", "550e8400-e29b-41d4-a716-446655440000", "0123456789abcdef",
      // Ports and port lists.
      "ports 80, 443, 8080, 8443", "-p 8080:80 -p 5432:5432", "EXPOSE 3000 3001 3002", "range 49152-65535",
      // Code: scopes, slices and loopback-like literals.
      "std::vector<int>", "std::chrono::seconds", "a::b::c", "return ::1;", "Abc::Def", "cafe::beef",
      "x[1::2]", "arr[::2]", "dead::beef::f00d", "fn ab::cd() {}", "ns::f(12::34)",
      // MAC addresses.
      "00:1A:2B:3C:4D:5E", "00-1A-2B-3C-4D-5E", "001A.2B3C.4D5E", "0011.2233.4455", "00:1a:2b:3c:4d:5e:6f:70",
      // Amounts, ratios and references.
      "Lose 01 02 03 04 05 06 07 08", "1.234.567,89 EUR", "1 234 567 EUR", "+3.14159265", "+1.234.567", "16:9",
      "John 3:16", "ISBN 978-3-16-148410-0", "ISBN 0-306-40615-2", "DOI 10.1000/182",
      // Sizes, counts and lists in the shapes of Spanish and Polish numbers.
      "layers 512 768 512", "resize 640 480 320", "hidden_size: 768 1024 4096", "Lose 12 34 56 78",
      "at 10 am on the 1st floor", "build 2024.01.15.1234 on 512 nodes", "timeout=1705321845123",
      "id: 491701234567", "order_no=491701234567", "sha 4bf5122f344554c53bde2ebb8cd2b7e3d1600ad6",
      "de305d54-75b4-431b-adb2-eb6b9e546014", "ab123456789012345678901234567890",
  };
  for (const char* text : corpus) {
    EXPECT_EQ(findsIn(text), Finds{}) << text;
  }
}

TEST(ValueWritings, Ipv6SurrogatesAreDocumentationAddresses) {
  const std::string v6 = makeSurrogate(testSurrogateSecret(), "IP_ADDRESS", "2001:db8:85a3::8a2e:370:7334");
  EXPECT_EQ(v6.rfind("2001:db8::", 0), 0u) << v6;
  EXPECT_EQ(findsIn("at " + v6 + " now"), (Finds{{"IP_ADDRESS", v6}}));
  EXPECT_EQ(makeSurrogate(testSurrogateSecret(), "IP_ADDRESS", "2001:db8:85a3::8a2e:370:7334"), v6);
  EXPECT_EQ(makeSurrogate(testSurrogateSecret(), "IP_ADDRESS", "85.214.132.117").rfind("192.0.2.", 0), 0u);
}

TEST(ValueWritings, Ipv6Validator) {
  struct Case {
    const char* text;
    bool expected;
  };
  const Case cases[] = {
      {"2001:db8:85a3:0:0:8a2e:370:7334", true},
      {"2001:db8::1", true},
      {"fe80::1", true},
      {"2001:db8::", true},
      {"::ffff:c000:280", true},
      {"2001:db8:85a3:0:0:8a2e:370", false},   // seven groups, none left out
      {"2001:db8::85a3::1", false},            // two gaps
      {"1::2", false},                         // too short to tell from code
      {"::1", false},
      {"dead::beef", false},                   // no digit: a word, not an address
      {"00:1a:2b:3c:4d:5e:6f:70", false},      // an EUI-64 hardware address
      {"0:0:0:0:0:0:0:1", false},
      {"2001:db8:0:0:0:0:0:0:1", false},       // nine groups
      {"2001:db8::12345", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(isPlausibleIpv6(c.text), c.expected);
  }
}

TEST(ValueWritings, Ipv4AddressesThatNameAHost) {
  struct Case {
    const char* text;
    bool expected;
  };
  const Case cases[] = {
      {"10.20.30.40", true},
      {"192.0.2.151", true},
      {"8.8.8.8", true},
      {"172.16.0.1", true},
      {"127.0.0.1", false},        // loopback
      {"127.10.0.3", false},
      {"0.0.0.0", false},          // unspecified
      {"0.1.2.3", false},
      {"255.255.255.255", false},  // broadcast
      {"255.255.255.0", false},    // netmasks
      {"255.255.240.0", false},
      {"255.0.0.0", false},
      {"256.1.1.1", false},        // no octet
      {"1.2.3", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(isPlausibleIpv4(c.text), c.expected);
  }
}

// The value is the marked part of each text.
TEST(ValueWritings, AddressesTakenByWhatStandsAroundThem) {
  struct Case {
    std::string_view before, value, after;
    bool (*inPlace)(std::string_view, size_t, size_t);
    bool expected;
  };
  const Case cases[] = {
      {"host ", "10.1.2.3", " is down", standsAsIpv4, true},
      {"[assembly: AssemblyVersion(\"", "1.0.0.0", "\")]", standsAsIpv4, false},
      {"Version: ", "2.4.0.17", "", standsAsIpv4, false},
      {"AssemblyVersion(\"1.0.0.0\") host ", "10.1.2.3", "", standsAsIpv4, true},
      {"\"version\": \"", "10.0.0.1", "\"", standsAsIpv4, false},
      {"write to ", "anna@example.org", ": she knows", standsAsEmail, true},
      {"mailto:", "anna@example.org", "", standsAsEmail, true},
      {"<", "anna@example.org", ">", standsAsEmail, true},
      {"git clone ", "git@github.com", ":acme/infra.git", standsAsEmail, false},
      {"postgres://app:", "secret@db.internal", ":5432/app", standsAsEmail, false},
      {"ssh://", "deploy@build.example.com", "/srv", standsAsEmail, false},
  };
  for (const Case& c : cases) {
    const std::string text = std::string(c.before) + std::string(c.value) + std::string(c.after);
    SCOPED_TRACE(text);
    EXPECT_EQ(c.inPlace(text, c.before.size(), c.before.size() + c.value.size()), c.expected);
  }
}

}  // namespace value_writings_test
}  // namespace velmora
