/*
 * Checks saxParsePlain, which handles a limited "plain" subset of JSON and sends events to a SAX
 * handler with the same interface as nlohmann's. On plain text the event sequence must match what
 * json::sax_parse records for the same input. Any input outside that subset, whether valid or
 * invalid, must come back as NotPlain so that it can be handed to the library. A handler that
 * refuses an event also ends the parse as NotPlain.
 */
#include "observe/plain_json_sax.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace velmora {
namespace plain_json_sax_test {

using nlohmann::json;

// Writes down every event, to compare with the library's parser.
struct EventLog {
  std::vector<std::string> events;

  // Returning true tells the parser to keep going.
  bool add(std::string event) {
    events.push_back(std::move(event));
    return true;
  }
  bool null() { return add("null"); }
  bool boolean(bool value) { return add(value ? "true" : "false"); }
  bool number_integer(json::number_integer_t value) { return add("i" + std::to_string(value)); }
  bool number_unsigned(json::number_unsigned_t value) { return add("u" + std::to_string(value)); }
  // Floats are logged by their source text, not by value.
  bool number_float(json::number_float_t, const json::string_t& text) { return add("f" + text); }
  bool string(json::string_t& value) { return add("s" + value); }
  bool binary(json::binary_t&) { return add("binary"); }
  bool start_object(std::size_t size) { return add("{" + std::to_string(size)); }
  bool key(json::string_t& name) { return add("k" + name); }
  bool end_object() { return add("}"); }
  bool start_array(std::size_t size) { return add("[" + std::to_string(size)); }
  bool end_array() { return add("]"); }
  // Returning false makes sax_parse stop and report failure.
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }
};

std::vector<std::string> libraryEvents(const std::string& text, bool& parsed) {
  EventLog log;
  // Strict mode makes trailing content an error, and comments are not skipped.
  parsed = json::sax_parse(text, &log, json::input_format_t::json, /*strict=*/true, /*ignore_comments=*/false);
  return log.events;
}

TEST(PlainJsonSax, PlainTextGivesTheLibrarysEvents) {
  // 64 levels of nesting is still plain; 65 levels appear among the non-plain inputs.
  const std::string deep = std::string(64, '[') + std::string(64, ']');
  const std::string plain[] = {
      "{}",
      "[]",
      " \t\r\n{ } \n",
      "0",
      "-0",
      "\"\"",
      "true",
      "null",
      R"({"a":1,"a":{"b":[false,null,true,"x",-12,999999999999999999,-999999999999999999]},"c":[]})",
      R"([ {"k" : "v" } , [ [ ] , { } ] , "~" ])",
      "[\"\x7f\", \"it's / fine\"]",
      deep,
  };
  for (const std::string& text : plain) {
    SCOPED_TRACE(text);
    EventLog log;
    // ASSERT skips the comparison once the result is not Parsed.
    ASSERT_EQ(saxParsePlain(text, log), PlainParse::Parsed);
    bool parsed = false;
    // Every event must match exactly, including the size arguments to start_object and start_array
    // and both events for the duplicate key a.
    EXPECT_EQ(log.events, libraryEvents(text, parsed));
    EXPECT_TRUE(parsed);
  }
}

TEST(PlainJsonSax, EverythingElseIsLeftToTheLibrary) {
  const std::string tooDeep = std::string(65, '[') + std::string(65, ']');
  // Strings with escapes or non-ASCII bytes, a leading byte-order mark, fractions, exponents,
  // integers of 19 or more digits and every invalid text all come back as NotPlain; the 18-digit
  // integers in the plain list do not.
  const std::string others[] = {
      // Valid, but not plain.
      tooDeep,
      R"({"a":"\n"})",
      R"({"a\u0062":1})",
      "{\"a\":\"\xC3\xA9\"}",
      "\xEF\xBB\xBF{}",
      "1.5",
      "1e3",
      "1E3",
      "1234567890123456789",
      "-1234567890123456789",
      "18446744073709551616",
      // Invalid.
      "",
      " ",
      "{",
      "[1,]",
      "{\"a\":1,}",
      "{,}",
      "[,1]",
      "{\"a\"}",
      "{\"a\" 1}",
      "{1:2}",
      "[1 2]",
      "[1}",
      "{\"a\":1]",
      "]",
      "01",
      "-01",
      "-",
      "1.",
      "-a",
      "tru",
      "truex",
      "nul",
      "[true false]",
      "{} {}",
      "{}x",
      "\"abc",
      "\"a\tb\"",
      std::string("\"a\0b\"", 5),
      std::string("{}\0", 3),
      "/* c */ {}",
  };
  for (const std::string& text : others) {
    SCOPED_TRACE(text);
    EventLog log;
    EXPECT_EQ(saxParsePlain(text, log), PlainParse::NotPlain);
  }
}

TEST(PlainJsonSax, ARefusedEventStopsTheParse) {
  struct Refusing : EventLog {
    // Hides key with a version that always refuses.
    bool key(json::string_t&) { return false; }
  } refusing;
  // The refused key turns the result into NotPlain.
  EXPECT_EQ(saxParsePlain(R"({"a":1})", refusing), PlainParse::NotPlain);
  // The array has no key, so nothing is refused and the parse completes.
  EXPECT_EQ(saxParsePlain(R"([1])", refusing), PlainParse::Parsed);
}

}  // namespace
}  // namespace velmora
