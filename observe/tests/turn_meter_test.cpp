/*
 * Tests TurnMeter, which follows one proxied turn. onRequest takes the request target and body,
 * onResponseBytes or onResponseBody take the reply, and finish builds a TurnRecord: protocol,
 * model, token usage, tool-call counts, timing and cost priced from a PriceTable. Durations come
 * from an injected millisecond clock, here FakeClock, so ttft and duration can be checked exactly,
 * while started_at_ms is checked against the wall clock. The tests require the record not to
 * depend on how reads are cut or on CRLF framing, and a stream missing its protocol's final event
 * to be priced but not marked complete. finish may be called again, and an empty clock function
 * throws std::bad_function_call.
 */
#include "observe/turn_meter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "observe/clocks.h"

namespace velmora {
namespace turn_meter_test {

// A clock the test moves by hand.
struct FakeClock {
  // The count sits behind a shared_ptr so the function handed to the meter and the test share one
  // value. Tests only compare differences, so the starting 1000 never shows in a record.
  std::shared_ptr<int64_t> now = std::make_shared<int64_t>(1000);
  // The lambda copies the pointer, not the count, so each call reads the time as it is after every
  // advance.
  std::function<int64_t()> fn() const {
    return [now = now] { return *now; };
  }
  // const, since it changes only the pointee, which is shared with every function fn() returned.
  void advance(int64_t ms) const { *now += ms; }
};

// One SSE event with LF line ends, closed by the blank line that ends an event.
std::string sseEvent(std::string_view name, std::string_view data) {
  return "event: " + std::string(name) + "\ndata: " + std::string(data) + "\n\n";
}

// A system member and three messages: the record's message_count is 3, so the system prompt is not
// counted as a message. Its model is the fallback when a response names none.
constexpr std::string_view kAnthropicRequest =
    R"({"model":"claude-sonnet-4-20250514","system":"be brief","max_tokens":1024,)"
    R"("messages":[{"role":"user","content":"hi"},{"role":"assistant","content":"hello"},)"
    R"({"role":"user","content":"weather in Paris?"}]})";

// Anthropic usage of 1,000 input, 10,000 cache read, 2,000 cache write and
// 500 output tokens: 0.021 dollars, which the double sum lands just below.
std::string anthropicStream() {
  std::string s;
  // message_start carries the input and both cache counts, with output_tokens 1. The later
  // message_delta replaces that 1 with 500 rather than adding to it.
  s += sseEvent("message_start",
                R"({"type":"message_start","message":{"id":"msg_1","type":"message","role":"assistant",)"
                R"("model":"claude-sonnet-4-20250514","content":[],"stop_reason":null,)"
                R"("usage":{"input_tokens":1000,"cache_read_input_tokens":10000,)"
                R"("cache_creation_input_tokens":2000,"output_tokens":1}}})");
  s += sseEvent("content_block_start",
                R"({"type":"content_block_start","index":0,"content_block":{"type":"text","text":""}})");
  // A ping between blocks carries nothing the meter counts and must not disturb the parse.
  s += sseEvent("ping", R"({"type":"ping"})");
  s += sseEvent("content_block_delta",
                R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"Let me check."}})");
  s += sseEvent("content_block_stop", R"({"type":"content_block_stop","index":0})");
  // The tool_use block starts with an empty input. Its arguments arrive as two partial_json
  // fragments, `{"cit` (5 bytes) and `y":"Par` (7 bytes), for the 12 argument bytes the tests
  // expect.
  s += sseEvent("content_block_start",
                R"({"type":"content_block_start","index":1,"content_block":{"type":"tool_use",)"
                R"("id":"toolu_1","name":"get_weather","input":{}}})");
  s += sseEvent("content_block_delta",
                R"({"type":"content_block_delta","index":1,"delta":{"type":"input_json_delta","partial_json":"{\"cit"}})");
  s += sseEvent("content_block_delta",
                R"({"type":"content_block_delta","index":1,"delta":{"type":"input_json_delta","partial_json":"y\":\"Par"}})");
  s += sseEvent("content_block_stop", R"({"type":"content_block_stop","index":1})");
  // message_delta carries the stop reason and the final output count.
  s += sseEvent("message_delta",
                R"({"type":"message_delta","delta":{"stop_reason":"tool_use"},"usage":{"output_tokens":500}})");
  // message_stop is this protocol's final event. Cutting it off leaves the turn priced but not
  // cost_complete.
  s += sseEvent("message_stop", R"({"type":"message_stop"})");
  return s;
}

