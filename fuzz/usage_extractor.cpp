// Usage extraction over a provider's answer, whole and streamed: what is
// read from a stream must not depend on how its bytes arrive.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz/fuzz_check.h"
#include "observe/sse_codec.h"
#include "observe/usage_extractor.h"

namespace {

using velmora::Protocol;
using velmora::UsageExtractor;

// Feeds the stream to one SSE parser in the pieces the cuts mark off. A cut at or before the
// previous one, or past the end, is skipped, so the pieces always cover the stream once and in
// order. The rest goes in last, and finish() flushes a trailing unterminated block. For example,
// cuts {0, 5, 5, 12} on 10 bytes give the pieces [0,5) and [5,10).
UsageExtractor readStream(Protocol protocol, std::string_view stream, const std::vector<size_t>& cuts) {
  UsageExtractor extractor(protocol);
  velmora::SseParser parser;
  size_t at = 0;
  for (size_t cut : cuts) {
    if (cut <= at || cut > stream.size()) continue;
    for (const auto& block : parser.feed(stream.substr(at, cut - at))) extractor.feedSseBlock(block);
    at = cut;
  }
  for (const auto& block : parser.feed(stream.substr(at))) extractor.feedSseBlock(block);
  if (auto last = parser.finish()) extractor.feedSseBlock(*last);
  return extractor;
}

// Two readings agree when their model, stop reason, error type and message, final event, each
// usage count and cache flag, and tool calls taken in order by name and argument bytes are all
// equal.
bool sameReading(const UsageExtractor& a, const UsageExtractor& b) {
  if (a.model != b.model || a.stop_reason != b.stop_reason || a.error_type != b.error_type ||
      a.error_message != b.error_message || a.final_event != b.final_event) {
    return false;
  }
  if (a.usage.input_tokens != b.usage.input_tokens || a.usage.output_tokens != b.usage.output_tokens ||
      a.usage.cache_read_tokens != b.usage.cache_read_tokens ||
      a.usage.cache_write_tokens != b.usage.cache_write_tokens ||
      a.usage.reasoning_tokens != b.usage.reasoning_tokens ||
      a.usage.input_includes_cached != b.usage.input_includes_cached) {
    return false;
  }
  if (a.tool_calls.size() != b.tool_calls.size()) return false;
  for (size_t i = 0; i < a.tool_calls.size(); ++i) {
    if (a.tool_calls[i].name != b.tool_calls[i].name ||
        a.tool_calls[i].argument_bytes != b.tool_calls[i].argument_bytes) {
      return false;
    }
  }
  return true;
}

}  // namespace

// The first input bytes choose the protocol (0 to 4) and up to 16 cut positions. The remaining
// bytes serve both as one JSON answer and as an SSE stream.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider input(data, size);
  const auto protocol = static_cast<Protocol>(input.ConsumeIntegralInRange<int32_t>(0, 4));
  std::vector<size_t> cuts;
  const size_t cutCount = input.ConsumeIntegralInRange<size_t>(0, 16);
  for (size_t i = 0; i < cutCount; ++i) cuts.push_back(input.ConsumeIntegralInRange<size_t>(0, 8192));
  // readStream skips any cut not past the one before it, so unsorted cuts would merge pieces
  // instead of splitting them.
  std::sort(cuts.begin(), cuts.end());
  const std::string bytes = input.ConsumeRemainingBytesAsString();

  UsageExtractor whole(protocol);
  whole.feedJsonText(bytes);
  FUZZ_CHECK(whole.tool_calls.size() <= static_cast<size_t>(velmora::kMaxToolSlots));

  // A single feed is the reference that every split reading must equal.
  const UsageExtractor once = readStream(protocol, bytes, {});
  const UsageExtractor split = readStream(protocol, bytes, cuts);
  FUZZ_CHECK(sameReading(once, split));
  FUZZ_CHECK(once.tool_calls.size() <= static_cast<size_t>(velmora::kMaxToolSlots));
  return 0;
}
