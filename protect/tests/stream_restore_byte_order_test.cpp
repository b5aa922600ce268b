// Some providers cut a UTF-8 character across events, one byte per event
// even, and some send bytes that are not UTF-8 at all. Whatever they send,
// the client must read the provider's text in the provider's order, with
// the real values put back wherever the events can be read.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "protect/stream_event_json.h"
#include "protect/stream_restorer.h"
#include "protect/tests/provider_stream_shapes.h"
#include "protect/tests/stream_restore_support.h"

namespace velmora {
namespace stream_restore_byte_order_test {

using json = nlohmann::json;
using namespace stream_restore_test;
using namespace provider_stream_test;

const RestoreAutomaton& people() {
  static const RestoreAutomaton automaton = automatonOf({
      {"J\xC3\xBCrgen Br\xC3\xBC" "cke", "Hans Schmidt", false, true},
      {"Tarn Ltd", "Acme Ltd", false},
  });
  return automaton;
}

// Two-, three- and four-byte characters, and a pseudonym with two-byte ones;
// "T" may begin a pseudonym, so it is held where "Tübingen" is cut.
const std::string kText =
    "Wir fahren nach T\xC3\xBC" "bingen \xE2\x80\x93 \xE6\x9D\xB1\xE4\xBA\xAC \xF0\x9F\x9A\x97, mit J\xC3\xBCrgen "
    "Br\xC3\xBC" "cke von Tarn Ltd.";
const std::string kRestoredText =
    "Wir fahren nach T\xC3\xBC" "bingen \xE2\x80\x93 \xE6\x9D\xB1\xE4\xBA\xAC \xF0\x9F\x9A\x97, mit Hans Schmidt von "
    "Acme Ltd.";
const std::string kArguments = "{\"city\": \"T\xC3\xBC" "bingen\", \"to\": \"J\xC3\xBCrgen Br\xC3\xBC" "cke\"}";
const std::string kRestoredArguments = "{\"city\": \"T\xC3\xBC" "bingen\", \"to\": \"Hans Schmidt\"}";

TEST(StreamRestoreByteOrder, CharactersCutAcrossEventsAreJoinedBeforeMatching) {
  for (const Shape& shape : shapes()) {
    for (const size_t size : {1, 2, 3}) {
      SCOPED_TRACE(std::string(shape.name) + ", " + std::to_string(size) + " bytes per event");
      const std::string stream = answerOf(shape, piecesOf(kText, size), piecesOf(kArguments, size));
      uint64_t restored = 0;
      const Assembled got = assemble(relay(shape.protocol, people(), stream, {}, &restored));
      EXPECT_EQ(got.text, kRestoredText);
      EXPECT_EQ(got.arguments, kRestoredArguments);
      // Whole characters only: the pieces of each were joined.
      EXPECT_TRUE(got.allUtf8);
      EXPECT_EQ(restored, 3u);
    }
  }
}

// The event that cannot be read goes out as it came, after what the
// restorer held from the events before it, and the text after it is
// restored again.
TEST(StreamRestoreByteOrder, AnEventThatCannotBeReadFollowsWhatWasHeldBeforeIt) {
  for (const Shape& shape : shapes()) {
    SCOPED_TRACE(shape.name);
    std::string unreadable = shape.text("cke Tarn Ltd \xFF ");
    unreadable.erase(unreadable.rfind('}'), 1);
    const std::string before = shape.text("Hallo ") + shape.text("J\xC3\xBCrgen Br\xC3\xBC");
    const std::string after = shape.text("und J\xC3\xBCrgen Br\xC3\xBC" "cke.");
    const std::string stream = shape.answer({before + unreadable + after}, "", {}, "");

    const std::string out = relay(shape.protocol, people(), stream);
    const size_t at = out.find(unreadable);
    ASSERT_NE(at, std::string::npos) << out;
    // Held text goes out as at a block's end, a whole name part restored.
    EXPECT_EQ(assemble(out.substr(0, at)).text, "Hallo Hans Br\xC3\xBC");
    EXPECT_EQ(assemble(out.substr(at + unreadable.size())).text, "und Hans Schmidt.");
  }
}

// A stray byte, or half a surrogate pair, does not keep the event's
// pseudonyms from their real values: the provider's own bytes go out as
// they came, a pair cut across two events joins into its character, and a
// pseudonym cut across those events is restored whole.
TEST(StreamRestoreByteOrder, EventsWithBytesThatAreNotUtf8AreRestoredAroundThem) {
  struct Case {
    const char* name;
    std::vector<std::string> lines;  // the events' text as JSON text, quotes included
    std::string text;                // what the client reads
  };
  const Case cases[] = {
      {"stray byte", {R"("Hallo J\u00fcrgen Br")", "\"\xC3\xBC" "cke Tarn Ltd \xFF \"", R"("und Tarn Ltd.")"},
       "Hallo Hans Schmidt Acme Ltd \xFF und Acme Ltd."},
      {"pair cut", {R"("Tarn Ltd \ud83d")", R"("\ude00 Tarn Ltd.")"}, "Acme Ltd \xF0\x9F\x98\x80 Acme Ltd."},
      {"pair cut inside a pseudonym's neighbour", {R"("Ta")", R"("rn Ltd\ud83d")", R"("\ude00")"},
       "Acme Ltd\xF0\x9F\x98\x80"},
      {"half a pair alone", {R"("Tarn Ltd \ud83d")", R"(" und Tarn Ltd")"}, "Acme Ltd \xED\xA0\xBD und Acme Ltd"},
  };
  for (const Shape& shape : shapes()) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(shape.name) + ", " + c.name);
      std::vector<std::string> events;
      for (const std::string& line : c.lines) {
        // The shape writes its piece as a literal: a marker stands in for
        // it and the prepared JSON text takes its place.
        std::string event = shape.text("@@");
        event.replace(event.find("\"@@\""), 4, line);
        events.push_back(event);
      }
      uint64_t restored = 0;
      const std::string out = relay(shape.protocol, people(), shape.answer(events, "", {}, ""), {}, &restored);
      EXPECT_EQ(assemble(out).text, c.text) << out;
      EXPECT_GT(restored, 0u);
      // Half a pair goes out as the escape it came as.
      if (std::string(c.name) == "half a pair alone") {
        EXPECT_NE(out.find("\\ud83d"), std::string::npos) << out;
      }
    }
  }
}

