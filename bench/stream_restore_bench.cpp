// Streamed restore on recorded-style answers of 2,000 text deltas, as an
// Anthropic Messages stream and as an OpenAI Responses stream: the cost of
// StreamRestorer::restoreEvent per event, beside the JSON parse of the same
// events alone.
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "observe/json_members.h"
#include "observe/sse_codec.h"
#include "protect/restore_automaton.h"
#include "protect/stream_restorer.h"

namespace velmora {
namespace {

// Two thousand deltas per stream, which makes 2,025 events written for the Messages stream and
// 2,006 for the Responses stream.
constexpr int kDeltas = 2000;
// Forty distinct pseudonyms, Person0 Vale to Person39 Vale, each mapped back to its RealN Weber
// original by the helpers below.
constexpr int kPseudonyms = 40;

std::string pseudonym(int n) { return "Person" + std::to_string(n) + " Vale"; }
std::string original(int n) { return "Real" + std::to_string(n) + " Weber"; }

// Holds 41 patterns, the forty pseudonyms plus one mail address, which pass through
// expandRestorePatterns before build.
RestoreAutomaton conversationAutomaton() {
  std::vector<RestorePattern> patterns;
  for (int n = 0; n < kPseudonyms; ++n) patterns.push_back({pseudonym(n), original(n), false, true});
  patterns.push_back({"quill@example.net", "anna.k@mail.de", false});
  RestoreAutomaton automaton;
  automaton.build(expandRestorePatterns(patterns));
  return automaton;
}

// Writes one SSE block: an event line, one data line holding the compact JSON dump, and the blank
// line that ends the block.
std::string event(std::string_view name, const nlohmann::json& data) {
  return "event: " + std::string(name) + "\ndata: " + data.dump() + "\n\n";
}

// Model output, about one sentence in two naming a pseudonym.
std::string modelText() {
  std::string text;
  // Adds whole sentence pairs until the text holds at least 34,000 bytes (kDeltas times 17),
  // against deltas that average 16.5 bytes before any widening.
  for (int sentence = 0; text.size() < size_t{kDeltas} * 17; ++sentence) {
    text += "The report for " + pseudonym(sentence % kPseudonyms) +
            " is ready; mail quill@example.net when the figures for Q3 are in. ";
    // The dash and the accented letter are multi-byte UTF-8 characters, which gives the cut below
    // characters it must not split.
    text += "Everything else in the draft — tables, notes, schön formatiert — stays as it is. ";
  }
  return text;
}

// The text cut into deltas of 3 to 30 bytes, as providers cut it; about one
// delta in twelve carries part of a pseudonym. `delta` writes one event.
template <typename WriteDelta>
void cutIntoDeltas(const std::string& text, WriteDelta delta) {
  size_t pos = 0;
  for (int n = 0; n < kDeltas; ++n) {
    // Lengths run from 3 to 30 bytes, and n*7919 % 28 steps through all 28 remainders in any 28
    // consecutive n. For example, n=0 gives 3, n=1 gives 26 and n=2 gives 21.
    size_t length = 3 + static_cast<size_t>(n * 7919 % 28);
    // Never cut a character: providers send whole characters per delta.
    while (pos + length < text.size() &&
           (static_cast<unsigned char>(text[pos + length]) & 0xC0) == 0x80) {
      ++length;
    }
    // The delta takes the widened length and pos advances by the same amount, so consecutive
    // deltas tile the text with no gap or overlap.
    delta(n, text.substr(pos, length));
    pos += length;
  }
}

std::vector<SseBlock> recordedStream() {
  std::string stream =
      event("message_start",
            {{"type", "message_start"},
             {"message",
              {{"id", "msg_bench"}, {"role", "assistant"}, {"content", nlohmann::json::array()}}}});
  stream += event("content_block_start", {{"type", "content_block_start"},
                                          {"index", 0},
                                          {"content_block", {{"type", "text"}, {"text", ""}}}});
  cutIntoDeltas(modelText(), [&](int n, const std::string& text) {
    stream += event("content_block_delta",
                    {{"type", "content_block_delta"},
                     {"index", 0},
                     {"delta", {{"type", "text_delta"}, {"text", text}}}});
    // A ping follows every hundredth delta (n = 99, 199 and so on), which puts 20 pings among the
    // deltas, so the restorer also sees events that carry no text.
    if (n % 100 == 99) stream += event("ping", {{"type", "ping"}});
  });
  stream += event("content_block_stop", {{"type", "content_block_stop"}, {"index", 0}});
  stream += event("message_delta", {{"type", "message_delta"},
                                    {"delta", {{"stop_reason", "end_turn"}}},
                                    {"usage", {{"output_tokens", kDeltas}}}});
  stream += event("message_stop", {{"type", "message_stop"}});

  SseParser parser;
  // The whole stream is fed in one call, so the benchmarks receive the events already split into
  // blocks and time only what comes after.
  return parser.feed(stream);
}

// The same answer as a Responses stream: its deltas, then the text repeated
// whole by the done events and the final response.
std::vector<SseBlock> recordedResponsesStream() {
  using json = nlohmann::json;
  const std::string text = modelText();
  std::string answer;
  int sequence = 0;
  // sequence_number rises by one per event, from 0 on response.created to 2005 on
  // response.completed.
  std::string stream = event("response.created", {{"type", "response.created"},
                                                  {"sequence_number", sequence++},
                                                  {"response", {{"id", "resp_bench"}, {"output", json::array()}}}});
  stream += event("response.output_item.added",
                  {{"type", "response.output_item.added"},
                   {"sequence_number", sequence++},
                   {"output_index", 0},
                   {"item", {{"id", "msg_bench"}, {"type", "message"}, {"content", json::array()}}}});
  cutIntoDeltas(text, [&](int, const std::string& delta) {
    // answer collects exactly the bytes sent as deltas, which can stop short of the end of text,
    // so the done events and the final response repeat what was streamed rather than all of text.
    answer += delta;
    stream += event("response.output_text.delta", {{"type", "response.output_text.delta"},
                                                   {"sequence_number", sequence++},
                                                   {"item_id", "msg_bench"},
                                                   {"output_index", 0},
                                                   {"content_index", 0},
                                                   {"delta", delta},
                                                   {"logprobs", json::array()}});
  });
  // part and item are reused, so after the deltas the whole answer appears four times: in
  // output_text.done, content_part.done, output_item.done and response.completed.
  const json part = {{"type", "output_text"}, {"annotations", json::array()}, {"text", answer}};
  const json item = {{"id", "msg_bench"}, {"type", "message"}, {"content", {part}}};
  stream += event("response.output_text.done", {{"type", "response.output_text.done"},
                                                {"sequence_number", sequence++},
                                                {"item_id", "msg_bench"},
                                                {"output_index", 0},
                                                {"content_index", 0},
                                                {"text", answer}});
  stream += event("response.content_part.done", {{"type", "response.content_part.done"},
                                                 {"sequence_number", sequence++},
                                                 {"item_id", "msg_bench"},
                                                 {"output_index", 0},
                                                 {"content_index", 0},
                                                 {"part", part}});
  stream += event("response.output_item.done", {{"type", "response.output_item.done"},
                                                {"sequence_number", sequence++},
                                                {"output_index", 0},
                                                {"item", item}});
  stream += event("response.completed",
                  {{"type", "response.completed"},
                   {"sequence_number", sequence++},
                   {"response", {{"id", "resp_bench"}, {"output", {item}}, {"usage", {{"output_tokens", kDeltas}}}}}});
  SseParser parser;
  return parser.feed(stream);
}

void restoreAll(benchmark::State& state, Protocol protocol, const std::vector<SseBlock>& blocks) {
  // Built once outside the timed loop; every iteration's restorer reads it through a pointer.
  const RestoreAutomaton automaton = conversationAutomaton();
  uint64_t restored = 0;
  for (auto _ : state) {
    // A fresh restorer on each pass, so no state from one pass carries into the next.
    StreamRestorer restorer(protocol, &automaton);
    size_t bytes = 0;
    for (const SseBlock& block : blocks) bytes += restorer.restoreEvent(block).size();
    // Whatever flush returns after the last event is counted too, so bytes totals all output of
    // the pass.
    bytes += restorer.flush().size();
    benchmark::DoNotOptimize(bytes);
    // Every pass sees the same events with a fresh restorer, so the count from the last pass
    // stands for all of them.
    restored = restorer.restoredCount;
  }
  state.counters["events"] = static_cast<double>(blocks.size());
  state.counters["restored"] = static_cast<double>(restored);
  // The invariant rate multiplies the event count by the iterations and divides by the elapsed
  // time, and kInvert turns that into seconds per event. For example, a pass of 2,025 events
  // taking 2.025 ms reads as 1 µs.
  state.counters["per_event"] = benchmark::Counter(
      static_cast<double>(blocks.size()),
      benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void BM_StreamRestoreEvent(benchmark::State& state) {
  restoreAll(state, Protocol::AnthropicMessages, recordedStream());
}
BENCHMARK(BM_StreamRestoreEvent)->Unit(benchmark::kMicrosecond);

// Besides the deltas, four events repeat the whole answer and are restored
// as whole texts.
void BM_StreamRestoreResponsesEvent(benchmark::State& state) {
  restoreAll(state, Protocol::OpenAiResponses, recordedResponsesStream());
}
BENCHMARK(BM_StreamRestoreResponsesEvent)->Unit(benchmark::kMicrosecond);

// The floor under the restore: cutting each event's fields and parsing its
// first data line, which every event costs.
void parseAll(benchmark::State& state, const std::vector<SseBlock>& blocks) {
  for (auto _ : state) {
    size_t members = 0;
    for (const SseBlock& block : blocks) {
      const SseEvent event = parseSseBlock(block);
      // Only the first data line is parsed, and each event here has exactly one; summing the
      // member counts keeps the work from being optimized away.
      members += parseJsonStrict(event.data.front()).size();
    }
    benchmark::DoNotOptimize(members);
  }
  state.counters["per_event"] = benchmark::Counter(
      static_cast<double>(blocks.size()),
      benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

// Uses the same generated streams as the restore benchmarks, so the gap between the two results is
// the restore's own cost.
void BM_StreamParseOnly(benchmark::State& state) { parseAll(state, recordedStream()); }
BENCHMARK(BM_StreamParseOnly)->Unit(benchmark::kMicrosecond);

void BM_StreamParseOnlyResponses(benchmark::State& state) { parseAll(state, recordedResponsesStream()); }
BENCHMARK(BM_StreamParseOnlyResponses)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace velmora