TEST(TurnMeter, MetersAStreamedTurn) {
  FakeClock clock;
  const PriceTable table = defaultPriceTable();
  // The meter gets the table by pointer. It is declared first here, so it lives longer than the
  // meter.
  TurnMeter meter("claude-code", &table, clock.fn());

  // started_at_ms is a wall-clock reading taken during onRequest, so it must fall between these
  // two readings.
  const int64_t wallBefore = wallClockMs();
  // A query string on the target does not stop it from being read as AnthropicMessages.
  meter.onRequest("/v1/messages?beta=true", kAnthropicRequest);
  const int64_t wallAfter = wallClockMs();
  EXPECT_EQ(meter.requestInfo().protocol, Protocol::AnthropicMessages);

  const std::string stream = anthropicStream();
  // 120 ms pass before the first bytes, giving ttft 120. The later 30 and 50 ms bring the duration
  // to 200.
  clock.advance(120);
  // The cut at byte 100 falls inside the first event, so the meter must hold a partial event
  // across reads.
  meter.onResponseBytes(std::string_view(stream).substr(0, 100));
  clock.advance(30);
  meter.onResponseBytes(std::string_view(stream).substr(100));
  clock.advance(50);
  const TurnRecord r = meter.finish();

  EXPECT_GE(r.started_at_ms, wallBefore);
  EXPECT_LE(r.started_at_ms, wallAfter);
  EXPECT_EQ(r.app, "claude-code");
  EXPECT_EQ(r.model, "claude-sonnet-4-20250514");
  EXPECT_EQ(r.protocol, Protocol::AnthropicMessages);
  EXPECT_EQ(r.request_bytes, static_cast<int64_t>(kAnthropicRequest.size()));
  EXPECT_EQ(r.response_bytes, static_cast<int64_t>(stream.size()));
  EXPECT_EQ(r.message_count, 3);
  EXPECT_EQ(r.usage.input_tokens, 1000);
  EXPECT_EQ(r.usage.output_tokens, 500);
  EXPECT_EQ(r.usage.cache_read_tokens, 10000);
  EXPECT_EQ(r.usage.cache_write_tokens, 2000);
  EXPECT_FALSE(r.usage.reasoning_tokens.has_value());
  // false means input_tokens excludes the cache reads, which this protocol reports in their own
  // members.
  EXPECT_FALSE(r.usage.input_includes_cached);
  EXPECT_EQ(r.tool_call_count, 1);
  // 5 + 7 bytes from the two partial_json fragments.
  EXPECT_EQ(r.tool_argument_bytes, 12);
  EXPECT_EQ(r.ttft_ms, 120);
  EXPECT_EQ(r.duration_ms, 200);
  EXPECT_TRUE(r.cost_complete);
  // The existing cost note puts the double sum just below 0.021 dollars, yet the record holds
  // exactly 21000 micro-dollars, so the conversion must round rather than truncate.
  EXPECT_EQ(r.cost_micros, 21000);
  EXPECT_EQ(r.cache_savings_micros, 27000);

  // Nothing on this path protects or restores entities, so these fields keep their defaults.
  EXPECT_EQ(r.entities_protected, 0);
  EXPECT_EQ(r.pseudonyms_restored, 0);
  EXPECT_FALSE(r.blocked);
  EXPECT_FALSE(r.detector_degraded);
  EXPECT_FALSE(r.unprotected);
  EXPECT_FALSE(r.degrade_reason.has_value());

  // extractor() exposes what the meter's UsageExtractor gathered, including names and the stop
  // reason, which the record does not carry.
  ASSERT_EQ(meter.extractor().tool_calls.size(), 1u);
  EXPECT_EQ(meter.extractor().tool_calls[0].name, "get_weather");
  EXPECT_EQ(meter.extractor().stop_reason, "tool_use");
}

