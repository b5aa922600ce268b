/*
 * Tests the string-literal helpers: decodeJsonString with its validity flag and a map from decoded
 * bytes back to raw offsets, rawOffset, encodeJsonString in plain and ASCII-only styles, the
 * encode-then-decode round trip on UTF-8 and non-UTF-8 bytes, hasUnicodeEscape, jsonSpellingOf
 * with appendJsonString, and appendUnicodeEscape.
 */
#include "observe/json_string.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace velmora {
namespace json_string_test {

using namespace std::string_literals;

// Compares through hex text so that a failure shows NUL and non-UTF-8 bytes readably.
std::string hexBytes(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (const unsigned char c : bytes) {
    out += kHex[c >> 4];
    out += kHex[c & 0xF];
    out += ' ';
  }
  return out;
}

TEST(JsonString, DecodesEscapesWithOffsetMap) {
  struct Case {
    std::string raw;
    std::string text;
    std::vector<uint64_t> offsets;
    bool valid;
  };
  const Case cases[] = {
      {"", "", {}, true},
      {"a\\nb", "a\nb", {0, 1, 3, 4}, true},
      {R"(\"\/\\\b\f\n\r\t)", "\"/\\\b\f\n\r\t", {0, 2, 4, 6, 8, 10, 12, 14, 16}, true},
      {R"(\u00e9)", "\xC3\xA9", {0, 0, 6}, true},
      {R"(\u00E9!)", "\xC3\xA9!", {0, 0, 6, 7}, true},
      {R"(\u20ac)", "\xE2\x82\xAC", {0, 0, 0, 6}, true},
      {R"(\u0000)", "\0"s, {0, 6}, true},
      {R"(\u0041)", "A", {0, 6}, true},
      {R"(\ud83d\ude00)", "\xF0\x9F\x98\x80", {0, 0, 0, 0, 12}, true},
      {R"(a\uD83D\uDE00b)", "a\xF0\x9F\x98\x80" "b", {0, 1, 1, 1, 1, 13, 14}, true},
      // Surrogates that do not pair keep their own three-byte form.
      {R"(\ud83dx)", "\xED\xA0\xBDx", {0, 0, 0, 6, 7}, true},
      {R"(\ude00)", "\xED\xB8\x80", {0, 0, 0, 6}, true},
      {R"(\ud83d\u0041)", "\xED\xA0\xBD" "A", {0, 0, 0, 6, 12}, true},
      {R"(\ud83d\ud83d\ude00)", "\xED\xA0\xBD\xF0\x9F\x98\x80", {0, 0, 0, 6, 6, 6, 6, 18}, true},
      // Malformed escapes.
      {R"(a\qb)", "ab", {0, 3, 4}, false},
      {"ab\\", "ab", {0, 1, 3}, false},
      {R"(x\u12)", "x", {0, 5}, false},
      {R"(a\u00zzb)", "a", {0, 8}, false},
      {R"(\ud83d\uzzzz)", "\xED\xA0\xBD", {0, 0, 0, 12}, false},
      {R"(\ud83d\ude0)", "\xED\xA0\xBD", {0, 0, 0, 11}, false},
  };
  // For malformed input the bad escape contributes no text and valid is false, while the bytes
  // before it still decode.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.raw);
    const DecodedJsonString decoded = decodeJsonString(c.raw);
    EXPECT_EQ(hexBytes(decoded.text), hexBytes(c.text));
    EXPECT_EQ(decoded.raw_offsets, c.offsets);
    EXPECT_EQ(decoded.has_escapes, c.raw.find('\\') != std::string::npos);
    EXPECT_EQ(decoded.valid, c.valid);
    // The text alone decodes the same.
    const DecodedJsonString textOnly = decodeJsonString(c.raw, false);
    EXPECT_EQ(textOnly.text, decoded.text);
    EXPECT_EQ(textOnly.valid, decoded.valid);
    EXPECT_EQ(textOnly.has_escapes, decoded.has_escapes);
    EXPECT_TRUE(textOnly.raw_offsets.empty());
  }
}

