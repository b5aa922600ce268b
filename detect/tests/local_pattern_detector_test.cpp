#include "detect/local_pattern_detector.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <utility>
#include <vector>

#include "detect/cancel_state.h"
#include "detect/pattern_rules.h"
#include "detect/surrogate.h"
#include "detect/tests/test_surrogate_secret.h"
#include "detect/uuid_spans.h"
#include "detect/validators.h"

namespace velmora {
namespace local_pattern_detector_test {

using detect_test::testSurrogateSecret;

using Finds = std::vector<std::pair<std::string, std::string>>;  // (type, text)

Finds finds(const std::vector<DetectedEntity>& entities) {
  Finds out;
  for (const auto& e : entities) out.emplace_back(e.type, e.text);
  return out;
}

std::vector<DetectedEntity> detect(std::string_view text) {
  LocalPatternDetector detector(testSurrogateSecret());
  return detector.detect(text, nullptr);
}

const std::string kValidIban = "DE89 3704 0044 0532 0130 00";
const std::string kWallet = "0x52908400098527886E0F7030069857D2E4169EE7";

// One hit and one miss per row of the table. A hit names the text the row must
// report; a miss (match == nullptr) must yield nothing of that type.
TEST(LocalPatternDetector, EachRuleHitsAndMisses) {
  struct Case {
    std::string text;
    const char* type;
    const char* match;
  };
  const Case cases[] = {
      {"mail jane.doe@example.com today", "EMAIL", "jane.doe@example.com"},
      {"mail jane.doe@localhost today", "EMAIL", nullptr},
      {"pay to " + kValidIban + " please", "IBAN", "DE89 3704 0044 0532 0130 00"},
      {"pay to DE89 3704 0044 0532 0130 01 please", "IBAN", nullptr},
      {"card 4111 1111 1111 1111 exp", "CREDIT_CARD", "4111 1111 1111 1111"},
      {"card 4111 1111 1111 1112 exp", "CREDIT_CARD", nullptr},
      {"itin 912-34-5678.", "ITIN", "912-34-5678"},
      {"itin 812-34-5678.", "ITIN", nullptr},
      {"ssn 123-45-6789.", "SSN", "123-45-6789"},
      {"ssn 123-45-67890.", "SSN", nullptr},
      {"ein 12-3456789.", "EIN", "12-3456789"},
      {"ein 12-345678.", "EIN", nullptr},
      {"host 10.20.30.40:8080", "IP_ADDRESS", "10.20.30.40"},
      {"version 10.20.30", "IP_ADDRESS", nullptr},
      {"to " + kWallet + " now", "CRYPTO_WALLET", "0x52908400098527886E0F7030069857D2E4169EE7"},
      {"to " + kWallet.substr(0, 41) + " now", "CRYPTO_WALLET", nullptr},
      {"to bc1qar0srrr7xfkvy5l643lydnw9re59gtzzwf5mdq now", "CRYPTO_WALLET",
       "bc1qar0srrr7xfkvy5l643lydnw9re59gtzzwf5mdq"},
      // "b" is not in the bech32 set.
      {"to bc1qbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb now", "CRYPTO_WALLET", nullptr},
      {"call +49 171 2345678", "PHONE", "+49 171 2345678"},
      {"call x+49 171 2345678", "PHONE", nullptr},    // word byte right before the match
      {"call (12) 3-----4 now", "PHONE", nullptr},    // only 4 digits
      {"call 030/1234567 now", "PHONE", "030/1234567"},
      {"call 555.123.4567 now", "PHONE", "555.123.4567"},
      {"マイナンバー: 1234 5678 9012", "MY_NUMBER", "1234 5678 9012"},
      {"number: 1234 5678 9012", "MY_NUMBER", nullptr},
      // Lowering leaves 0xC3 alone; turned into 0xE3 it would spell the keyword.
      {"\xC3\x83\x9Eイナンバー: 1234 5678 9012", "MY_NUMBER", nullptr},
      {"Lindenstraße 12a", "STREET_ADDRESS", "Lindenstraße 12a"},
      {"xLindenstraße 12a", "STREET_ADDRESS", nullptr},
      {"wohnt Am Ölberg Str. 7, Berlin", "STREET_ADDRESS", "Ölberg Str. 7"},
      {"Hauptstr. 5", "STREET_ADDRESS", "Hauptstr. 5"},
      {"Passport no L12345678", "PASSPORT", "L12345678"},
      {"Passport no CABCDEF12", "PASSPORT", nullptr},  // fewer than six digits
      {"Personalausweis T220001293", "IDENTITY_CARD", "T220001293"},
      {"Ausweis T220001293", "IDENTITY_CARD", nullptr},
      {"Führerschein B0720115", "DRIVERS_LICENSE", "B0720115"},
      {"FÜHRERSCHEIN B0720115", "DRIVERS_LICENSE", "B0720115"},
      {"B0720115 is my driver licence", "DRIVERS_LICENSE", nullptr},  // the word comes after
      {"Steuer-ID 12345678901", "TAX_ID", "12345678901"},
      {"ID 12345678901", "TAX_ID", nullptr},
      {"PLZ 10115 Berlin", "POSTAL_CODE", "10115"},
      {"10115 Berlin", "POSTAL_CODE", nullptr},
      {"Kontonummer 1234567", "BANK_ACCOUNT", "1234567"},
      {"Kontonummer 123456", "BANK_ACCOUNT", nullptr},
      {"Az. 4 O 1234/21", "LEGAL_REF", "4 O 1234/21"},
      {"Docket: CV-2023-0142", "LEGAL_REF", "CV-2023-0142"},
      {"Az. and then quite a while later 4 O 1234/21", "LEGAL_REF", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto found = detect(c.text);
    const DetectedEntity* hit = nullptr;
    for (const auto& e : found) {
      if (e.type == c.type) hit = &e;
    }
    if (c.match == nullptr) {
      EXPECT_EQ(hit, nullptr) << hit->text;
      continue;
    }
    ASSERT_NE(hit, nullptr);
    EXPECT_EQ(hit->text, c.match);
    EXPECT_EQ(hit->start, c.text.find(c.match));
    EXPECT_EQ(hit->surrogate, makeSurrogate(testSurrogateSecret(), c.type, c.match));
    EXPECT_EQ(hit->source, "local-pattern");
    EXPECT_FALSE(hit->positional);
  }
}

// Every find of these texts, so a value cut short or found as another type
// shows: an IBAN whose optional tail took the next word is found without it,
// and four numbers of a longer dotted run are no address.
TEST(LocalPatternDetector, IbanWithoutItsTailAndDottedRunsThatAreNoAddress) {
  struct Case {
    std::string text;
    Finds expected;
  };
  const Case cases[] = {
      {"IBAN: AT611904300234573201 BIC: BKAUATWW", {{"IBAN", "AT611904300234573201"}}},
      {"IBAN ES5103937519481020753071 Résume ça.", {{"IBAN", "ES5103937519481020753071"}}},
      {"IBAN: AT61 1904 3002 3457 3201 BIC: BKAUATWW", {{"IBAN", "AT61 1904 3002 3457 3201"}}},
      // A tail that belongs to the number is still taken.
      {"IBAN DE89 3704 0044 0532 0130 00 BIC", {{"IBAN", "DE89 3704 0044 0532 0130 00"}}},
      {"IBAN: AT611904300234573202 BIC: BKAUATWW", {}},
      {"Tel. 03.18.09.37.61 ou 1.2.3.4.5", {{"PHONE", "03.18.09.37.61"}}},
      {"host 10.20.30.40.", {{"IP_ADDRESS", "10.20.30.40"}}},
      {"v 10.20.30.40.x", {{"IP_ADDRESS", "10.20.30.40"}}},
      {"5.10.20.30.40 and 10.20.30.40.5", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(finds(detect(c.text)), c.expected);
  }
}

// A UUID is an identifier: no rule takes it, or any piece of it, for a value,
// whatever its digits spell and whichever context word stands before it.
// Values next to it, and an address that merely contains one, still count.
TEST(LocalPatternDetector, UuidsAreNeverTakenForValues) {
  const std::string root = "00000000-0000-4000-8000-000000000000";
  const std::string digits = "12345678-1234-1234-1234-123456789012";
  struct Case {
    std::string text;
    Finds expected;
  };
  const Case cases[] = {
      {root, {}},
      {"parent " + root + " done", {}},
      {digits, {}},
      {"41111111-1111-1111-1111-111111111111", {}},
      {"99999999-9999-9999-9999-999999999999", {}},
      {"03012345-6789-0123-4567-890123456789", {}},
      {"6f9619ff-8b86-d011-b42d-00c04fd430c8", {}},
      {"6F9619FF-8B86-D011-B42D-00C04FD430C8", {}},
      {"{" + root + "}," + digits + ";" + root, {}},
      {"urn:uuid:" + digits, {}},
      {"Case no " + digits, {}},
      {"driver " + digits, {}},
      {"my number " + digits, {}},
      {"Steuer-ID " + digits, {}},
      {"call +49 171 2345678 about " + root, {{"PHONE", "+49 171 2345678"}}},
      {root + " call 030/1234567", {{"PHONE", "030/1234567"}}},
      {root + "@example.com", {{"EMAIL", root + "@example.com"}}},
      // Not a UUID: the last group runs on, so the digits are no identifier.
      {"call 0049 12345678-1234-1234-1234-1234567890123", {{"PHONE", "0049 12345678-1234-1234"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(finds(detect(c.text)), c.expected);
  }
}

TEST(FindUuids, HexGroupsOfEightFourFourFourTwelve) {
  struct Case {
    std::string text;
    std::vector<size_t> starts;
  };
  const std::string uuid = "6f9619ff-8b86-d011-b42d-00c04fd430c8";
  const Case cases[] = {
      {uuid, {0}},
      {"x" + uuid + "g", {1}},
      {uuid + "," + uuid, {0, 37}},
      {uuid + uuid, {}},                 // runs into more hexadecimal digits
      {"a" + uuid, {}},
      {uuid.substr(0, 35), {}},
      {"6f9619ff-8b86-d011-b42d_00c04fd430c8", {}},
      {"6f9619fg-8b86-d011-b42d-00c04fd430c8", {}},
      {"--------" + uuid, {8}},
      {"", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::vector<size_t> starts;
    for (const UuidSpan& span : findUuids(c.text)) {
      EXPECT_EQ(span.end - span.start, 36u);
      starts.push_back(span.start);
    }
    EXPECT_EQ(starts, c.starts);
  }
  const std::vector<UuidSpan> spans = findUuids("id " + uuid + "@example.com");
  EXPECT_TRUE(isPartOfUuid(spans, 3, 39));   // the UUID itself
  EXPECT_TRUE(isPartOfUuid(spans, 0, 11));   // cuts into it
  EXPECT_TRUE(isPartOfUuid(spans, 30, 45));  // from inside past its end
  EXPECT_FALSE(isPartOfUuid(spans, 3, 51));  // holds it and more
  EXPECT_FALSE(isPartOfUuid(spans, 0, 3));
  EXPECT_FALSE(isPartOfUuid(spans, 39, 51));
}

TEST(LocalPatternDetector, TiesGoToUserValuesThenEarlierRows) {
  // ITIN (row 4) and SSN (row 5) match the same span.
  EXPECT_EQ(finds(detect("id 912-34-5678")), (Finds{{"ITIN", "912-34-5678"}}));
  // DRIVERS_LICENSE (row 15) and TAX_ID (row 16) both take eleven digits.
  EXPECT_EQ(finds(detect("driver steuer 12345678901")),
            (Finds{{"DRIVERS_LICENSE", "12345678901"}}));

  LocalPatternDetector detector(testSurrogateSecret());
  UserValue mine;
  mine.value = "912-34-5678";
  mine.replacement = "REDACTED";
  detector.setUserValues({mine});
  const auto found = detector.detect("id 912-34-5678", nullptr);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].type, "CUSTOM");
  EXPECT_EQ(found[0].surrogate, "REDACTED");
  EXPECT_EQ(found[0].source, "user-value");
}

// Switched off, the rules find nothing and the user's values still count;
// switched on again, the rules are back.
TEST(LocalPatternDetector, RulesCanBeSwitchedOffLeavingTheUsersValues) {
  LocalPatternDetector detector(testSurrogateSecret());
  UserValue mine;
  mine.value = "Projekt Falkenstein";
  detector.setUserValues({mine});
  const std::string text = "Mail jane.doe@example.com or call +49 171 2345678 about Projekt Falkenstein.";
  const Finds all = {{"EMAIL", "jane.doe@example.com"}, {"PHONE", "+49 171 2345678"}, {"CUSTOM", "Projekt Falkenstein"}};
  EXPECT_TRUE(detector.rulesEnabled());
  EXPECT_EQ(finds(detector.detect(text, nullptr)), all);
  detector.setRulesEnabled(false);
  EXPECT_EQ(finds(detector.detect(text, nullptr)), (Finds{{"CUSTOM", "Projekt Falkenstein"}}));
  detector.setRulesEnabled(true);
  EXPECT_EQ(finds(detector.detect(text, nullptr)), all);
}

TEST(LocalPatternDetector, ValueFoundOnceIsProtectedAtEveryOccurrence) {
  // The second number has no context word within reach; anchoring places it.
  const std::string text = "Steuer-ID 12345678901. " + std::string(100, '.') + " 12345678901";
  const auto found = detect(text);
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found[1].type, "TAX_ID");
  EXPECT_EQ(found[1].start, text.rfind("12345678901"));
}

TEST(LocalPatternDetector, LongDetectionHonoursCancellation) {
  std::string text;
  for (int i = 0; i < 5000; ++i) text += "user" + std::to_string(i) + "@firma.pl ";
  CancelState state;
  state.cancel();
  CancelScope scope(&state);
  EXPECT_THROW(detect(text), OperationCancelled);
}

TEST(LocalPatternDetector, ExtendsMatchesOverTheirByteSets) {
  // The regex takes at most 64 bytes of local part and 24 of top-level domain;
  // the extensions take in the rest.
  const std::string local(70, 'a');
  const std::string tld = "abcdefghijklmnopqrstuvwxyz";
  const std::string address = local + "@example." + tld;
  EXPECT_EQ(finds(detect("<" + address + ">")), (Finds{{"EMAIL", address}}));
}

TEST(LocalPatternDetector, AnAddressNeverBeginsInsideAWord) {
  // The regex takes ASCII local parts only; the find grows over the letters
  // before them, so no part of the name stays in clear.
  struct Case {
    const char* text;
    const char* address;
  };
  const Case cases[] = {
      {"Schreib an jose.m\xC3\xBCller@example.com bitte.", "jose.m\xC3\xBCller@example.com"},
      {"Mail: \xC3\x85SA.LINDQVIST@EXAMPLE.SE", "\xC3\x85SA.LINDQVIST@EXAMPLE.SE"},
      {"(\xC3\xA9milie.l\xC3\xA9vesque@example.fr)", "\xC3\xA9milie.l\xC3\xA9vesque@example.fr"},
      // An accent written as a combining mark after its letter.
      {"mu\xCC\x88ller@example.de", "mu\xCC\x88ller@example.de"},
      {"\xD0\xB8\xD0\xB2\xD0\xB0\xD0\xBD.petrov@example.ru", "\xD0\xB8\xD0\xB2\xD0\xB0\xD0\xBD.petrov@example.ru"},
      // Japanese puts no space before an address: its text stays outside.
      {"\xE9\x80\xA3\xE7\xB5\xA1\xE5\x85\x88\xE3\x81\xAFtaro@example.jp", "taro@example.jp"},
      {"\xC2\xBBjane@example.com\xC2\xAB", "jane@example.com"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(finds(detect(c.text)), (Finds{{"EMAIL", c.address}}));
  }
}

TEST(LocalPatternDetector, ContextWindowEndsWhereTheMatchBegins) {
  // "az. " must start within the 16 bytes before the reference.
  EXPECT_EQ(finds(detect("Az. abcdefghijk 4 O 1234/21")),
            (Finds{{"LEGAL_REF", "4 O 1234/21"}}));
  EXPECT_EQ(finds(detect("Az. abcdefghijkl 4 O 1234/21")), Finds{});
  // PLZ 48 bytes before the code still counts, 49 does not.
  EXPECT_EQ(finds(detect("plz" + std::string(44, ' ') + " 10115")),
            (Finds{{"POSTAL_CODE", "10115"}}));
  EXPECT_EQ(finds(detect("plz" + std::string(45, ' ') + " 10115")), Finds{});
}

TEST(LocalPatternDetector, NextSearchStartsWhereTheRegexMatchEnded) {
  // The first address's top-level domain runs past the 24 letters the regex
  // takes; the extension swallows "ab", yet the next search starts before it
  // and finds "ab@c.de", which then extends left over the first address.
  const std::string text = "a@b.cdefghijklmnopqrstuvwxyzab@c.de";
  const auto candidates = findPatternCandidates(testSurrogateSecret(), text, compiledPatternRules());
  EXPECT_EQ(finds(candidates), (Finds{{"EMAIL", "a@b.cdefghijklmnopqrstuvwxyzab"},
                                      {"EMAIL", "b.cdefghijklmnopqrstuvwxyzab@c.de"}}));
  // Anchoring joins the two overlapping finds, so "@c.de" is not left out.
  EXPECT_EQ(finds(detect(text)), (Finds{{"EMAIL", text}}));
}

TEST(LocalPatternDetector, ArbitraryBytesNeverThrow) {
  using namespace std::string_literals;
  // NUL bytes, stray bytes and a cut-off multi-byte character at the end.
  const std::string text =
      "PLZ \xff\xfe\x00 10115 \xc3 jane@example.com\x00\x80 Az. 4 O 1234/21\x00\xe3\x83"s;
  std::vector<DetectedEntity> found;
  ASSERT_NO_THROW(found = detect(text));
  EXPECT_EQ(finds(found), (Finds{{"POSTAL_CODE", "10115"},
                                 {"EMAIL", "jane@example.com"},
                                 {"LEGAL_REF", "4 O 1234/21"}}));
  EXPECT_TRUE(detect("").empty());
}

TEST(LocalPatternDetector, MegabyteRunsWithContextWordsFinishCleanly) {
  // Every context word is present, so every rule runs over the whole run.
  const std::string words =
      "docket passport personalausweis driver steuer plz kontonummer my number tr @ 0x bc1\n";
  std::string letters;
  std::string hyphenated;  // a word start every two bytes, no digit anywhere
  std::mt19937 rng(7);
  const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  while (letters.size() < (1u << 20)) letters.push_back(alphabet[rng() % alphabet.size()]);
  while (hyphenated.size() < (1u << 20)) hyphenated += "a-";
  for (const std::string* run : {&letters, &hyphenated}) {
    const std::string text = words + *run + " Az. 4 O 1234/21";
    std::vector<DetectedEntity> found;
    ASSERT_NO_THROW(found = detect(text));
    EXPECT_EQ(finds(found), (Finds{{"LEGAL_REF", "4 O 1234/21"}}));
  }
}

TEST(LocalPatternDetector, MatchLimitDropsTheRuleForThatTextOnly) {
  // A heavy near-miss for EMAIL: the domain backtracks over every dot.
  std::string heavy = "b@";
  for (int i = 0; i < 120; ++i) heavy += "a.";
  const std::string text = "jane@example.com ssn 123-45-6789 " + heavy;

  const auto& table = patternRules();
  const PatternRule& email = table[0];
  const PatternRule& ssn = table[4];
  ASSERT_EQ(email.type, "EMAIL");
  ASSERT_EQ(ssn.type, "SSN");
  constexpr uint32_t kTightLimit = 10;
  const Regex tight(email.pattern, kTightLimit);
  ASSERT_EQ(tight.search(text, 0).status, RegexSearch::Status::Found);
  ASSERT_EQ(tight.search(text, text.find(' ')).status, RegexSearch::Status::Failed);

  std::vector<CompiledPatternRule> rules;
  rules.push_back({&email, Regex(email.pattern, kTightLimit)});
  rules.push_back({&ssn, Regex(ssn.pattern)});
  std::vector<DetectedEntity> found;
  ASSERT_NO_THROW(found = findPatternCandidates(testSurrogateSecret(), text, rules));
  // The address found before the engine gave up is dropped with the rest.
  EXPECT_EQ(finds(found), (Finds{{"SSN", "123-45-6789"}}));

  EXPECT_EQ(finds(detect(text)),
            (Finds{{"EMAIL", "jane@example.com"}, {"SSN", "123-45-6789"}}));
}

TEST(LocalPatternDetector, DigitCalloutAgreesWithTheLookAhead) {
  const std::string lookAhead =
      R"re(\b(?:[0-9]{1,3} [A-Z]{1,3} [0-9]{1,5}/[0-9]{2,4}|(?=[A-Za-z0-9\-/:]*[0-9])[A-Za-z0-9]+(?:[\-/:][A-Za-z0-9]+){1,4}|[0-9]{4,})\b)re";
  const Regex reference(lookAhead);
  const CompiledPatternRule& legal = compiledPatternRules().back();
  ASSERT_EQ(legal.rule->type, "LEGAL_REF");

  auto allMatches = [](const Regex& regex, const std::string& text, bool withCache) {
    std::vector<std::pair<size_t, size_t>> spans;
    DigitAheadCache cache(text);
    size_t offset = 0;
    while (true) {
      const auto m = regex.search(text, offset, withCache ? &cache : nullptr);
      if (m.status != RegexSearch::Status::Found) break;
      spans.emplace_back(m.start, m.end);
      offset = m.end;
    }
    return spans;
  };
  std::mt19937 rng(42);
  const std::string alphabet = "aZ19-/:_ .B0x";
  for (int i = 0; i < 5000; ++i) {
    std::string text;
    const size_t length = rng() % 40;
    while (text.size() < length) text.push_back(alphabet[rng() % alphabet.size()]);
    SCOPED_TRACE(text);
    ASSERT_EQ(allMatches(legal.regex, text, true), allMatches(reference, text, false));
  }
}

TEST(LocalPatternDetector, AnchorSkipFindsWhatAFullScanFinds) {
  // The same rows without their anchor search every start; the finds must not
  // differ. Texts are short runs of e-mail, IPv6 and street material.
  const char* pieces[] = {"a",    "B",  "@",  ".",       "x.de",  " ",     "tr",
                          "Str.", "12", "-",  "Strasse", "Haupt", "@b.co", "_",
                          "stra\xC3\x9F" "e", "\xC3\x84", "\xC3\xB6", "\xC3",
                          ":",    "::", "2001", "fe8", "0"};
  std::vector<PatternRule> plain;
  std::vector<CompiledPatternRule> anchored;
  for (const PatternRule& rule : patternRules()) {
    if (rule.anchor.empty()) continue;
    plain.push_back(rule);
    plain.back().anchor = {};
    anchored.push_back({&rule, Regex(rule.pattern)});
  }
  ASSERT_EQ(plain.size(), 3u);
  std::vector<CompiledPatternRule> full;
  for (const PatternRule& rule : plain) full.push_back({&rule, Regex(rule.pattern)});

  std::mt19937 rng(11);
  for (int i = 0; i < 5000; ++i) {
    std::string text;
    const size_t count = rng() % 60;
    for (size_t k = 0; k < count; ++k) text += pieces[rng() % std::size(pieces)];
    SCOPED_TRACE(text);
    ASSERT_EQ(finds(findPatternCandidates(testSurrogateSecret(), text, anchored)),
              finds(findPatternCandidates(testSurrogateSecret(), text, full)));
  }
  // Long local parts and street words put the anchor at the edge of its reach.
  for (size_t n : {62u, 63u, 64u, 65u, 79u, 80u, 81u, 160u}) {
    for (const std::string& text :
         {std::string(n, 'a') + "@x.de", "Z" + std::string(n, 'a') + "str. 1",
          "Z" + std::string(n, 'a') + " Str. 1", "\xC3\x84" + std::string(n, 'a') + " Str. 1",
          "\xC3\x84" + [&] {
            std::string umlauts;
            for (size_t k = 0; k < n && k < 80; ++k) umlauts += "\xC3\xA4";
            return umlauts;
          }() + " Str. 1"}) {
      SCOPED_TRACE(text);
      EXPECT_EQ(finds(findPatternCandidates(testSurrogateSecret(), text, anchored)),
                finds(findPatternCandidates(testSurrogateSecret(), text, full)));
    }
  }
}

TEST(PatternRules, TableHasTwentyCompiledRowsInOrder) {
  const auto& compiled = compiledPatternRules();
  ASSERT_EQ(compiled.size(), 20u);
  const char* order[] = {"EMAIL",         "IBAN",          "CREDIT_CARD",    "ITIN",
                         "SSN",           "EIN",           "IP_ADDRESS",     "IP_ADDRESS",     "CRYPTO_WALLET",
                         "CRYPTO_WALLET", "PHONE",         "MY_NUMBER",      "STREET_ADDRESS",
                         "PASSPORT",      "IDENTITY_CARD", "DRIVERS_LICENSE", "TAX_ID",
                         "POSTAL_CODE",   "BANK_ACCOUNT",  "LEGAL_REF"};
  for (size_t i = 0; i < compiled.size(); ++i) {
    EXPECT_EQ(compiled[i].rule->type, order[i]) << i;
    EXPECT_EQ(compiled[i].rule, &patternRules()[i]);
  }
  EXPECT_EQ(&compiledPatternRules(), &compiled);
}

TEST(ContainsAnyKeyword, SplitsAtBarsAndIgnoresEmptyKeywords) {
  struct Case {
    const char* text;
    const char* keywords;
    bool expected;
  };
  const Case cases[] = {
      {"my zip code", "plz|zip", true},
      {"my ZIP code", "plz|zip", false},  // case-sensitive
      {"anything", "", false},
      {"anything", "||", false},
      {"", "a", false},
      {"abc", "|c", true},
      {"abc", "x||b|", true},
      {"az. 4", "case no|az. ", true},
      {"az.4", "case no|az. ", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.text) + " / " + c.keywords);
    EXPECT_EQ(containsAnyKeyword(c.text, c.keywords), c.expected);
  }
}

TEST(ContainsAnyKeyword, OnePassIndexAgreesPerRule) {
  // Texts stitched from keyword pieces, so that near-misses and overlaps occur.
  const std::vector<std::string> pieces = {"pass", "port", " no", "tax", " id", "-nr", "id",
                                           "z", "ip", "az.", " ", "docket", "my", "\xE3\x83",
                                           "\x9E", "driver", "plz", "konto", "nr", "x"};
  const auto& rules = compiledPatternRules();
  const ContextWordIndex index(rules);
  std::mt19937 rng(5);
  for (int i = 0; i < 3000; ++i) {
    std::string text;
    const size_t count = rng() % 12;
    for (size_t k = 0; k < count; ++k) text += pieces[rng() % pieces.size()];
    SCOPED_TRACE(text);
    const std::vector<bool> present = index.present(text);
    ASSERT_EQ(present.size(), rules.size());
    for (size_t r = 0; r < rules.size(); ++r) {
      EXPECT_EQ(present[r], containsAnyKeyword(text, rules[r].rule->contextWords)) << r;
    }
  }
}

TEST(Validators, IbanMod97) {
  struct Case {
    const char* text;
    bool expected;
  };
  const Case cases[] = {
      {"DE89370400440532013000", true},
      {"DE89 3704 0044 0532 0130 00", true},
      {"GB82-WEST-1234-5698-7654-32", true},
      {"DE89370400440532013001", false},  // one digit off
      {"de89370400440532013000", true},   // small letters
      {"de89 370 400 440 532 013 000", true},
      {"DE89 3704 0044\n0532 0130 00", true},
      {"DE89 3704 0044 0532 0130 0", false},   // one short of Germany's 22
      {"DE89 3704 0044 0532 0130 0.", false},
      {"AL47212110090000000235698741", true},
      {"NO9386011117947", true},             // 15 bytes, the shortest allowed
      {"NO938601111794", false},             // 14
      {"LC55HEMM000100010012001200023015", true},
      {"XX00000000000000000000000000000000", false},  // 34, fails the check
      {"XX000000000000000000000000000000000", false}, // 35
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(isValidIban(c.text), c.expected);
  }
}

TEST(Validators, CardNumberLuhn) {
  struct Case {
    const char* text;
    bool expected;
  };
  const Case cases[] = {
      {"4111111111111111", true},
      {"4111 1111 1111 1111", true},
      {"4111-1111-1111-1111", true},
      {"4111111111111112", false},
      {"4222222222222", true},           // 13 digits
      {"422222222222", false},           // 12
      {"6011000000000000001", true},     // 19
      {"60110000000000000004", false},   // 20 digits, Luhn-valid
      {"4111 1111 1111 111a", false},
      {"4111.1111.1111.1111", true},
      {"4111/1111/1111/1111", false},
      {"4111 1111\n1111 1111", true},
      {"41111111\r\n11111111", true},
      {"", false},
      {"  --  ", false},
      {"0000000000000", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(isValidCardNumber(c.text), c.expected);
  }
}

}  // namespace
}  // namespace velmora
