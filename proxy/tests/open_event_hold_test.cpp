#include "proxy/open_event_hold.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "observe/sse_codec.h"

namespace velmora {
namespace {

constexpr size_t npos = std::string_view::npos;

// Every way a line may end, and a blank line that starts in the bytes
// before.
TEST(LastEventEnd, FindsTheLastBlankLineWhateverTheLineEnds) {
  struct Case {
    const char* before;
    const char* bytes;
    size_t expected;
  };
  const Case cases[] = {
      {"", "data: a\n\n", 9},
      {"", "data: a\n\ndata: b\n\ndata: c", 18},
      {"", "data: a\r\n\r\ndata: b", 11},
      {"", "data: a\r\rdata: b", 9},
      {"", "data: a\r\n\ndata: b", 10},
      {"", "data: a\n\r\ndata: b", 10},
      // A CR at the end ends the blank line, whether or not an LF follows.
      {"", "data: a\n\r", 9},
      {"", "data: a\n", npos},
      {"", "data: a\r\n", npos},
      {"", "data: a\r", npos},
      {"", "event: x\ndata: a", npos},
      {"", "", npos},
      // The blank line's terminator, or the one before it, came earlier.
      {"data: a\n", "\ndata: b", 1},
      {"data: a\r\n", "\r\ndata: b", 2},
      {"data: a\r", "\r\n", 2},
      {"data: a\n\r", "\n", 1},
      // A CRLF split across the reads ends a line, not an event.
      {"data: a\r", "\ndata: b", npos},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(std::string(c.before) + "|" + c.bytes));
    EXPECT_EQ(lastEventEnd(c.before, c.bytes), c.expected);
  }
}

// Whatever the reads are, the bytes that go out are the stream's own, in
// order, and always end where an event ends; nothing waits longer than its
// event takes to complete.
TEST(OpenEventHold, PassesWholeEventsOfAnySplitInTheirOwnBytes) {
  const std::string stream =
      "event: message_start\ndata: {\"type\":\"message_start\"}\n\n"
      ": keep-alive\r\n\r\n"
      "data: {\"text\":\"caf\xC3\xA9\"}\r\rdata: one\ndata: two\n\n"
      "event: ping\r\ndata: {}\r\n\r\n"
      "data: [DONE]\n\n";
  for (size_t step = 1; step <= 9; ++step) {
    SCOPED_TRACE(step);
    OpenEventHold hold(1 << 20);
    std::string passed;
    for (size_t at = 0; at < stream.size(); at += step) {
      passed += hold.pass(std::string_view(stream).substr(at, step));
      // What went out leaves its reader between two events: one sent next
      // reads as itself.
      SseParser reader;
      const std::vector<SseBlock> blocks = reader.feed(passed + "event: error\ndata: z\n\n");
      ASSERT_FALSE(blocks.empty());
      EXPECT_EQ(blocks.back().lines, (std::vector<std::string>{"event: error", "data: z"}))
          << testing::PrintToString(passed);
      // What waits is less than one event.
      EXPECT_EQ(lastEventEnd("", hold.held()), npos) << testing::PrintToString(std::string(hold.held()));
    }
    EXPECT_EQ(passed, stream);
    EXPECT_EQ(hold.held(), "");
  }
}

TEST(OpenEventHold, HoldsTheOpenEventUntilItEnds) {
  OpenEventHold hold(1 << 20);
  EXPECT_EQ(hold.pass("data: a\n\ndata: b"), "data: a\n\n");
  EXPECT_EQ(hold.held(), "data: b");
  EXPECT_EQ(hold.pass("b\n"), "");
  EXPECT_EQ(hold.pass("\ndata: c\n\n"), "data: bb\n\ndata: c\n\n");
  EXPECT_EQ(hold.held(), "");
  // A stream that ends without its last blank line leaves the event held.
  EXPECT_EQ(hold.pass("data: d"), "");
  EXPECT_EQ(hold.held(), "data: d");
  EXPECT_FALSE(hold.openEventPassed());
}

// An event larger than the limit goes out as it comes, so a stream never
// costs more than the limit; the next event is held again.
TEST(OpenEventHold, AnEventPastTheLimitPassesAsItComes) {
  OpenEventHold hold(16);
  EXPECT_EQ(hold.pass("data: 0123456789"), "");
  EXPECT_EQ(hold.pass("abc"), "data: 0123456789abc");
  EXPECT_TRUE(hold.openEventPassed());
  EXPECT_EQ(hold.pass("def"), "def");
  EXPECT_EQ(hold.pass("\n"), "\n");
  EXPECT_TRUE(hold.openEventPassed());
  EXPECT_EQ(hold.pass("\ndata: x"), "\n");
  EXPECT_FALSE(hold.openEventPassed());
  EXPECT_EQ(hold.held(), "data: x");
}

}  // namespace
}  // namespace velmora