TEST(TurnMeter, RecordDoesNotDependOnHowReadsAreCut) {
  const PriceTable table = defaultPriceTable();
  // CRLF framing as some servers send it, and no blank line after the last event.
  std::string stream = anthropicStream();
  std::string crlf;
  // Every LF becomes CRLF.
  for (char c : stream) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
  // Drops the final "\r\n\r\n", so the message_stop data line ends with no line terminator at all.
  // finish must still read it as an event.
  crlf.resize(crlf.size() - 4);

  for (const std::string* body : {&stream, &crlf}) {
    // Reads of 1 byte split each CR from its LF. 16384 takes the whole stream in a single read.
    for (size_t readSize : {size_t{1}, size_t{7}, size_t{64}, size_t{16384}}) {
      SCOPED_TRACE(readSize);
      FakeClock clock;
      TurnMeter meter("app", &table, clock.fn());
      meter.onRequest("/v1/messages", kAnthropicRequest);
      // substr clamps at the end of the body, so the last read may be shorter than readSize.
      for (size_t at = 0; at < body->size(); at += readSize) {
        meter.onResponseBytes(std::string_view(*body).substr(at, readSize));
      }
      const TurnRecord r = meter.finish();
      EXPECT_EQ(r.response_bytes, static_cast<int64_t>(body->size()));
      EXPECT_EQ(r.usage.output_tokens, 500);
      EXPECT_EQ(r.usage.cache_write_tokens, 2000);
      EXPECT_EQ(r.tool_call_count, 1);
      EXPECT_EQ(r.tool_argument_bytes, 12);
      EXPECT_EQ(r.cost_micros, 21000);
    }
  }
}

TEST(TurnMeter, LastEventWithoutBlankLineStillCounts) {
  FakeClock clock;
  const PriceTable table = defaultPriceTable();
  TurnMeter meter("app", &table, clock.fn());
  meter.onRequest("/v1/messages", kAnthropicRequest);
  meter.onResponseBytes(sseEvent("message_start",
                                 R"({"type":"message_start","message":{"model":"claude-haiku-4-5",)"
                                 R"("usage":{"input_tokens":10,"output_tokens":1}}})"));
  // A data line with no event line and no terminator. finish must flush it for the output count of
  // 40 to be seen.
  meter.onResponseBytes(
      R"(data: {"type":"message_delta","delta":{"stop_reason":"end_turn"},"usage":{"output_tokens":40}})");
  const TurnRecord first = meter.finish();
  EXPECT_EQ(first.model, "claude-haiku-4-5");
  EXPECT_EQ(first.usage.output_tokens, 40);
  // 10 x 1 + 40 x 5 dollars per million.
  EXPECT_EQ(first.cost_micros, 210);

  // finish again after 25 ms: only duration_ms moves. Every other field is rebuilt from the same
  // state with the same result.
  clock.advance(25);
  const TurnRecord second = meter.finish();
  EXPECT_EQ(second.duration_ms, first.duration_ms + 25);
  EXPECT_EQ(second.ttft_ms, first.ttft_ms);
  EXPECT_EQ(second.response_bytes, first.response_bytes);
  EXPECT_EQ(second.usage.input_tokens, first.usage.input_tokens);
  EXPECT_EQ(second.usage.output_tokens, first.usage.output_tokens);
  EXPECT_EQ(second.tool_call_count, first.tool_call_count);
  EXPECT_EQ(second.cost_micros, first.cost_micros);
  EXPECT_EQ(second.cost_complete, first.cost_complete);
  EXPECT_EQ(second.started_at_ms, first.started_at_ms);
}

TEST(TurnMeter, FirstByteIsTheFirstNonEmptyRead) {
  FakeClock clock;
  const PriceTable table = defaultPriceTable();
  TurnMeter meter("app", &table, clock.fn());
  meter.onRequest("/v1/messages", kAnthropicRequest);
  clock.advance(40);
  // An empty read is not a first byte, so these 40 ms do not end ttft.
  meter.onResponseBytes("");
  clock.advance(60);
  // An SSE comment is still response bytes, so this read fixes ttft at 40 + 60 = 100.
  meter.onResponseBytes(": keep-alive\n\n");
  clock.advance(10);
  meter.onResponseBytes("data: {}\n\n");
  const TurnRecord r = meter.finish();
  EXPECT_EQ(r.ttft_ms, 100);
  EXPECT_EQ(r.duration_ms, 110);
  // 14 bytes of keep-alive comment plus 10 bytes of data event.
  EXPECT_EQ(r.response_bytes, 24);
}

