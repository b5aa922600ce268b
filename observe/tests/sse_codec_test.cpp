/*
 * Tests SseParser, which cuts a byte stream into blocks closed by a blank line, and the codec that
 * turns a block into an SseEvent and back into text. A parser keeps state between feed calls, so a
 * block may span reads. finish hands back an unterminated remainder and resets the parser for a
 * new stream. The checks cover read splits, CR handling and a size bound that drops oversized
 * blocks without stopping the parse. Block lines, raw bytes and the detected line ending must not
 * depend on where reads split, and a trailing CR must wait for the next byte.
 */
#include "observe/sse_codec.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velmora {
namespace sse_codec_test {

using Lines = std::vector<std::string>;

// The same parser takes every read in turn, so state carries across the reads, and the blocks come
// back in stream order.
std::vector<SseBlock> feedAll(SseParser& parser, const std::vector<std::string>& reads) {
  std::vector<SseBlock> blocks;
  for (const auto& read : reads) {
    for (auto& block : parser.feed(read)) blocks.push_back(std::move(block));
  }
  return blocks;
}

TEST(SseParser, SameBlockWhateverTheReadBoundaries) {
  // There are three blocks, closed by LF, CRLF and CR blank lines. Only the first two come out of
  // feed.
  const std::string stream = "event: e\ndata: a\n\n:c\r\ndata: b\r\n\r\nid: 1\rdata: c\r\r";
  SseParser whole;
  const auto expected = whole.feed(stream);
  ASSERT_EQ(expected.size(), 2u);
  EXPECT_EQ(expected[0].lines, (Lines{"event: e", "data: a"}));
  EXPECT_EQ(expected[0].raw, "event: e\ndata: a\n\n");
  EXPECT_EQ(expected[0].line_ending, SseLineEnding::Lf);
  EXPECT_EQ(expected[1].lines, (Lines{":c", "data: b"}));
  EXPECT_EQ(expected[1].raw, ":c\r\ndata: b\r\n\r\n");
  EXPECT_EQ(expected[1].line_ending, SseLineEnding::CrLf);

  // The split runs from 0 to size inclusive, so an empty first or second read is covered.
  for (size_t split = 0; split <= stream.size(); ++split) {
    SCOPED_TRACE(split);
    SseParser parser;
    auto blocks = feedAll(parser, {stream.substr(0, split), stream.substr(split)});
    ASSERT_EQ(blocks.size(), expected.size());
    for (size_t i = 0; i < blocks.size(); ++i) {
      EXPECT_EQ(blocks[i].lines, expected[i].lines);
      EXPECT_EQ(blocks[i].raw, expected[i].raw);
      EXPECT_EQ(blocks[i].line_ending, expected[i].line_ending);
    }
    // The last block waits on its double CR: a lone CR may still become CRLF.
    const auto rest = parser.finish();
    ASSERT_TRUE(rest);
    EXPECT_EQ(rest->lines, (Lines{"id: 1", "data: c"}));
    EXPECT_EQ(rest->raw, "id: 1\rdata: c\r\r");
    // finish reports Lf here even though these lines end in CR, unlike a double CR that is
    // followed by another byte in a later feed.
    EXPECT_EQ(rest->line_ending, SseLineEnding::Lf);
  }

  // Fed one byte at a time, the parser may emit nothing until the final LF closes the block.
  SseParser bytewise;
  std::vector<std::string> bytes;
  for (const char c : std::string("data: a\n\n")) bytes.emplace_back(1, c);
  std::vector<SseBlock> blocks;
  for (size_t i = 0; i < bytes.size(); ++i) {
    auto got = bytewise.feed(bytes[i]);
    if (i + 1 < bytes.size()) {
      EXPECT_TRUE(got.empty());
    }
    for (auto& b : got) blocks.push_back(std::move(b));
  }
  ASSERT_EQ(blocks.size(), 1u);
  EXPECT_EQ(blocks[0].raw, "data: a\n\n");
}

// The outcome of a CR at the end of a read depends on the next byte: LF makes it part of a CRLF,
// anything else confirms it as a CR ending.
TEST(SseParser, CarriageReturnAtTheEndOfAReadWaitsForTheNextByte) {
  SseParser crlf;
  EXPECT_TRUE(crlf.feed("data: a\r\n\r").empty());
  auto blocks = crlf.feed("\n");
  ASSERT_EQ(blocks.size(), 1u);
  EXPECT_EQ(blocks[0].line_ending, SseLineEnding::CrLf);
  EXPECT_EQ(blocks[0].raw, "data: a\r\n\r\n");

  SseParser cr;
  EXPECT_TRUE(cr.feed("data: a\r\r").empty());
  // "d" settles the double CR as a Cr block and starts the next line, which finish returns.
  blocks = cr.feed("d");
  ASSERT_EQ(blocks.size(), 1u);
  EXPECT_EQ(blocks[0].line_ending, SseLineEnding::Cr);
  EXPECT_EQ(blocks[0].raw, "data: a\r\r");
  EXPECT_EQ(blocks[0].lines, (Lines{"data: a"}));
  const auto rest = cr.finish();
  ASSERT_TRUE(rest);
  EXPECT_EQ(rest->lines, (Lines{"d"}));

  SseParser crThenLf;
  EXPECT_TRUE(crThenLf.feed("data: a\r\r").empty());
  // The second CR and this LF form one CRLF blank line, so the block is tagged CrLf and its raw
  // keeps "\r\r\n".
  blocks = crThenLf.feed("\n");
  ASSERT_EQ(blocks.size(), 1u);
  EXPECT_EQ(blocks[0].line_ending, SseLineEnding::CrLf);
  EXPECT_EQ(blocks[0].raw, "data: a\r\r\n");
}

// Blank lines before the first block and after a closing blank line are in no block's raw, so raw
// text does not always rebuild a stream.
TEST(SseParser, BlankLinesThatCloseNoBlockAreKeptNowhere) {
  SseParser parser;
  auto blocks = parser.feed("\n\ndata: a\n\n\n\r\n");
  ASSERT_EQ(blocks.size(), 1u);
  EXPECT_EQ(blocks[0].raw, "data: a\n\n");
  EXPECT_TRUE(parser.feed("").empty());
  EXPECT_FALSE(parser.finish());
}

TEST(SseParser, FinishReturnsTheUnterminatedRemainderAndResets) {
  SseParser parser;
  EXPECT_TRUE(parser.feed("data: a\ndata: b").empty());
  auto rest = parser.finish();
  ASSERT_TRUE(rest);
  EXPECT_EQ(rest->lines, (Lines{"data: a", "data: b"}));
  EXPECT_EQ(rest->raw, "data: a\ndata: b");
  EXPECT_EQ(rest->line_ending, SseLineEnding::Lf);
  // A second finish returns nothing, since the first one reset the parser.
  EXPECT_FALSE(parser.finish());

  // A fresh stream after finish.
  auto blocks = parser.feed("data: c\r\n\r\n");
  ASSERT_EQ(blocks.size(), 1u);
  EXPECT_EQ(blocks[0].raw, "data: c\r\n\r\n");

  // A lone CR is a blank line that closes nothing, so no remainder is left.
  SseParser lone_cr;
  lone_cr.feed("\r");
  EXPECT_FALSE(lone_cr.finish());
}

// This stream has no stray blank lines, so every byte belongs to some block and the raws plus the
// remainder rebuild it exactly. Reads are three bytes long.
TEST(SseParser, RawBytesRebuildTheStream) {
  const std::string stream =
      ": hi\n\nevent: message_start\r\ndata: {\"a\":1}\r\n\r\nretry: 5\rx\r\rdata: tail";
  SseParser parser;
  std::string rebuilt;
  for (size_t i = 0; i < stream.size(); i += 3) {
    for (const auto& block : parser.feed(std::string_view(stream).substr(i, 3))) {
      rebuilt += block.raw;
    }
  }
  if (auto rest = parser.finish()) rebuilt += rest->raw;
  EXPECT_EQ(rebuilt, stream);
}

// With a bound of 16, "data: 123456789" is 15 bytes, or 16 with its LF, and fits exactly. Three
// lines of 8 bytes each come to 24 and overflow. By these numbers the closing blank line does not
// count.
TEST(SseParser, OversizedBlockIsDroppedAndParsingResumes) {
  SseParser parser(16);
  // A line that never ends within the bound is skipped up to its line end.
  EXPECT_TRUE(parser.feed("data: " + std::string(40, 'x')).empty());
  EXPECT_TRUE(parser.feed(std::string(1000, 'y')).empty());
  auto blocks = parser.feed("yyy\n\ndata: ok\n\n");
  ASSERT_EQ(blocks.size(), 1u);
  EXPECT_EQ(blocks[0].raw, "data: ok\n\n");

  // Many short lines adding up past the bound drop the block as well.
  blocks = parser.feed("data: 1\ndata: 2\ndata: 3\n\ndata: 4\n\n");
  ASSERT_EQ(blocks.size(), 1u);
  EXPECT_EQ(blocks[0].lines, (Lines{"data: 4"}));

  // A block that fits exactly is kept.
  blocks = parser.feed("data: 123456789\n\n");
  ASSERT_EQ(blocks.size(), 1u);
  EXPECT_EQ(blocks[0].raw, "data: 123456789\n\n");

  // An oversized line ended by a CR at the very end of a read needs no skip.
  EXPECT_TRUE(parser.feed(std::string(20, 'z') + "\r").empty());
  blocks = parser.feed("data: z\n\n");
  ASSERT_EQ(blocks.size(), 1u);
  EXPECT_EQ(blocks[0].raw, "data: z\n\n");

  // An oversized unterminated remainder is discarded, so finish returns nothing, yet the parser
  // still takes a new stream afterwards.
  EXPECT_TRUE(parser.feed(std::string(20, 'w')).empty());
  EXPECT_FALSE(parser.finish());
  blocks = parser.feed("data: after\n\n");
  ASSERT_EQ(blocks.size(), 1u);
}

// A block filling the bound exactly, closed by a blank line of a lone CR
// that ends a read, is kept as when the stream comes in one read.
TEST(SseParser, BlockAtTheBoundClosedByACarriageReturnAtTheEndOfARead) {
  // With a bound of 14, "data: 1234567\r" is 13 bytes plus its CR, so the first block sits exactly
  // at the bound.
  const std::string stream = "data: 1234567\r\rdata: 2\n\n";
  SseParser whole(14);
  const auto expected = whole.feed(stream);
  ASSERT_EQ(expected.size(), 2u);
  EXPECT_EQ(expected[0].raw, "data: 1234567\r\r");

  for (size_t cut = 1; cut < stream.size(); ++cut) {
    SseParser split(14);
    auto blocks = feedAll(split, {stream.substr(0, cut), stream.substr(cut)});
    // finish collects a block still pending after the last read, so both blocks are counted for
    // every cut.
    if (auto last = split.finish()) blocks.push_back(std::move(*last));
    ASSERT_EQ(blocks.size(), 2u) << "cut at " << cut;
    EXPECT_EQ(blocks[0].raw, expected[0].raw) << "cut at " << cut;
  }
}

// A leading colon marks a comment, kept without the colon. After a field colon one space is
// dropped, so "data:  x" gives " x". A bare "data" goes to fields with an empty value, not to
// data. Names are case-sensitive, a repeated event keeps the last value, an empty line adds
// nothing, and later colons stay in the value.
TEST(SseCodec, ParsesFieldsCommentsAndUnknownLines) {
  SseBlock block;
  block.lines = {":keep-alive", ": spaced", "data:x",    "data: x", "data:  x", "data",
                 "event: a",    "event:b",  "id: 1",     "retry: 3", "custom: v", "Data: y",
                 "x:",          "",          "data: a:b"};
  const SseEvent event = parseSseBlock(block);
  EXPECT_EQ(event.comments, (Lines{"keep-alive", " spaced"}));
  EXPECT_EQ(event.data, (Lines{"x", "x", " x", "a:b"}));
  EXPECT_EQ(event.event, "b");
  EXPECT_EQ(event.id, "1");
  EXPECT_EQ(event.retry, "3");
  using Field = std::pair<std::string, std::string>;
  EXPECT_EQ(event.fields, (std::vector<Field>{{"data", ""}, {"custom", "v"}, {"Data", "y"}, {"x", ""}}));
  EXPECT_FALSE(event.isEmpty());
  // A default block has no lines, so the event holds nothing.
  EXPECT_TRUE(parseSseBlock(SseBlock{}).isEmpty());
}

// The order is fixed: comments, then event, data, id and retry, then other fields, whatever order
// the members were set in. A comment is written as ":" plus its text, and an empty data line still
// gets "data: ".
TEST(SseCodec, EncodesInFixedOrderWithTheGivenLineEnding) {
  SseEvent event;
  event.fields = {{"x", "y"}};
  event.data = {"1", ""};
  event.event = "e";
  event.comments = {" c"};
  EXPECT_EQ(encodeSseFields(event, SseLineEnding::CrLf),
            ": c\r\nevent: e\r\ndata: 1\r\ndata: \r\nx: y\r\n");
  // encodeSseEvent is the field text followed by one more line ending that closes the event.
  EXPECT_EQ(encodeSseEvent(event, SseLineEnding::CrLf),
            ": c\r\nevent: e\r\ndata: 1\r\ndata: \r\nx: y\r\n\r\n");

  event.id = "7";
  event.retry = "100";
  EXPECT_EQ(encodeSseFields(event, SseLineEnding::Cr),
            ": c\revent: e\rdata: 1\rdata: \rid: 7\rretry: 100\rx: y\r");

  EXPECT_EQ(encodeSseFields(SseEvent{}, SseLineEnding::Lf), "");
  EXPECT_EQ(encodeSseEvent(SseEvent{}, SseLineEnding::Lf), "\n");
  // An unknown line-ending value falls back to LF.
  EXPECT_EQ(encodeSseEvent(SseEvent{}, static_cast<SseLineEnding>(9)), "\n");
  EXPECT_EQ(encodeSseEvent(sseDataEvent("{}"), SseLineEnding::Lf), "data: {}\n\n");
}

TEST(SseCodec, LineEndingTexts) {
  EXPECT_EQ(sseLineEndingText(SseLineEnding::Lf), "\n");
  EXPECT_EQ(sseLineEndingText(SseLineEnding::CrLf), "\r\n");
  EXPECT_EQ(sseLineEndingText(SseLineEnding::Cr), "\r");
  EXPECT_EQ(sseLineEndingText(static_cast<SseLineEnding>(3)), "\n");
}

// The round trip normalises field order and the space after each colon, and keeps the CRLF the
// parser found.
TEST(SseCodec, ParseAndEncodeRoundTripsANormalisedEvent) {
  SseParser parser;
  const auto blocks = parser.feed("data:{\"a\":1}\r\nevent:ping\r\n\r\n");
  ASSERT_EQ(blocks.size(), 1u);
  EXPECT_EQ(encodeSseEvent(parseSseBlock(blocks[0]), blocks[0].line_ending),
            "event: ping\r\ndata: {\"a\":1}\r\n\r\n");
}

}  // namespace
}  // namespace velmora
