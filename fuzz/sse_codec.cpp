// The event-stream parser over a provider's bytes: the blocks it cuts must
// not depend on how the bytes arrive.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz/fuzz_check.h"
#include "observe/sse_codec.h"

namespace {

using velmora::SseBlock;

// Feeds the stream to one parser in pieces ending at each cut, then the tail after the last cut
// used, then takes any block finish still holds. A cut at or before the previous one, or past the
// end, is skipped, so duplicates, zero and out-of-range values are harmless; with no cuts the
// whole stream goes in one feed.
std::vector<SseBlock> parseAll(const std::string& stream, const std::vector<size_t>& cuts, int64_t maxBlock) {
  velmora::SseParser parser(maxBlock);
  std::vector<SseBlock> blocks;
  size_t at = 0;
  for (size_t cut : cuts) {
    if (cut <= at || cut > stream.size()) continue;
    for (SseBlock& b : parser.feed(std::string_view(stream).substr(at, cut - at))) blocks.push_back(std::move(b));
    at = cut;
  }
  for (SseBlock& b : parser.feed(std::string_view(stream).substr(at))) blocks.push_back(std::move(b));
  // Catches a block the stream left open, with no blank line to end it.
  if (auto last = parser.finish()) blocks.push_back(std::move(*last));
  return blocks;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider input(data, size);
  // A small block limit now and then, so dropping oversized blocks is reached.
  const int64_t maxBlock = input.ConsumeBool() ? input.ConsumeIntegralInRange<int64_t>(1, 64) : velmora::kMaxSseBlockBytes;
  std::vector<size_t> cuts;
  const size_t cutCount = input.ConsumeIntegralInRange<size_t>(0, 16);
  for (size_t i = 0; i < cutCount; ++i) cuts.push_back(input.ConsumeIntegralInRange<size_t>(0, 4096));
  // Sorted so each cut moves forward; parseAll would skip any cut smaller than one before it.
  std::sort(cuts.begin(), cuts.end());
  const std::string stream = input.ConsumeRemainingBytesAsString();

  const std::vector<SseBlock> whole = parseAll(stream, {}, maxBlock);
  const std::vector<SseBlock> pieces = parseAll(stream, cuts, maxBlock);
  std::vector<size_t> everyByte;
  // Splits between every pair of bytes over the first 512; anything past that arrives as one tail
  // piece. A 3-byte stream gets cuts 1 and 2.
  for (size_t i = 1; i < stream.size() && i < 512; ++i) everyByte.push_back(i);
  const std::vector<SseBlock> bytes = parseAll(stream, everyByte, maxBlock);
  for (const auto* other : {&pieces, &bytes}) {
    // Each split must give the same number of blocks, with equal raw text, lines and line ending.
    FUZZ_CHECK(other->size() == whole.size());
    for (size_t i = 0; i < whole.size(); ++i) {
      FUZZ_CHECK((*other)[i].raw == whole[i].raw);
      FUZZ_CHECK((*other)[i].lines == whole[i].lines);
      FUZZ_CHECK((*other)[i].line_ending == whole[i].line_ending);
    }
  }
  for (const SseBlock& block : whole) {
    // Decoding and re-encoding each block is only run here, so a crash or abort in them is caught;
    // their results are not compared.
    const velmora::SseEvent event = velmora::parseSseBlock(block);
    (void)velmora::encodeSseEvent(event, block.line_ending);
  }
  return 0;
}
