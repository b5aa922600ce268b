#include "protect/number_writings.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>

#include "protect/json_body_restore.h"

namespace velmora {
namespace number_writings_test {

// As many digits as the original, the first no zero, never the original:
// the pseudonym's digits with its last four kept, or a hash's digits.
TEST(NumberWritings, KeepTheOriginalsLengthAndNeverItsValue) {
  struct Case {
    const char* pseudonym;
    const char* original;
    const char* writing;  // null: only its shape is known
  };
  const Case cases[] = {
      {"4000 0000 0000 9022", "4111111111111111", "4000000000009022"},
      {"4000 0000 0000 9022", "378282246310005", "400000000009022"},
      {"4000 0000 0000 9022", "6011111111111111117", "4000000000000009022"},
      {"+1 555 0199", "4915123456789", "1555000000199"},
      {"+1 555 0199", "4915123", "1550199"},
      {"+1 555 0199", "49", "99"},
      {"0123 4567", "98765432", "91234567"},
      {"4000 0000 0000 4111", "4111", "5111"},
      {"4000 0000 0000 9999", "9999", "8999"},
      {"Lena Kurz", "4111111111111111", nullptr},
      {"Lena Kurz", "7", nullptr},
      {"4000 0000 0000 9022", "0411", ""},
      {"4000 0000 0000 9022", "-4111111111111111", ""},
      {"4000 0000 0000 9022", "4111.5", ""},
      {"4000 0000 0000 9022", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.pseudonym) + " for " + c.original);
    const std::string writing = numberWritingOf(c.pseudonym, c.original);
    if (c.writing != nullptr) {
      EXPECT_EQ(writing, c.writing);
    }
    if (writing.empty()) continue;
    EXPECT_TRUE(isPlainJsonInteger(writing)) << writing;
    EXPECT_EQ(writing.size(), std::string_view(c.original).size());
    EXPECT_NE(writing, c.original);
    EXPECT_EQ(numberWritingOf(c.pseudonym, c.original), writing);  // the same every time
  }
}

TEST(NumberWritings, PlainIntegersAndBareNumbers) {
  for (const char* text : {"1", "4111111111111111", "90"}) EXPECT_TRUE(isPlainJsonInteger(text)) << text;
  for (const char* text : {"", "0", "01", "-1", "1.5", "1e5", "12 34", "+1"}) {
    EXPECT_FALSE(isPlainJsonInteger(text)) << text;
  }
  for (const char* text : {"4915123", " 4111111111111111\n", "6011111111111111117"}) {
    EXPECT_TRUE(mayBeCardOrPhone(text)) << text;
  }
  for (const char* text : {"491512", "60111111111111111170", "-4111111111111111", "04111111111111111", "4111 1111"}) {
    EXPECT_FALSE(mayBeCardOrPhone(text)) << text;
  }
  for (const char* text : {"1", " -2 ", "\n3.5e1"}) EXPECT_TRUE(isBareJsonNumber(text)) << text;
  for (const char* text : {"", " ", "\"1\"", "[1]", "true", "{\"n\":1}"}) EXPECT_FALSE(isBareJsonNumber(text)) << text;
}

// Only a whole number of the text itself that is an original is replaced;
// a string, a longer number, a deeper JSON text keep theirs.
TEST(NumberWritings, OnlyWholeNumbersOfTheTextThatAreOriginalsAreReplaced) {
  Vault vault;
  vault.insert("4111111111111111", "4000 0000 0000 9022");
  vault.insert("4915123456789", "+1 555 0199");
  struct Case {
    const char* text;
    std::optional<std::string> written;
    uint64_t replaced;
  };
  const Case cases[] = {
      {R"({"card": 4111111111111111, "phone":4915123456789})",
       std::string(R"({"card": 4000000000009022, "phone":1555000000199})"), 2},
      {R"([4111111111111111,{"n":[4915123456789]}])", std::string(R"([4000000000009022,{"n":[1555000000199]}])"), 2},
      {"4111111111111111", std::string("4000000000009022"), 1},
      {R"({"s": "4111111111111111", "n": 41111111111111112, "m": -4111111111111111})", std::nullopt, 0},
      {R"({"inner": "{\"card\": 4111111111111111}"})", std::nullopt, 0},
      {R"({"a": 1})", std::nullopt, 0},
      {"not json 4111111111111111", std::nullopt, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    uint64_t replaced = 9;
    const std::optional<std::string> written = withNumberWritings(vault, c.text, replaced);
    EXPECT_EQ(written, c.written);
    if (written) {
      EXPECT_EQ(replaced, c.replaced);
    }
  }
}

// What the model writes from a number writing, as a number or in text,
// gives the original back; a person's name and a value that is no plain
// integer take none.
TEST(NumberWritings, TheRestoreGivesTheOriginalBack) {
  const RestorePattern card{"4000 0000 0000 9022", "4111111111111111", false, false, true};
  const RestorePattern phone{"+1 555 0199", "4915123456789", false, false, true};
  const std::optional<RestorePattern> pattern = numberWritingPattern(phone);
  ASSERT_TRUE(pattern);
  EXPECT_EQ(pattern->from, "1555000000199");
  EXPECT_EQ(pattern->to, "4915123456789");
  EXPECT_TRUE(pattern->wholeToken);
  // The card's writing is its pseudonym's digits, which the coded writings
  // restore already.
  EXPECT_EQ(numberWritingPattern(card)->from, "4000000000009022");
  EXPECT_FALSE(numberWritingPattern({"Lena Kurz", "4111", false, true, false}));
  EXPECT_FALSE(numberWritingPattern({"4000 0000 0000 9022", "4111 1111 1111 1111", false, false, true}));

  RestoreAutomaton automaton;
  automaton.build(expandRestorePatterns(std::vector<RestorePattern>{card, phone, {"Lena Kurz", "7", false}}));
  struct Case {
    const char* text;
    const char* restored;
  };
  const Case cases[] = {
      {R"({"card": 4000000000009022, "phone": 1555000000199})", R"({"card": 4111111111111111, "phone": 4915123456789})"},
      {"call 1555000000199 or +1 555 0199", "call 4915123456789 or 4915123456789"},
      {"21555000000199 stays", "21555000000199 stays"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(restoreDecodedText(automaton, c.text, false), c.restored);
  }
  EXPECT_EQ(restoreDecodedText(automaton, "[1]", true), "[1]");
  uint64_t replaced = 0;
  const std::string hashed = numberWritingOf("Lena Kurz", "7");
  EXPECT_EQ(restoreDecodedText(automaton, "n=" + hashed, false, &replaced), "n=7");
  EXPECT_EQ(replaced, 1u);
}

}  // namespace number_writings_test
}  // namespace velmora
