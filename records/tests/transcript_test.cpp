/*
 * Checks that a Transcript keeps only the newest hundred entries and returns them newest first. It
 * checks that sent bodies are cut to 2048 bytes without splitting a UTF-8 character, both when
 * appended whole and when first passed through copyTranscriptBody. It also checks that a cut body
 * does not keep its larger allocation, that a truncation flag already set survives, and that
 * shapePath drops queries and masks identifier-like segments.
 */
#include "records/transcript.h"

#include <gtest/gtest.h>

#include <string>

#include "records/tests/heap_in_use.h"

namespace velmora {
namespace transcript_test {

using records_test::heapInUse;

// Sets only the body, so each case differs from the others in nothing but its body.
TranscriptEntry entryWithBody(std::string body) {
  TranscriptEntry entry;
  entry.sent_body = std::move(body);
  return entry;
}

TEST(Transcript, KeepsTheNewestHundred) {
  Transcript transcript;
  // With 101 appends into the default limit of 100, the first entry is dropped, so the snapshot
  // runs from 101 down to 2.
  for (int i = 1; i <= 101; ++i) {
    TranscriptEntry entry;
    entry.started_at_ms = i;
    entry.app = "app";
    entry.status = 200;
    transcript.append(std::move(entry));
  }
  const auto all = transcript.snapshot(100);
  ASSERT_EQ(all.size(), 100u);
  EXPECT_EQ(all.front().started_at_ms, 101);
  EXPECT_EQ(all.back().started_at_ms, 2);
  EXPECT_EQ(all.front().app, "app");
  EXPECT_EQ(all.front().status, 200);

  // A limit of 0 gives nothing, and a limit above the number held gives only what is held.
  EXPECT_TRUE(transcript.snapshot(0).empty());
  EXPECT_EQ(transcript.snapshot(1000).size(), 100u);
}

TEST(Transcript, SnapshotAsksForMoreThanHeld) {
  Transcript transcript;
  for (int i = 1; i <= 3; ++i) {
    TranscriptEntry entry;
    entry.started_at_ms = i;
    transcript.append(std::move(entry));
  }
  const auto some = transcript.snapshot(5);
  ASSERT_EQ(some.size(), 3u);
  EXPECT_EQ(some[0].started_at_ms, 3);
  EXPECT_EQ(some[2].started_at_ms, 1);
}

TEST(Transcript, BodiesAreCappedAtWholeCharacters) {
  const std::string a2047(2047, 'a');
  const std::string a2046(2046, 'a');
  const std::string a2045(2045, 'a');
  const std::string eAcute = "\xC3\xA9";
  const std::string euro = "\xE2\x82\xAC";
  const std::string emoji = "\xF0\x9F\x98\x80";
  struct Case {
    const char* name;
    std::string body;
    std::string kept;
    bool truncated;
  };
  // Worked case: in the four-byte case the emoji starts at 2045 and ends at 2049. The cut walks
  // back from 2048 past two continuation bytes to the lead at 2045, and 2045 + 4 > 2048, so the
  // cut falls at 2045. With stray bytes at 2045 and later, no lead is found, so the cut stays at
  // 2048.
  const Case cases[] = {
      {"exactly the cap", std::string(2048, 'a'), std::string(2048, 'a'), false},
      {"one byte over", std::string(2049, 'a'), std::string(2048, 'a'), true},
      {"two-byte character across the cap", a2047 + eAcute, a2047, true},
      {"two-byte character ending at the cap", a2046 + eAcute + "x", a2046 + eAcute, true},
      {"three-byte character across the cap", a2046 + euro, a2046, true},
      {"four-byte character across the cap", a2045 + emoji + "tail", a2045, true},
      {"four-byte character ending at the cap", std::string(2044, 'a') + emoji + "z",
       std::string(2044, 'a') + emoji, true},
      // Already broken input is cut by bytes; nothing tries to repair it.
      {"stray continuation bytes", a2045 + "\x80\x80\x80\x80", a2045 + "\x80\x80\x80", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Whole, and as the proxy hands it over: only the start of the body.
    TranscriptEntry handedOver;
    // copyTranscriptBody keeps at most 2049 bytes, one past the cap, which is enough for append to
    // see whether a character straddles 2048. Running each case through both paths shows they keep
    // the same bytes and flag.
    copyTranscriptBody(c.body, handedOver);
    EXPECT_LE(handedOver.sent_body.size(), 2049u);
    // The loop takes each entry by value so it can be moved into a fresh transcript for each path.
    for (TranscriptEntry entry : {entryWithBody(c.body), handedOver}) {
      Transcript transcript;
      transcript.append(std::move(entry));
      const auto kept = transcript.snapshot(1);
      ASSERT_EQ(kept.size(), 1u);
      EXPECT_EQ(kept[0].sent_body, c.kept);
      EXPECT_EQ(kept[0].body_truncated, c.truncated);
    }
  }
}

TEST(Transcript, KeepsNoMoreMemoryThanItsCappedBodies) {
  Transcript transcript;
  // If each cut body kept its 1 MiB allocation, the growth measured here would be about 100 MiB
  // rather than under 1 MiB.
  const size_t before = heapInUse();
  for (int i = 0; i < 100; ++i) {
    std::string body(size_t{1} << 20, 'x');
    transcript.append(entryWithBody(std::move(body)));
  }
  // A hundred 2 KiB bodies and their entries, not a hundred of the bodies
  // they were cut from.
  EXPECT_LT(heapInUse() - before, size_t{1} << 20);
  EXPECT_EQ(transcript.snapshot(1)[0].sent_body.size(), 2048u);
}

TEST(Transcript, ShortBodyKeepsItsFlag) {
  Transcript transcript;
  // A body under the cap is never cut, so append leaves the flag as given instead of clearing it.
  TranscriptEntry entry = entryWithBody("short");
  entry.body_truncated = true;
  transcript.append(std::move(entry));
  EXPECT_TRUE(transcript.snapshot(1)[0].body_truncated);
}

TEST(ShapePath, MasksIdentifierSegments) {
  struct Case {
    const char* target;
    const char* shaped;
  };
  // A segment is masked when it is longer than 7 bytes, made only of letters, digits, '-' or '_',
  // and has a digit or no letter. So "deadbeef" stays, "deadbee1" and "--------" are masked, and
  // the 7-byte "2024010" stays. A '.', '%', '#' or non-ASCII byte keeps a segment as is. The query
  // is removed before splitting, so "/z/12345678" after '?' never appears.
  const Case cases[] = {
      {"/v1/messages?beta=true", "/v1/messages"},
      {"?a=1", ""},
      {"", ""},
      {"/api/threads/thread_abc123XYZ/runs", "/api/threads/*/runs"},
      {"/api/files/20240101", "/api/files/*"},
      {"/api/files/2024010", "/api/files/2024010"},
      {"/api/chat/completions", "/api/chat/completions"},
      {"/x/deadbeef", "/x/deadbeef"},
      {"/x/deadbee1", "/x/*"},
      {"/x/--------", "/x/*"},
      {"/x/report.pdf2024", "/x/report.pdf2024"},
      {"/x/abc%20def123", "/x/abc%20def123"},
      {"/x/caf\xC3\xA9"
       "12345",
       "/x/caf\xC3\xA9"
       "12345"},
      {"/a//b/", "/a//b/"},
      {"/x/abcdefgh1#frag", "/x/abcdefgh1#frag"},
      {"/x/abcdefgh1/y?q=/z/12345678", "/x/*/y"},
      {"conv_12345678", "*"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    EXPECT_EQ(shapePath(c.target), c.shaped);
  }
}

}  // namespace
}  // namespace velmora
