// The egress guard knows a number the vault holds in every writing: by its
// letters and digits whatever groups them and in either case, a phone
// number with or without its country code or trunk zero. Where such a
// writing stands in a field that is rewritten, the request is refused; a
// pseudonym that happens to hold one is none.

#include "protect/known_numbers.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "protect/egress_guard.h"

namespace velmora {
namespace known_numbers_test {

using Names = std::vector<std::string>;

Vault numbersVault() {
  Vault vault;
  vault.insert("DE89 3704 0044 0532 0130 00", "XX00 VELM 0001 2345 6789");
  vault.insert("4111 1111 1111 1111", "4000 0000 0000 1234");
  vault.insert("+49 170 1234567", "+1 555 0123");
  vault.insert("612 48 73 95", "+1 555 0145");
  vault.insert("0612345678", "+1 555 0167");
  vault.insert("RSSMRA85T10A562S", "XXXXXX12A01X123X");
  vault.insert("Anna Berg", "Lena Kurz");
  return vault;
}

std::string userMessage(const std::string& text) {
  return R"({"messages":[{"role":"user","content":")" + text + R"("}]})";
}

TEST(KnownNumbers, OtherWritingsInARewrittenFieldAreLeaks) {
  struct Case {
    const char* content;  // as a JSON string's raw content
    Names leaked;
  };
  const Case cases[] = {
      {"iban=de89370400440532013000", {"DE89 3704 0044 0532 0130 00"}},
      {"IBAN DE89 370 400 440 532 013 000", {"DE89 3704 0044 0532 0130 00"}},
      {"IBAN DE89-3704-0044\\n0532-0130-00", {"DE89 3704 0044 0532 0130 00"}},
      {"card 4111-1111-1111-1111", {"4111 1111 1111 1111"}},
      {"card 4111/1111/1111/1111", {"4111 1111 1111 1111"}},
      {"card 41111111\\r\\n11111111 exp 12/27", {"4111 1111 1111 1111"}},
      {"msisdn=491701234567", {"+49 170 1234567"}},
      {"call 0049 170 1234567", {"+49 170 1234567"}},
      {"call 0170-1234567", {"+49 170 1234567"}},
      {"call +49 (0)170 1234567", {"+49 170 1234567"}},
      {"llama al +34 612 487 395", {"612 48 73 95"}},
      {"phone: 34612487395", {"612 48 73 95"}},
      {"appelez le +33 6 12 34 56 78", {"0612345678"}},
      {"cf rssmra85t10a562s", {"RSSMRA85T10A562S"}},
      {"4111 1111 1111 1111 and +49-170-1234567",
       {"+49 170 1234567", "4111 1111 1111 1111"}},
      // The writing of the vault's own is found as it stands.
      {"card 4111 1111 1111 1111", {"4111 1111 1111 1111"}},
  };
  const Vault vault = numbersVault();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content);
    const LeakSplit split = splitLeaksByRewritability(vault, Protocol::AnthropicMessages, userMessage(c.content), 0);
    EXPECT_EQ(split.inRewritableFields, c.leaked);
    EXPECT_EQ(split.inFrozenFields, Names{});
  }
}

TEST(KnownNumbers, NumbersThatOnlyShareDigitsWithOneAreNone) {
  const Vault vault = numbersVault();
  for (const char* content : {
           // Longer or shorter numbers, and digits inside a word.
           "card 4111-1111-1111-11112", "order 14111111111111111", "ref x4111111111111111",
           "call +49-170-12345678", "call 170 123456", "msisdn=4917012345679",
           // The same digits parted by what parts no number.
           "4111,1111,1111,1111", "IBAN: DE89 word 370400440532013000",
           // Pseudonyms, in their writings too.
           "card 4000 0000 0000 1234", "IBAN XX00 VELM 0001 2345 6789", "cf XXXXXX12A01X123X",
           "hello Lena Kurz",
       }) {
    SCOPED_TRACE(content);
    const LeakSplit split = splitLeaksByRewritability(vault, Protocol::AnthropicMessages, userMessage(content), 0);
    EXPECT_EQ(split.inRewritableFields, Names{});
    EXPECT_EQ(split.inFrozenFields, Names{});
  }
}

TEST(KnownNumbers, AWritingWhereNothingIsRewrittenIsAWarning) {
  const Vault vault = numbersVault();
  const std::string body =
      R"({"messages":[{"role":"user","content":"hi"},{"role":"assistant","content":[)"
      R"({"type":"thinking","thinking":"bills de89370400440532013000","signature":"c2ln"}]}]})";
  const LeakSplit split = splitLeaksByRewritability(vault, Protocol::AnthropicMessages, body, 0);
  EXPECT_EQ(split.inRewritableFields, Names{});
  EXPECT_EQ(split.inFrozenFields, Names{"DE89 3704 0044 0532 0130 00"});
}

TEST(KnownNumbers, FindsTheLongestWritingAtEachEnd) {
  Vault vault;
  vault.insert("+49 170 1234567", "+1 555 0123");
  vault.insert("Anna Berg", "Lena Kurz");
  const KnownNumbers numbers(vault);
  const std::string text = "a: +49 170 1234567, b: 0170/1234567, c: 1701234567";
  const std::vector<KnownNumbers::Occurrence> found = numbers.find(text);
  ASSERT_EQ(found.size(), 3u);
  EXPECT_EQ(text.substr(found[0].start, found[0].end - found[0].start), "+49 170 1234567");
  EXPECT_EQ(text.substr(found[1].start, found[1].end - found[1].start), "0170/1234567");
  EXPECT_EQ(text.substr(found[2].start, found[2].end - found[2].start), "1701234567");
  for (const auto& occurrence : found) EXPECT_EQ(occurrence.original, "+49 170 1234567");
  EXPECT_TRUE(numbers.in(text));
  EXPECT_TRUE(numbers.in("Anna Berg, 170 123 456 7"));
  EXPECT_FALSE(numbers.in("Anna Berg, 170 123 456 8"));
  EXPECT_TRUE(KnownNumbers(Vault()).empty());
}

}  // namespace known_numbers_test
}  // namespace velmora
