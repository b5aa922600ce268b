/*
 * Tests two helpers. providerErrorMessage pulls a readable message out of a provider's error body
 * and falls back to the given status text. oneLineMessage reduces any text to a single printable,
 * well-formed UTF-8 line within a byte limit. wellFormed checks the results by stepping through
 * them with utf8SequenceLength.
 */
#include "observe/provider_error.h"

#include <gtest/gtest.h>

#include <string>

#include "observe/utf8_sequence.h"

namespace velmora {
namespace provider_error_test {

// utf8SequenceLength returns 0 for a byte sequence that is not valid UTF-8, which ends the scan.
bool wellFormed(const std::string& text) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  for (size_t i = 0; i < text.size();) {
    const size_t length = utf8SequenceLength(bytes + i, text.size() - i);
    if (length == 0) return false;
    i += length;
  }
  return true;
}

TEST(ProviderErrorMessage, ReadsEachProvidersShapeAndFallsBackToTheStatusText) {
  struct Case {
    const char* name;
    std::string body;
    std::string expected;
  };
  // The message is taken from error.message, from a bare error string, or from the data line of an
  // event stream; a non-string or blank message, any other shape, non-JSON text or truncated JSON
  // falls back to the status text.
  const Case cases[] = {
      {"Anthropic", R"({"type":"error","error":{"type":"not_found_error","message":"model: claude-x"}})",
       "model: claude-x"},
      {"OpenAI",
       R"({"error":{"message":"The model `gpt-x` does not exist","type":"invalid_request_error","code":null}})",
       "The model `gpt-x` does not exist"},
      {"bare string", R"({"error":"not_found"})", "not_found"},
      {"Anthropic event stream",
       "event: error\ndata: {\"type\":\"error\",\"error\":{\"type\":\"overloaded_error\",\"message\":\"Overloaded\"}}"
       "\n\n",
       "Overloaded"},
      {"message not a string", R"({"error":{"message":null,"type":"server_error"}})", "Not Found"},
      {"empty message", R"({"error":{"message":"  "}})", "Not Found"},
      {"other shape", R"({"detail":"Not here"})", "Not Found"},
      {"HTML page", "<html><body><h1>404</h1></body></html>", "Not Found"},
      {"empty body", "", "Not Found"},
      {"cut-off JSON", R"({"error":{"message":"trunc)", "Not Found"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(providerErrorMessage(c.body, "Not Found"), c.expected);
  }
  EXPECT_EQ(providerErrorMessage("", ""), "");
}

// What a provider or a host name says reaches a dashboard, a terminal and
// the metrics file: one line, printable, valid UTF-8, bounded.
TEST(ProviderErrorMessage, MessagesBecomeOneBoundedPrintableLine) {
  struct Case {
    const char* name;
    std::string text;
    std::string expected;
  };
  // The escape and bell bytes are dropped but the text after the escape stays, runs of whitespace
  // collapse to one space with trailing space removed, and each invalid byte becomes its own
  // three-byte replacement.
  const Case cases[] = {
      {"first line", "model not found\nsee https://docs", "model not found"},
      {"leading breaks", "\r\n\n  second line\nthird", "second line"},
      {"terminal escapes", "red \x1b[31malert\x07 done", "red [31malert done"},
      {"C1 controls", "a\xC2\x9B" "31mb", "a31mb"},
      {"white space runs", "a   b\t\tc  ", "a b c"},
      {"broken UTF-8", "bad \xFF\xC3 here", "bad \xEF\xBF\xBD\xEF\xBF\xBD here"},
      {"UTF-8 kept", "Modell \xE2\x80\x9E" "claude\xE2\x80\x9C fehlt", "Modell \xE2\x80\x9E" "claude\xE2\x80\x9C fehlt"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(oneLineMessage(c.text), c.expected);
  }

  // 1000 bytes are cut to exactly the limit: limit minus 3 bytes of x, then a three-byte marker.
  const std::string cut = oneLineMessage(std::string(1000, 'x'));
  EXPECT_EQ(cut.size(), kMaxErrorMessageBytes);
  EXPECT_EQ(cut, std::string(kMaxErrorMessageBytes - 3, 'x') + "\xE2\x80\xA6");

  // Two-byte letters are never split, and the result stays within bounds.
  std::string letters;
  for (int i = 0; i < 400; ++i) letters += "\xC3\xA9";
  // With a limit of 10, 7 bytes are left before the marker, so 3 letters (6 bytes) fit, giving 9
  // bytes; with 11, 4 letters fit, giving exactly 11.
  for (const size_t max : {size_t{10}, size_t{11}, kMaxErrorMessageBytes}) {
    SCOPED_TRACE(max);
    const std::string out = oneLineMessage(letters, max);
    EXPECT_LE(out.size(), max);
    EXPECT_TRUE(wellFormed(out));
    EXPECT_TRUE(out.ends_with("\xE2\x80\xA6"));
  }
  // 300 bytes stay within the default limit and come back unchanged.
  EXPECT_EQ(oneLineMessage(std::string(300, 'y')), std::string(300, 'y'));
}

}  // namespace provider_error_test
}  // namespace velmora
