// Coded values (addresses, numbers, accounts) restored as models write
// them: in their other writings, and only where they stand as a whole token.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "detect/vault.h"
#include "protect/coded_writings.h"
#include "protect/pair_automaton.h"
#include "protect/restore_automaton.h"

namespace velmora {
namespace coded_restore_test {

std::string restore(const RestoreAutomaton& automaton, const std::vector<std::string_view>& pieces) {
  MatchState state;
  std::string out;
  for (const std::string_view piece : pieces) out += automaton.replace(state, piece);
  return out + automaton.finish(state);
}

const RestoreAutomaton& coded() {
  static const RestoreAutomaton automaton = [] {
    RestoreAutomaton built;
    built.build(expandRestorePatterns({{"192.0.2.76", "85.214.132.117", false, false, true},
                                       {"user655383@example.com", "hans.mueller@firma.de", false, false, true, true},
                                       {"XX00VELM000861736484", "DE89370400440532013000", false, false, true},
                                       {"+1 555 0161", "+49 30 1234567", false, false, true},
                                       {"Jonas Weber", "Hans Schmidt", false, true}}));
    return built;
  }();
  return automaton;
}

// Whole and cut anywhere, the same: what decides a token's end may come
// with the next piece.
TEST(CodedRestore, ACodedValueIsRestoredInItsWritingsAndOnlyAsAWholeToken) {
  struct Case {
    std::string text;
    std::string expected;
  };
  const Case cases[] = {
      {"IP 192.0.2.76.", "IP 85.214.132.117."},
      {"(192.0.2.76), 192.0.2.76-", "(85.214.132.117), 85.214.132.117-"},
      {"192.0.2.760 1192.0.2.76 192.0.2.76.5 192.0.2.76_a", "192.0.2.760 1192.0.2.76 192.0.2.76.5 85.214.132.117_a"},
      {"<user655383@example.com>", "<hans.mueller@firma.de>"},
      {"xuser655383@example.com a.user655383@example.com user655383@example.com.org",
       "xuser655383@example.com a.user655383@example.com user655383@example.com.org"},
      {"USER655383@EXAMPLE.COM, User655383@example.com", "HANS.MUELLER@FIRMA.DE, Hans.mueller@firma.de"},
      // Any other mix of capitals and small letters gives the original as
      // it is, still only as a whole token.
      {"User655383@Example.com, user655383@EXAMPLE.com; uSeR655383@ExAmPlE.CoM.",
       "hans.mueller@firma.de, hans.mueller@firma.de; hans.mueller@firma.de."},
      {"<USER655383@example.COM>", "<hans.mueller@firma.de>"},
      {"xUser655383@Example.com a.USER655383@example.COM User655383@Example.com.org User655383@Example.comX",
       "xUser655383@Example.com a.USER655383@example.COM User655383@Example.com.org User655383@Example.comX"},
      {"IBAN XX00VELM000861736484 or XX00 VELM 0008 6173 6484.",
       "IBAN DE89370400440532013000 or DE89 3704 0044 0532 0130 00."},
      {"XX00VELM00086173648412 XX00VELM000861736484X", "XX00VELM00086173648412 XX00VELM000861736484X"},
      {"+15550161, +1-555-0161, +1.555.0161", "+49301234567, +49-30-1234567, +49.30.1234567"},
      {"+1 (555) 0161 or +1 555-0161", "+49 30 1234567 or +49 30 1234567"},
      {"+1 555 01612", "+1 555 01612"},
      // Another script runs up to a value without a space.
      {"\xE9\x82\xAE\xE7\xAE\xB1user655383@example.com", "\xE9\x82\xAE\xE7\xAE\xB1hans.mueller@firma.de"},
      // Names keep their own rule.
      {"Jonas Weber, Webers", "Hans Schmidt, Schmidts"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const std::string_view text(c.text);
    EXPECT_EQ(restore(coded(), {text}), c.expected);
    for (size_t k = 0; k <= text.size(); ++k) {
      ASSERT_EQ(restore(coded(), {text.substr(0, k), text.substr(k)}), c.expected) << "cut at " << k;
    }
  }
}

// A conversation's automaton grows pair by pair, handed out to exchanges
// on the way: an address is met in any case whether its pair was there at
// the build or came later, past what the starts were laid out for, and an
// automaton handed out before a pair came stays as it was.
TEST(CodedRestore, AnAddressIsMetInAnyCaseAsTheMapGrows) {
  Vault vault;
  PairList added;
  for (int k = 0; k < 300; ++k) {
    added.emplace_back("person" + std::to_string(k) + "@firma.de",
                       "user" + std::to_string(100000 + 7 * k) + "@example.com");
    vault.insert(added.back().first, added.back().second, false);
  }
  Vault start;
  for (size_t k = 0; k < 2; ++k) start.insert(added[k].first, added[k].second, false);
  PairAutomaton grown(PairPatterns::Restore);
  grown.build(start);
  std::vector<std::shared_ptr<const RestoreAutomaton>> handedOut;
  for (size_t at = 2; at < added.size(); at += 7) {
    handedOut.push_back(grown.shared());
    ASSERT_TRUE(grown.add(vault, std::span(added).subspan(at, std::min<size_t>(7, added.size() - at))));
  }
  PairAutomaton built(PairPatterns::Restore);
  built.build(vault);
  const auto mixed = [](std::string text) {
    for (size_t k = 0; k < text.size(); k += 2) {
      if (text[k] >= 'a' && text[k] <= 'z') text[k] = static_cast<char>(text[k] - 'a' + 'A');
    }
    return text;
  };
  for (size_t k = 0; k < added.size(); k += 13) {
    SCOPED_TRACE(added[k].second);
    const std::string text = "Mail " + mixed(added[k].second) + ", x" + mixed(added[k].second) + ".";
    const std::string expected = "Mail " + added[k].first + ", x" + mixed(added[k].second) + ".";
    EXPECT_EQ(restore(built.automaton(), {text}), expected);
    EXPECT_EQ(restore(grown.automaton(), {text}), expected);
    EXPECT_EQ(restore(grown.automaton(), {std::string_view(text).substr(0, 9), std::string_view(text).substr(9)}),
              expected);
  }
  // The first one handed out knew the first two pairs alone.
  const std::string later = mixed(added.back().second);
  EXPECT_EQ(restore(*handedOut.front(), {later}), later);
  EXPECT_EQ(restore(*handedOut.front(), {mixed(added[1].second)}), added[1].first);
}

// Addresses whose letters mean the same in either case are met in any mix
// of capitals: an e-mail address with letters past ASCII, and an IPv6
// address, which comes back as the user wrote it. Both only as a whole token.
TEST(CodedRestore, AddressesPastAsciiAndIpv6AddressesAreMetInAnyCase) {
  Vault vault;
  vault.insert("j\xC3\xBCrgen.wei\xC3\x9F@example.de", "user655383@example.com", false);
  vault.insert("2a02:8108:1d40:3400::5", "2001:db8::1a2b:3c4d", false);
  PairAutomaton restoring(PairPatterns::Restore);
  restoring.build(vault);
  struct Case {
    std::string text;
    std::string expected;
  };
  const Case cases[] = {
      {"Mail USER655383@EXAMPLE.COM.", "Mail J\xC3\x9CRGEN.WEI\xC3\x9F@EXAMPLE.DE."},
      {"Mail uSer655383@Example.com.", "Mail j\xC3\xBCrgen.wei\xC3\x9F@example.de."},
      {"Host 2001:db8::1a2b:3c4d, 2001:DB8::1A2B:3C4D and [2001:Db8::1a2B:3c4d]:80",
       "Host 2a02:8108:1d40:3400::5, 2a02:8108:1d40:3400::5 and [2a02:8108:1d40:3400::5]:80"},
      {"2001:db8::1a2b:3c4d5 x2001:DB8::1A2B:3C4D", "2001:db8::1a2b:3c4d5 x2001:DB8::1A2B:3C4D"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const std::string_view text(c.text);
    for (size_t k = 0; k <= text.size(); ++k) {
      ASSERT_EQ(restore(restoring.automaton(), {text.substr(0, k), text.substr(k)}), c.expected) << "cut at " << k;
    }
  }
}

// The restored value takes the model's writing where the original can be
// written so; otherwise it is the original as the user wrote it.
TEST(CodedRestore, WritingsFollowTheModelWhereTheOriginalAllows) {
  struct Case {
    RestorePattern pair;
    std::vector<std::pair<std::string, std::string>> writings;
  };
  const Case cases[] = {
      {{"XX00VELM000861736484", "DE89 3704 0044 0532 0130 00", false, false, true},
       {{"XX00 VELM 0008 6173 6484", "DE89 3704 0044 0532 0130 00"}}},
      {{"XX00VELM000861736484", "GB29-NWBK-6016", false, false, true},
       {{"XX00 VELM 0008 6173 6484", "GB29-NWBK-6016"}}},
      {{"+1 555 0161", "+49 (30) 1234567", false, false, true},
       {{"+15550161", "+49301234567"},
        {"+1-555-0161", "+49 (30) 1234567"},
        {"+1.555.0161", "+49 (30) 1234567"},
        {"+1 (555) 0161", "+49 (30) 1234567"},
        {"+1 555-0161", "+49 (30) 1234567"}}},
      {{"user655383@example.com", "jo.weber@firma.de", false, false, true},
       {{"USER655383@EXAMPLE.COM", "JO.WEBER@FIRMA.DE"},
        {"User655383@example.com", "Jo.weber@firma.de"},
        {"user655383%40example.com", "jo.weber%40firma.de"}}},
      {{"4000 0000 0000 1234", "4111 1111 1111 1111", false, false, true},
       {{"4000000000001234", "4111111111111111"},
        {"4000-0000-0000-1234", "4111-1111-1111-1111"},
        {"4000.0000.0000.1234", "4111.1111.1111.1111"}}},
      {{"4000 0000 0000 1234", "4111-1111 1111/1111", false, false, true},
       {{"4000000000001234", "4111-1111 1111/1111"},
        {"4000-0000-0000-1234", "4111-1111 1111/1111"},
        {"4000.0000.0000.1234", "4111-1111 1111/1111"}}},
      // Letters past ASCII take their capitals too.
      {{"user655383@example.com", "j\xC3\xBCrgen.wei\xC3\x9F@m\xC3\xBCller.de", false, false, true},
       {{"USER655383@EXAMPLE.COM", "J\xC3\x9CRGEN.WEI\xC3\x9F@M\xC3\x9CLLER.DE"},
        {"User655383@example.com", "J\xC3\xBCrgen.wei\xC3\x9F@m\xC3\xBCller.de"},
        {"user655383%40example.com", "j%C3%BCrgen.wei%C3%9F%40m%C3%BCller.de"}}},
      // Values of other shapes have no other writings.
      {{"192.0.2.76", "85.214.132.117", false, false, true}, {}},
      {{"2001:db8::1a2b:3c4d", "2a02:8108:1d40:3400::5", false, false, true}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pair.from + " for " + c.pair.to);
    const std::vector<RestorePattern> writings = codedWritingPatterns(c.pair);
    ASSERT_EQ(writings.size(), c.writings.size());
    EXPECT_LE(writings.size(), kMaxCodedWritings);
    for (size_t k = 0; k < writings.size(); ++k) {
      EXPECT_EQ(writings[k].from, c.writings[k].first);
      EXPECT_EQ(writings[k].to, c.writings[k].second);
      EXPECT_TRUE(writings[k].wholeToken);
      // An IBAN's letters are read in any case, grouped or not, as are an
      // address's percent escapes.
      EXPECT_EQ(writings[k].anyCase, c.pair.from.starts_with("XX00") || writings[k].from.find('%') != std::string::npos);
    }
  }
}

// A coded pseudonym for a value on its own; one for words a detector's span
// took in with a value is matched anywhere, as before, since the text it
// was put into may run on into it.
TEST(CodedRestore, OnlyAPseudonymForAValueOnItsOwnIsCoded) {
  struct Case {
    std::string pseudonym;
    std::string original;
    bool coded;
  };
  const Case cases[] = {
      {"user655383@example.com", "hans.mueller@firma.de", true},
      {"XX00VELM000861736484", "DE89 3704 0044 0532 0130 00", true},
      {"+1 555 0161", "+49 (30) 123-4567", true},
      {"192.0.2.76", "85.214.132.117", true},
      {"user655383@example.com", "j\xC3\xBCrgen.wei\xC3\x9F@example.de", true},
      {"user655383@example.com", "anna@m\xC3\xBCller.de", true},
      {"2001:db8::1a2b:3c4d", "2a02:8108:1d40:3400::5", true},
      {"1900-03-12", "12.03.1980", true},
      {"XX00VELM000861736484", "ie IBAN DE89 3704 0044 0532 0130 00", false},
      {"+1 555 0161", "78 or 55", false},
      {"Musterstra\xC3\x9F" "e 012", "Hauptstra\xC3\x9F" "e 5", false},
      {"Jonas Weber", "Hans Schmidt", false},
      {"user655383@example.com", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pseudonym + " for " + c.original);
    EXPECT_EQ(isCodedPair(c.pseudonym, c.original), c.coded);
  }
}

}  // namespace coded_restore_test
}  // namespace velmora