TEST(TurnMeter, WholeBodyIsTimedWhenComplete) {
  const PriceTable table = defaultPriceTable();
  // One input token at 2.5 dollars per million is exactly 2.5 micro-dollars.
  const std::string chatBody =
      R"({"id":"c1","object":"chat.completion","model":"gpt-4o-2024-08-06",)"
      R"("choices":[{"index":0,"message":{"role":"assistant","content":"ok"},"finish_reason":"stop"}],)"
      R"("usage":{"prompt_tokens":1,"completion_tokens":0,"total_tokens":1}})";
  struct Case {
    const char* name;
    std::string body;
    bool complete;
    int64_t costMicros;
  };
  // Only a body that parses as exactly one JSON value is priced completely. Empty input, non-JSON
  // text and JSON with trailing bytes leave cost 0, cost_complete false and the model from the
  // request.
  const Case cases[] = {
      {"json", chatBody, true, 3},
      {"empty", "", false, 0},
      {"not json", "<html>bad gateway</html>", false, 0},
      {"trailing bytes", chatBody + "x", false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeClock clock;
    TurnMeter meter("cursor", &table, clock.fn());
    // The request names gpt-4o. A parsed body's own model, gpt-4o-2024-08-06, replaces it.
    meter.onRequest("/v1/chat/completions", R"({"model":"gpt-4o","messages":[]})");
    clock.advance(700);
    // A whole body is one read, so both ttft and the end of the response are timed at this call.
    meter.onResponseBody(c.body);
    clock.advance(5);
    const TurnRecord r = meter.finish();
    EXPECT_EQ(r.protocol, Protocol::OpenAiChat);
    EXPECT_EQ(r.ttft_ms, 700);
    EXPECT_EQ(r.duration_ms, 705);
    EXPECT_EQ(r.response_bytes, static_cast<int64_t>(c.body.size()));
    EXPECT_EQ(r.cost_complete, c.complete);
    // For the json case, 2.5 micro-dollars becomes 3, so a half is rounded up.
    EXPECT_EQ(r.cost_micros, c.costMicros);
    EXPECT_EQ(r.model, c.complete ? "gpt-4o-2024-08-06" : "gpt-4o");
  }
}

TEST(TurnMeter, RefusedRequestHasNoResponse) {
  FakeClock clock;
  const PriceTable table = defaultPriceTable();
  TurnMeter meter("app", &table, clock.fn());
  meter.onRequest("/v1/messages", kAnthropicRequest);
  clock.advance(15);
  // finish with no response at all, as when the request is refused before it is sent.
  const TurnRecord r = meter.finish();
  // -1 marks that no response byte ever arrived.
  EXPECT_EQ(r.ttft_ms, -1);
  EXPECT_EQ(r.duration_ms, 15);
  EXPECT_EQ(r.response_bytes, 0);
  // The model still comes from the request body even with no response.
  EXPECT_EQ(r.model, "claude-sonnet-4-20250514");
  EXPECT_FALSE(r.usage.hasAny());
  EXPECT_FALSE(r.cost_complete);
  EXPECT_EQ(r.cost_micros, 0);
  EXPECT_EQ(r.cache_savings_micros, 0);
}

TEST(TurnMeter, ModelFallsBackToTheRequest) {
  const PriceTable table = defaultPriceTable();
  // No message_start, so the response gives neither a model nor input counts. Only the output
  // count of 1000 arrives.
  const std::string usageOnly =
      sseEvent("message_delta", R"({"type":"message_delta","usage":{"output_tokens":1000}})") +
      sseEvent("message_stop", R"({"type":"message_stop"})");
  struct Case {
    const char* requestBody;
    const char* model;
    bool complete;
    int64_t costMicros;
  };
  // Pricing needs a model the table knows. An empty model or an unknown name such as mystery-1
  // leaves cost 0 and incomplete. For the known model, 1000 output tokens at 75000 micro-dollars
  // comes to 75 dollars per million.
  const Case cases[] = {
      // Only an output count: complete, with the input priced at 0.
      {R"({"model":"claude-opus-4-1","messages":[]})", "claude-opus-4-1", true, 75000},
      {R"({"messages":[]})", "", false, 0},
      {R"({"model":"mystery-1","messages":[]})", "mystery-1", false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.requestBody);
    FakeClock clock;
    TurnMeter meter("app", &table, clock.fn());
    meter.onRequest("/v1/messages", c.requestBody);
    meter.onResponseBytes(usageOnly);
    const TurnRecord r = meter.finish();
    EXPECT_EQ(r.model, c.model);
    EXPECT_EQ(r.usage.output_tokens, 1000);
    EXPECT_EQ(r.cost_complete, c.complete);
    EXPECT_EQ(r.cost_micros, c.costMicros);
    EXPECT_EQ(r.cache_savings_micros, 0);
  }
}

// A stream that ends before its protocol's final event was cut (by the
// client, the provider or the network): it is priced on the counts read so
// far, which are never the turn's whole cost.
TEST(TurnMeter, AStreamWithoutItsFinalEventIsNeverCompletelyPriced) {
  const PriceTable table = defaultPriceTable();
  const std::string whole = anthropicStream();
  // Cut just before message_stop, after all usage has arrived.
  const std::string withoutStop = whole.substr(0, whole.find("event: message_stop"));
  // Cut before message_delta, so the message_stop after it is lost too, along with the final
  // output count.
  const std::string withoutDelta = whole.substr(0, whole.find("event: message_delta"));
  // A Chat chunk with usage but no [DONE] after it.
  const std::string chatUsage =
      R"(data: {"model":"gpt-4o","choices":[],"usage":{"prompt_tokens":10,"completion_tokens":5}})" "\n\n";
  // The Responses stream ends on response.completed and needs no separate [DONE].
  const std::string responsesDone =
      R"(data: {"type":"response.completed","response":{"model":"gpt-4.1","usage":{"input_tokens":10,"output_tokens":5}}})"
      "\n\n";
  struct Case {
    const char* name;
    const char* target;
    std::string stream;
    bool complete;
  };
  const Case cases[] = {
      {"anthropic whole", "/v1/messages", whole, true},
      {"anthropic without message_stop", "/v1/messages", withoutStop, false},
      {"anthropic without message_delta", "/v1/messages", withoutDelta, false},
      {"chat whole", "/v1/chat/completions", chatUsage + "data: [DONE]\n\n", true},
      {"chat without [DONE]", "/v1/chat/completions", chatUsage, false},
      {"responses whole", "/v1/responses", responsesDone, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeClock clock;
    TurnMeter meter("app", &table, clock.fn());
    // Every case sends the same request body, so only the target picks the protocol.
    meter.onRequest(c.target, R"({"model":"gpt-4o","messages":[]})");
    meter.onResponseBytes(c.stream);
    const TurnRecord r = meter.finish();
    EXPECT_TRUE(r.usage.hasAny());
    // Even a cut stream gets a cost above zero from the counts read so far.
    EXPECT_GT(r.cost_micros, 0);
    EXPECT_EQ(r.cost_complete, c.complete);
    // cut() is true exactly when the record is not cost_complete in these cases.
    EXPECT_EQ(meter.cut(), !c.complete);
  }
}

TEST(TurnMeter, UnknownProtocolExtractsNothing) {
  FakeClock clock;
  const PriceTable table = defaultPriceTable();
  TurnMeter meter("app", &table, clock.fn());
  // An embeddings target maps to no known protocol. Its request model is still read, but the
  // response is not.
  meter.onRequest("/v1/embeddings", R"({"model":"gpt-4o","text":"x"})");
  // A full Messages stream with usage and a tool call, none of which may be read under
  // Protocol::Unknown.
  meter.onResponseBytes(anthropicStream());
  const TurnRecord r = meter.finish();
  EXPECT_EQ(r.protocol, Protocol::Unknown);
  EXPECT_EQ(r.model, "gpt-4o");
  EXPECT_FALSE(r.usage.hasAny());
  EXPECT_EQ(r.tool_call_count, 0);
  EXPECT_FALSE(r.cost_complete);
}

TEST(TurnMeter, EmptyClockThrows) {
  const PriceTable table = defaultPriceTable();
  // A default-constructed std::function holds no target.
  TurnMeter meter("app", &table, std::function<int64_t()>());
  // onRequest, onResponseBody and finish each read the clock, so each one throws.
  EXPECT_THROW(meter.onRequest("/v1/messages", "{}"), std::bad_function_call);
  EXPECT_THROW(meter.onResponseBody("{}"), std::bad_function_call);
  EXPECT_THROW(meter.finish(), std::bad_function_call);
}

TEST(Clocks, ReadTheSystemClocks) {
  // steadyClockMs returns a callable. A copy of it reads the same clock, so readings taken in
  // order never go back.
  const auto steady = steadyClockMs();
  const auto copy = steady;
  const int64_t a = steady();
  const int64_t b = copy();
  EXPECT_LE(a, b);
  const int64_t steadyNow = std::chrono::duration_cast<std::chrono::milliseconds>(
                                std::chrono::steady_clock::now().time_since_epoch())
                                .count();
  // Its values share std::chrono::steady_clock's epoch in whole milliseconds, so they compare
  // directly with this reading.
  EXPECT_LE(b, steadyNow);

  const int64_t before = std::chrono::duration_cast<std::chrono::milliseconds>(
                             std::chrono::system_clock::now().time_since_epoch())
                             .count();
  const int64_t wall = wallClockMs();
  const int64_t after = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
  // wallClockMs must read the system clock, so it falls between two system_clock readings taken
  // around it.
  EXPECT_LE(before, wall);
  EXPECT_LE(wall, after);
}

}  // namespace
}  // namespace velmora
