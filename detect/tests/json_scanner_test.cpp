#include "detect/json_scanner.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace velmora {
namespace json_scanner_test {

// What the library's strict parser makes of one value; nothing when it
// refuses the text.
std::optional<nlohmann::json> strictly(const std::string& text) {
  nlohmann::json value = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded()) return std::nullopt;
  return value;
}

TEST(JsonScanner, StringsAndNumbersReadAsTheStrictParserReadsThem) {
  const std::vector<std::string> strings = {
      R"("plain")", R"("")", R"("\"\\\/\b\f\n\r\t")", R"("\u00e9\u20ac\ud83d\ude00")", R"("\u0000 nul")",
      "\"utf8 \xC3\xA9 \xF0\x9F\x98\x80 and a long run past eight bytes\"",
      // Refused: unknown escape, lone or reversed surrogates, bad hex, raw
      // control byte, malformed UTF-8, no closing quote.
      R"("\x")", R"("\ud800")", R"("\udc00")", R"("\ud800\u0041")", R"("\u12G4")", R"("\u12")", "\"tab\there\"",
      "\"bad \xC3\x28\"", "\"overlong \xC0\xAF\"", "\"surrogate \xED\xA0\x80\"", "\"open", R"("ends in \")"};
  for (const std::string& text : strings) {
    SCOPED_TRACE(text);
    const auto expected = strictly(text);
    std::string read;
    std::string skipped;
    bool readOk = true;
    bool skipOk = true;
    try {
      JsonScanner scanner(text, 4);
      scanner.readString(read);
      scanner.expectEnd();
    } catch (const JsonScanError&) {
      readOk = false;
    }
    try {
      JsonScanner scanner(text, 4);
      skipped = scanner.skipValue();
      scanner.expectEnd();
    } catch (const JsonScanError&) {
      skipOk = false;
    }
    EXPECT_EQ(readOk, expected.has_value());
    EXPECT_EQ(skipOk, expected.has_value());
    if (expected && readOk) {
      EXPECT_EQ(read, expected->get<std::string>());
      EXPECT_EQ(skipped, text);
    }
  }
  // The grammar of numbers; magnitude is not the scanner's business.
  const std::vector<std::string> numbers = {"0",  "-0",  "12",  "1.5",  "-1.5e3", "1E+2", "2e-2", "00", "-01", "1.",
                                            ".5", "+1",  "1e",  "1e+",  "0x1",    "-",    "1.e3", "01.5"};
  for (const std::string& number : numbers) {
    SCOPED_TRACE(number);
    bool ok = true;
    const std::string array = "[" + number + "]";
    try {
      JsonScanner scanner(array, 4);
      scanner.skipValue();
      scanner.expectEnd();
    } catch (const JsonScanError&) {
      ok = false;
    }
    EXPECT_EQ(ok, strictly(number).has_value());
  }
}

}  // namespace json_scanner_test
}  // namespace velmora
