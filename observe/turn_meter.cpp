#include "observe/turn_meter.h"

#include <cmath>
#include <string>
#include <utility>

#include "observe/clocks.h"

namespace velmora {
namespace {

// An event that carries data; lines of another kind of text are none.
bool holdsData(const SseBlock& block) {
  for (const std::string& line : block.lines) {
    if (line.starts_with("data:")) return true;
  }
  return false;
}

}  // namespace

TurnMeter::TurnMeter(std::string app, const PriceTable* prices, std::function<int64_t()> clock,
                     int64_t maxEventBytes)
    : app_(std::move(app)),
      prices_(prices),
      clock_(std::move(clock)),
      max_event_bytes_(maxEventBytes),
      parser_(maxEventBytes) {}

void TurnMeter::onRequest(std::string_view target, std::string_view body) {
  start_ms_ = clock_();
  // The record's start is a calendar time, whatever clock times the turn.
  started_at_ms_ = wallClockMs();
  request_ = inspectRequest(target, body);
  extractor_ = UsageExtractor(request_.protocol);
}

void TurnMeter::onResponseBytes(std::string_view bytes) {
  if (bytes.empty()) return;
  streamed_ = true;
  if (first_byte_ms_ == -1) first_byte_ms_ = clock_();
  response_bytes_ += static_cast<int64_t>(bytes.size());
  for (const SseBlock& block : parser_.feed(bytes)) {
    extractor_.feedSseBlock(block);
    if (holdsData(block)) ++events_;
  }
  tellResponseId();
}

void TurnMeter::onResponseBody(std::string_view body) {
  // A whole body arrives at once, so its first byte is timed when it is
  // complete, even when it is empty.
  if (first_byte_ms_ == -1) first_byte_ms_ = clock_();
  response_bytes_ += static_cast<int64_t>(body.size());
  extractor_.feedJsonText(body);
  tellResponseId();
}

void TurnMeter::tellResponseId() {
  if (response_id_told_ || !extractor_.response_id || !responseIdSeen) return;
  response_id_told_ = true;
  responseIdSeen(*extractor_.response_id);
}

bool TurnMeter::cut() const {
  return streamed_ && !finalEventName(request_.protocol).empty() && !extractor_.final_event;
}

TurnRecord TurnMeter::finish() {
  if (!finished_) {
    // A last event without its closing blank line may still carry the usage.
    if (auto last = parser_.finish()) {
      extractor_.feedSseBlock(*last);
      if (holdsData(*last)) ++events_;
    }
    finished_ = true;
    tellResponseId();
  }

  TurnRecord record;
  record.started_at_ms = started_at_ms_;
  record.app = app_;
  record.model = extractor_.model.empty() ? request_.model : extractor_.model;
  record.protocol = request_.protocol;
  record.request_bytes = request_.request_bytes;
  record.message_count = request_.message_count;
  record.response_bytes = response_bytes_;
  record.usage = extractor_.usage;
  record.tool_call_count = static_cast<int64_t>(extractor_.tool_calls.size());
  for (const ToolCall& call : extractor_.tool_calls) record.tool_argument_bytes += call.argument_bytes;

  record.duration_ms = clock_() - start_ms_;
  record.ttft_ms = first_byte_ms_ == -1 ? -1 : first_byte_ms_ - start_ms_;

  if (parser_.dropped() > 0) {
    // The event not read may have carried the usage: counts read elsewhere
    // in the stream would price the turn short.
    record.usage = TokenUsage{};
    record.degrade_reason = "usage event larger than " + std::to_string(max_event_bytes_) + " bytes";
    return record;
  }

  const CostBreakdown cost = computeCost(*prices_, record.model, record.usage);
  // A stream that never reached its protocol's final event was cut: its
  // counts are those read so far, not the turn's.
  record.cost_complete = cost.priced && !cut();
  if (cost.priced) {
    // Whole micro-dollars, halves away from zero.
    record.cost_micros = std::llround(1e6 * cost.total);
    record.cache_savings_micros = std::llround(1e6 * cost.cache_savings);
  }
  return record;
}

}  // namespace velmora