TEST(JsonString, PlainContentDecodesToItself) {
  const std::string raw = "abc \x01 \xC3\xA9 \"";
  const DecodedJsonString decoded = decodeJsonString(raw);
  EXPECT_EQ(decoded.text, raw);
  EXPECT_TRUE(decoded.raw_offsets.empty());
  EXPECT_FALSE(decoded.has_escapes);
  EXPECT_TRUE(decoded.valid);
  // Without escapes the map stays empty and rawOffset is the identity, even past the end (100
  // gives 100), unlike an escaped string, where it stops at the raw length.
  EXPECT_EQ(decoded.rawOffset(2), 2u);
  EXPECT_EQ(decoded.rawOffset(100), 100u);
}

TEST(JsonString, RawOffsetMapsDecodedRangesBack) {
  const std::string raw = R"(Hi \u00e9 Bob\n)";
  const DecodedJsonString decoded = decodeJsonString(raw);
  ASSERT_EQ(decoded.text, "Hi \xC3\xA9 Bob\n");
  const size_t at = decoded.text.find("Bob");
  const uint64_t begin = decoded.rawOffset(at);
  const uint64_t end = decoded.rawOffset(at + 3);
  EXPECT_EQ(raw.substr(begin, end - begin), "Bob");
  // The escaped é maps as a whole.
  EXPECT_EQ(raw.substr(decoded.rawOffset(3), decoded.rawOffset(5) - decoded.rawOffset(3)),
            R"(\u00e9)");
  EXPECT_EQ(decoded.rawOffset(decoded.text.size()), raw.size());
  EXPECT_EQ(decoded.rawOffset(1000), raw.size());
  EXPECT_EQ(decodeJsonString("a\\nb").rawOffset(3), 4u);
}

TEST(JsonString, EncodesInTheRequestedStyle) {
  struct Case {
    std::string text;
    bool asciiOnly;
    std::string encoded;
  };
  const Case cases[] = {
      {"\"\\\t\x01/", false, R"(\"\\\t\u0001/)"},
      {"\b\f\n\r", false, R"(\b\f\n\r)"},
      {"\0\x1f\x7f"s, false, "\\u0000\\u001f\x7f"},
      {"\xC3\xA9", false, "\xC3\xA9"},
      {"\xC3\xA9", true, R"(\u00e9)"},
      {"\xF0\x9F\x98\x80", false, "\xF0\x9F\x98\x80"},
      {"\xF0\x9F\x98\x80", true, R"(\ud83d\ude00)"},
      {"\xE2\x82\xAC 5", true, R"(\u20ac 5)"},
      {"\xEF\xBF\xBF", true, R"(\uffff)"},
      {"\xF4\x8F\xBF\xBF", true, R"(\udbff\udfff)"},
      {"\xED\xA0\xBD", true, R"(\ud83d)"},
      {"x\xC3", true, "x\xC3"},
      {"\xC3", false, "\xC3"},
      // Bytes that are not a character stay bytes even with asciiOnly, and
      // nothing after them is swallowed into an escape.
      {"\xC3\"", true, "\xC3\\\""},
      {"\xE2\x82x", true, "\xE2\x82x"},
      {"\xC0\x80", true, "\xC0\x80"},
      {"\xF4\x90\x80\x80", true, "\xF4\x90\x80\x80"},
      {"\x80\xFF", true, "\x80\xFF"},
  };
  // The trace carries hex, since many of the inputs are not printable.
  for (const auto& c : cases) {
    SCOPED_TRACE(hexBytes(c.text) + (c.asciiOnly ? " ascii" : ""));
    EXPECT_EQ(encodeJsonString(c.text, c.asciiOnly), c.encoded);
  }
}