// Bytes the restorer held that are no whole character still go out, in
// their place: a block ending inside a character, a character's start
// followed by a stray byte.
TEST(StreamRestoreByteOrder, HeldBytesThatAreNoCharacterStillGoOutInOrder) {
  struct Case {
    std::vector<std::string> pieces;
    std::string text;  // what the client reads
  };
  const Case cases[] = {
      {{"Tarn Ltd sits in T", "\xC3"}, "Acme Ltd sits in T\xC3"},
      {{"Tarn Ltd, T\xC3", "\xFF."}, "Acme Ltd, T\xC3\xFF."},
      {{"T\xC3", "\xBC", "\xFF T\xE2\x80", "\x93 T"}, "T\xC3\xBC\xFF T\xE2\x80\x93 T"},
  };
  for (const Shape& shape : shapes()) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(shape.name) + ", " + c.text);
      const std::string out = relay(shape.protocol, people(), answerOf(shape, c.pieces, {}));
      EXPECT_EQ(assemble(out).text, c.text) << out;
    }
  }
}

TEST(StreamEventJson, StrayBytesInStringsAreReadAndWrittenAsTheyCame) {
  struct Case {
    std::string line;
    bool readable;
  };
  const Case cases[] = {
      {"{\"a\":[\"x\xFF\",{\"b\":\"\xC3\"}],\"c\":\"\xE2\x80\xF0\x9F\x9A\x97\"}", true},
      {"{\"a\":\"\x80\xBF\xC0\xAF\xED\x9F\x80\xED\"}", true},
      // A character that could be taken for a stray byte here, as it is or
      // escaped: the line cannot be read.
      {"{\"a\":\"\xFF\",\"b\":\"\xF4\x8F\xBE\x80\"}", false},
      {"{\"a\":\"\xFF\",\"b\":\"\\udbff\\udf80\"}", false},
      // Member names are never stray bytes.
      {"{\"a\xFF\":\"x\"}", false},
      {"{\"a\":\"\xFF\"", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    const json data = parseEventData(c.line);
    ASSERT_EQ(!data.is_discarded(), c.readable);
    if (!c.readable) continue;
    EXPECT_EQ(dumpKeepingBytes(data), c.line);
    EXPECT_THROW(dumpStrict(data), json::type_error);
  }
  // Half a surrogate pair, raw or escaped, is read as UTF-8's form for it
  // and written as the escape JSON has for it.
  for (const std::string line : {"{\"a\":\"x\\ud83dy\"}", "{\"a\":\"x\xED\xA0\xBDy\"}"}) {
    SCOPED_TRACE(line);
    const json data = parseEventData(line);
    ASSERT_FALSE(data.is_discarded());
    EXPECT_EQ(data["a"], "x\xED\xA0\xBDy");
    EXPECT_EQ(dumpKeepingBytes(data), "{\"a\":\"x\\ud83dy\"}");
  }
  // A real character of that plane beside a stray byte cannot be written.
  const json mixed = {{"a", "\xFF"}, {"b", "\xF4\x8F\xBE\x80"}};
  EXPECT_THROW(dumpKeepingBytes(mixed), json::type_error);
  EXPECT_EQ(dumpKeepingBytes(json{{"b", "\xF4\x8F\xBE\x80"}}), "{\"b\":\"\xF4\x8F\xBE\x80\"}");
}

}  // namespace stream_restore_byte_order_test
}  // namespace velmora
