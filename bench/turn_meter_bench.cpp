/*
 * Builds one Anthropic Messages SSE answer of about 1 MiB, a long text block followed by a tool
 * call whose JSON input arrives in fragments, and times two consumers of it. BM_SseParserFeed
 * splits the bytes into blocks with SseParser alone. BM_TurnMeterStream runs a whole turn through
 * TurnMeter: the request first, then the response bytes, then finish. Both feed the same bytes in
 * 16 KiB slices and report throughput in bytes of stream.
 */
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>

#include "observe/price_table.h"
#include "observe/sse_codec.h"
#include "observe/turn_meter.h"

namespace {

using velmora::defaultPriceTable;
using velmora::PriceTable;
using velmora::SseParser;
using velmora::TurnMeter;

// Slices of this size cut events at arbitrary points, so the parser and the meter see events split
// across calls.
constexpr size_t kReadSize = 16 * 1024;
constexpr size_t kTargetBytes = 1024 * 1024;

void appendEvent(std::string& out, std::string_view name, std::string_view data) {
  out += "event: ";
  out += name;
  out += "\ndata: ";
  out += data;
  out += "\n\n";
}

// A long Anthropic Messages answer as the provider streams it: a text block of
// many small deltas, then a tool call whose input arrives in fragments.
std::string anthropicStream() {
  // The words are spliced raw into JSON data, so they are written already escaped: the backslash
  // entries become a quote escape and a newline escape. The accented words and the arrow add
  // multi-byte UTF-8.
  static const std::string_view kWords[] = {
      "the ",    "request ", "handler ", "returns ", "a ",      "value ",  "when ",  "cache ",
      "entry ",  "is ",      "stale, ",  "so ",      "we ",     "rebuild ", "it ",   "from ",
      "disk. ",  "Note ",    "that ",    "\\\"",     "quoted ", "text\\\" ", "and ", "\\n",
      "résumé ", "naïve ",   "→ ",       "tokens ",  "per ",    "second. ",
  };
  std::string s;
  s.reserve(kTargetBytes + 64 * 1024);
  appendEvent(s, "message_start",
              R"({"type":"message_start","message":{"id":"msg_01XFDUDYJgAACzvnptvVoYEL",)"
              R"("type":"message","role":"assistant","content":[],"model":"claude-sonnet-4-20250514",)"
              R"("stop_reason":null,"stop_sequence":null,"usage":{"input_tokens":2095,)"
              R"("cache_creation_input_tokens":1200,"cache_read_input_tokens":48210,"output_tokens":1}}})");
  appendEvent(s, "content_block_start",
              R"({"type":"content_block_start","index":0,"content_block":{"type":"text","text":""}})");
  appendEvent(s, "ping", R"({"type": "ping"})");

  // Text stops at 950,272 bytes, 1 MiB less 96 KiB, which leaves that room for the tool call
  // fragments.
  const size_t textBudget = kTargetBytes - 96 * 1024;
  size_t word = 0;
  while (s.size() < textBudget) {
    // Deltas of a few words, as models emit them.
    std::string text;
    const size_t count = 2 + word % 5;
    // Each delta takes 2 to 6 words. For example, word 1 takes 3 words at indices 7, 8 and 9 of
    // the 30: cache, entry, is.
    for (size_t i = 0; i < count; ++i) text += kWords[(word * 7 + i) % std::size(kWords)];
    ++word;
    appendEvent(s, "content_block_delta",
                R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":")" + text +
                    R"("}})");
  }
  appendEvent(s, "content_block_stop", R"({"type":"content_block_stop","index":0})");
  appendEvent(s, "content_block_start",
              R"({"type":"content_block_start","index":1,"content_block":{"type":"tool_use",)"
              R"("id":"toolu_01T1x1fJ34qAmk2tNTrN7Up6","name":"edit_file","input":{}}})");
  // Eight fragments, escaped for their place inside a JSON string, are cycled in order until the
  // stream is within 512 bytes of the target.
  const std::string_view kFragments[] = {
      R"({\"path\": \"src/)",         R"(cache/store.cpp\", )",      R"(\"old_text\": \"if (entry)",
      R"(.stale()) {\\n  return)",    R"( std::nullopt;\\n}\", )",   R"(\"new_text\": \"if (e)",
      R"(ntry.stale()) {\\n  entry)", R"( = rebuild(key);\\n}\"})",
  };
  size_t fragment = 0;
  while (s.size() < kTargetBytes - 512) {
    appendEvent(s, "content_block_delta",
                R"({"type":"content_block_delta","index":1,"delta":{"type":"input_json_delta","partial_json":")" +
                    std::string(kFragments[fragment++ % std::size(kFragments)]) + R"("}})");
  }
  appendEvent(s, "content_block_stop", R"({"type":"content_block_stop","index":1})");
  appendEvent(s, "message_delta",
              R"({"type":"message_delta","delta":{"stop_reason":"tool_use","stop_sequence":null},)"
              R"("usage":{"output_tokens":231507}})");
  appendEvent(s, "message_stop", R"({"type":"message_stop"})");
  return s;
}

const std::string& stream() {
  // Built on first use and shared by both benchmarks, so generating the stream is never timed.
  static const std::string s = anthropicStream();
  return s;
}

void BM_SseParserFeed(benchmark::State& state) {
  const std::string_view bytes = stream();
  for (auto _ : state) {
    SseParser parser;
    int64_t blocks = 0;
    for (size_t at = 0; at < bytes.size(); at += kReadSize) {
      blocks += static_cast<int64_t>(parser.feed(bytes.substr(at, kReadSize)).size());
    }
    benchmark::DoNotOptimize(blocks);
    // finish runs after the last slice, and its result is kept so the call is not dropped.
    benchmark::DoNotOptimize(parser.finish());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(bytes.size()));
}
BENCHMARK(BM_SseParserFeed);

void BM_TurnMeterStream(benchmark::State& state) {
  const std::string_view bytes = stream();
  const PriceTable table = defaultPriceTable();
  const std::string_view request =
      R"({"model":"claude-sonnet-4-20250514","max_tokens":32000,"stream":true,)"
      R"("system":"You are a careful coding assistant.","messages":[{"role":"user","content":"Fix the cache."}]})";
  // The clock counts up by one per reading, so the meter gets distinct, ordered times without the
  // system clock; the count carries over between iterations.
  int64_t fakeNow = 0;
  for (auto _ : state) {
    TurnMeter meter("bench", &table, [&fakeNow] { return ++fakeNow; });
    meter.onRequest("/v1/messages", request);
    for (size_t at = 0; at < bytes.size(); at += kReadSize) meter.onResponseBytes(bytes.substr(at, kReadSize));
    const auto record = meter.finish();
    benchmark::DoNotOptimize(record.cost_micros);
    // A record with no tool argument bytes or an incomplete cost shows the stream was not metered,
    // so the timing would not reflect real work.
    if (record.tool_argument_bytes == 0 || !record.cost_complete) state.SkipWithError("stream not metered");
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(bytes.size()));
}
BENCHMARK(BM_TurnMeterStream);

}  // namespace
