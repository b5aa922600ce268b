#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "observe/price_table.h"
#include "observe/request_info.h"
#include "observe/sse_codec.h"
#include "observe/turn_record.h"
#include "observe/usage_extractor.h"

namespace velmora {

// Watches one exchange, from the request being read to the end of the
// response, and turns it into one TurnRecord. Call onRequest once, then either
// onResponseBytes per read of a stream or onResponseBody once, then finish.
class TurnMeter {
 public:
  // `prices` must outlive the meter. `clock` gives milliseconds; an empty one
  // makes the first call that reads it throw std::bad_function_call. A
  // streamed event larger than `maxEventBytes` is not read: the turn's usage
  // is then unavailable, and its record says why.
  TurnMeter(std::string app, const PriceTable* prices, std::function<int64_t()> clock,
            int64_t maxEventBytes = kMaxStreamEventBytes);

  void onRequest(std::string_view target, std::string_view body);
  void onResponseBytes(std::string_view bytes);
  void onResponseBody(std::string_view body);
  // May be called again; only duration_ms changes then. A turn whose usage
  // could not be read has none, no cost, and the reason in degrade_reason.
  TurnRecord finish();

  const RequestInfo& requestInfo() const { return request_; }
  const UsageExtractor& extractor() const { return extractor_; }
  int64_t maxEventBytes() const { return max_event_bytes_; }
  // Bytes of a streamed answer came (onResponseBytes), not a whole body.
  bool streamed() const { return streamed_; }
  // Events of a streamed answer read so far that carried data.
  int64_t events() const { return events_; }
  // A stream of a known protocol that ended before its final event: its cost
  // is never complete.
  bool cut() const;

  // Called once, with the id of the first Responses object of the answer,
  // as soon as the meter has read it; may stay empty.
  std::function<void(std::string_view)> responseIdSeen;

 private:
  std::string app_;
  const PriceTable* prices_;
  std::function<int64_t()> clock_;
  RequestInfo request_;
  int64_t max_event_bytes_;
  SseParser parser_;
  UsageExtractor extractor_{Protocol::Unknown};
  int64_t start_ms_ = 0;
  int64_t started_at_ms_ = 0;  // wall clock
  int64_t first_byte_ms_ = -1;
  int64_t response_bytes_ = 0;
  bool finished_ = false;
  bool streamed_ = false;
  int64_t events_ = 0;
  bool response_id_told_ = false;

  void tellResponseId();
};

}  // namespace velmora