TEST(JsonString, EncodeThenDecodeGivesTheTextBack) {
  std::string allControls;
  for (int c = 0; c < 0x20; ++c) allControls += static_cast<char>(c);
  const std::string utf8[] = {
      "",
      "plain text",
      "\"",
      "\\",
      "\\u0041 is not an escape",
      "a/b</script>",
      "\0"s,
      allControls,
      "\x7f",
      "\xC2\x80 \xDF\xBF \xE0\xA0\x80 \xEF\xBF\xBF \xF0\x90\x80\x80 \xF4\x8F\xBF\xBF",
      "caf\xC3\xA9 \xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E \xD0\xBA\xD0\xBB\xD1\x8E\xD1\x87",
      "\xF0\x9F\x98\x80\xF0\x9F\x91\x8D\xF0\x9F\x8F\xBD",
      "She said \"\xC3\xA9t\xC3\xA9\"\n\tC:\\path\\file\r\n\xF0\x9F\x98\x80\x01\x1f",
  };
  // Not UTF-8, but must still come back byte for byte.
  const std::string notUtf8[] = {
      "\xC3", "\xC3\"", "\xE2\x82x", "\xC0\x80", "\xF4\x90\x80\x80", "\x80",
      "\xFF\xFE", "\xF0\x9F\x98", "\xED\xA0\xBD", "\xED\xB8\x80 x",
  };
  // An encoded literal never holds a byte below 0x20, and in ASCII-only mode valid UTF-8 encodes
  // to pure ASCII. The library parser is given only the valid UTF-8 cases.
  const auto check = [](const std::string& text, bool asciiOnly, bool isUtf8) {
    SCOPED_TRACE(hexBytes(text) + (asciiOnly ? " ascii" : ""));
    const std::string encoded = encodeJsonString(text, asciiOnly);
    const DecodedJsonString decoded = decodeJsonString(encoded);
    EXPECT_TRUE(decoded.valid);
    EXPECT_EQ(hexBytes(decoded.text), hexBytes(text));
    for (const unsigned char c : encoded) EXPECT_GE(c, 0x20);
    // Malformed bytes pass through unescaped even in ASCII-only mode, so the ASCII check applies
    // to UTF-8 input only.
    if (asciiOnly && isUtf8) {
      for (const unsigned char c : encoded) EXPECT_LT(c, 0x80);
    }
    if (isUtf8) {
      // A standard parser reads the literal the same way.
      const auto parsed = nlohmann::json::parse("\"" + encoded + "\"", nullptr, false);
      ASSERT_TRUE(parsed.is_string());
      EXPECT_EQ(parsed.get<std::string>(), text);
    }
  };
  for (const bool asciiOnly : {false, true}) {
    for (const auto& text : utf8) check(text, asciiOnly, true);
    for (const auto& text : notUtf8) check(text, asciiOnly, false);
  }
}

TEST(JsonString, FindsUnicodeEscapes) {
  struct Case {
    std::string raw;
    bool expected;
  };
  const Case cases[] = {
      {R"(x\u0041)", true},   {R"(\u)", true},     {R"(\\\u00e9)", true},
      {R"(x\\u0041)", false}, {"\\", false},        {"", false},
      {"u", false},           {R"(ab\nu)", false}, {"plain \xC3\xA9", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.raw);
    EXPECT_EQ(hasUnicodeEscape(c.raw), c.expected);
  }
}

// A serialiser's choices are read from one literal and followed in writing
// another.
TEST(JsonString, SpellingIsReadFromALiteralAndFollowed) {
  struct Case {
    std::string raw;
    JsonSpelling spelling;
  };
  const Case cases[] = {
      {"plain M\xC3\xBCnchen", {false, false, false}},
      {R"(M\u00fcnchen)", {true, false, false}},
      {R"(M\u00FCnchen)", {true, true, false}},
      {R"(H\u0061ns \u00DF)", {true, true, false}},
      {R"(H\u0061ns)", {true, false, false}},
      {R"(a\/b)", {false, false, true}},
      {R"(x\\u00FC\\/)", {false, false, false}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.raw);
    const JsonSpelling spelling = jsonSpellingOf(c.raw);
    EXPECT_EQ(spelling.asciiOnly, c.spelling.asciiOnly);
    EXPECT_EQ(spelling.upperHex, c.spelling.upperHex);
    EXPECT_EQ(spelling.escapedSlash, c.spelling.escapedSlash);
  }
  const std::string text = "Zo\xC3\xAB/\xF0\x9F\x98\x80 \"q\"";
  std::string out = "x";
  appendJsonString(out, text, {true, true, true});
  EXPECT_EQ(out, R"(xZo\u00EB\/\uD83D\uDE00 \"q\")");
  out.clear();
  // Without ASCII-only, non-ASCII bytes are copied as they are, so upperHex has nothing to apply
  // to, while the slash is still escaped.
  appendJsonString(out, text, {false, true, true});
  EXPECT_EQ(out, "Zo\xC3\xAB\\/\xF0\x9F\x98\x80 \\\"q\\\"");
}

TEST(JsonString, UnicodeEscapeWritesLowSixteenBits) {
  std::string out = "x";
  appendUnicodeEscape(out, 0xABCD);
  appendUnicodeEscape(out, 0x1F600);
  EXPECT_EQ(out, R"(x\uabcd\uf600)");
}

}  // namespace
}  // namespace velmora
