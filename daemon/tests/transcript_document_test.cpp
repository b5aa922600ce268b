/*
 * Checks that transcriptDocument turns a Transcript into compact JSON of the form
 * {"entries":[...]}, in the shape nlohmann::json writes by default. It also checks which entries
 * are kept and in what order. Bytes that are not valid UTF-8 in any string member are replaced
 * with U+FFFD instead of making the call throw. A body that the transcript cut short is flagged
 * and stays within the byte cap.
 */
#include "daemon/transcript_document.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "records/transcript.h"
#include "records/transcript_entry.h"

namespace velmora {
namespace transcript_document_test {

using nlohmann::json;

// Every field gets a distinct non-default value, so a dropped or renamed member fails the
// comparison. The body holds non-ASCII text to show it is written unescaped.
TranscriptEntry sampleEntry() {
  TranscriptEntry entry;
  entry.started_at_ms = 1767225600123;
  entry.app = "anthropic-client";
  entry.method = "POST";
  entry.host = "api.anthropic.com";
  entry.path = "/v1/messages";
  entry.protocol = "anthropic.messages";
  entry.model = "claude-fable-5";
  entry.status = 200;
  entry.duration_ms = 812;
  entry.request_bytes = 345;
  entry.response_bytes = 6789;
  entry.outcome = "protected";
  entry.reason = "";
  entry.entities_protected = 2;
  entry.sent_body = R"({"messages":[{"role":"user","content":"Grüße an Zoë"}]})";
  entry.body_protected = true;
  return entry;
}

// An empty transcript still yields the entries key with an empty array, not null and not an empty
// object.
TEST(TranscriptDocument, EmptyTranscriptIsOneEmptyArray) {
  const Transcript transcript;
  EXPECT_EQ(transcriptDocument(transcript), R"({"entries":[]})");
}

TEST(TranscriptDocument, EntryCarriesEveryMemberInKeyOrder) {
  Transcript transcript;
  transcript.append(sampleEntry());
  const std::string text = transcriptDocument(transcript);

  // Compact, members in key order, UTF-8 unescaped: what the library writes.
  EXPECT_EQ(text, json::parse(text).dump());
  EXPECT_NE(text.find("Grüße an Zoë"), std::string::npos);
  // rfind at position 0 acts as a starts-with test. "app" sorts first among the member names, so
  // it must open the first entry, just as "status" must close it below.
  EXPECT_EQ(text.rfind(R"({"entries":[{"app":)", 0), 0u);
  const std::string_view last = R"(,"status":200}]})";
  EXPECT_TRUE(text.ends_with(last)) << text;

  const json document = json::parse(text);
  ASSERT_EQ(document.size(), 1u);
  ASSERT_EQ(document["entries"].size(), 1u);
  const json& entry = document["entries"][0];
  // body_truncated and error_message are never set by sampleEntry, so these values are the
  // defaults the document writes for them.
  const json expected = {
      {"app", "anthropic-client"},
      {"body_protected", true},
      {"body_truncated", false},
      {"duration_ms", 812},
      {"entities_protected", 2},
      {"error_message", ""},
      {"host", "api.anthropic.com"},
      {"method", "POST"},
      {"model", "claude-fable-5"},
      {"outcome", "protected"},
      {"path", "/v1/messages"},
      {"protocol", "anthropic.messages"},
      {"reason", ""},
      {"request_bytes", 345},
      {"response_bytes", 6789},
      {"sent_body", sampleEntry().sent_body},
      {"started_at_ms", 1767225600123},
      {"status", 200},
  };
  EXPECT_EQ(entry, expected);
}

TEST(TranscriptDocument, ShowsTheNewestHundredNewestFirst) {
  // Starting times 0 to 149 are appended to a transcript holding 100. Only 50 to 149 remain, and
  // they come out newest first: front 149, back 50.
  Transcript transcript(100, 2048);
  for (int i = 0; i < 150; ++i) {
    TranscriptEntry entry = sampleEntry();
    entry.started_at_ms = i;
    transcript.append(entry);
  }
  const json entries = json::parse(transcriptDocument(transcript))["entries"];
  ASSERT_EQ(entries.size(), 100u);
  EXPECT_EQ(entries.front()["started_at_ms"], 149);
  EXPECT_EQ(entries.back()["started_at_ms"], 50);
}

TEST(TranscriptDocument, InvalidUtf8IsReplacedNotFatal) {
  struct Case {
    const char* name;
    std::string body;
    std::string shown;
  };
  const std::string replacement = "\xEF\xBF\xBD";
  const Case cases[] = {
      {"binary body", std::string("\xFF\xFEok\x80", 5), replacement + replacement + "ok" + replacement},
      {"cut inside a character", std::string("caf\xC3"), "caf" + replacement},
      {"overlong encoding", std::string("a\xC0\xAF" "b"), "a" + replacement + replacement + "b"},
      {"valid text untouched", "Zoë 東京", "Zoë 東京"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Transcript transcript;
    TranscriptEntry entry = sampleEntry();
    entry.sent_body = c.body;
    entry.path = "/v1/\xE9t\xE9";  // a Latin-1 target
    entry.model = c.body;
    transcript.append(entry);

    std::string text;
    // nlohmann's dump throws on invalid UTF-8 by default, so the document must not carry such
    // bytes.
    ASSERT_NO_THROW(text = transcriptDocument(transcript));
    json document;
    ASSERT_NO_THROW(document = json::parse(text));
    const json& shown = document["entries"][0];
    EXPECT_EQ(shown["sent_body"], c.shown);
    EXPECT_EQ(shown["model"], c.shown);
    EXPECT_EQ(shown["path"], "/v1/" + replacement + "t" + replacement);
    // The control server writes the document again; that must not fail.
    EXPECT_NO_THROW((void)document.dump());
  }
}

// The transcript cuts a long body by bytes; whatever it keeps must still be
// writable, also when the cut meets a multi-byte character.
TEST(TranscriptDocument, LongMultiByteBodyStaysWritable) {
  Transcript transcript(100, 2048);
  TranscriptEntry entry = sampleEntry();
  entry.sent_body = "x";
  // One "x" plus 1500 two-byte "ü" gives 3001 bytes. The "x" puts each "ü" at an odd offset, so
  // byte 2047 is a lead byte and a cut at 2048 splits a character.
  for (int i = 0; i < 1500; ++i) entry.sent_body += "ü";
  transcript.append(entry);
  const json shown = json::parse(transcriptDocument(transcript))["entries"][0];
  EXPECT_TRUE(shown["body_truncated"].get<bool>());
  EXPECT_LE(shown["sent_body"].get<std::string>().size(), 2048u);
}

}  // namespace
}  // namespace velmora
