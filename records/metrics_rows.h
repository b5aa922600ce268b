#pragma once

#include <cstdint>
#include <string>

namespace velmora {

// Result rows of the statistics queries. Their member names are also the
// member names of the control API's documents.

struct MetricsTotals {
  int64_t requests = 0;
  int64_t input_tokens = 0;  // fresh input, cache reads not in it (so too in the rows below)
  int64_t output_tokens = 0;
  int64_t cache_read_tokens = 0;
  int64_t cost_micros = 0;
  int64_t cache_savings_micros = 0;
  int64_t tool_calls = 0;
  int64_t entities_detected = 0;
  int64_t unprotected_requests = 0;
  int64_t requests_with_unavailable_usage = 0;
  int64_t entities_protected = 0;
  int64_t pseudonyms_restored = 0;
  int64_t blocked_requests = 0;
  int64_t degraded_detections = 0;
  // Answered with an error status: the provider's (a 404 for a wrong path,
  // a 529 when it is overloaded) or the daemon's own when it could not reach
  // the provider. Neither refused requests nor these count as answers
  // without usage data.
  int64_t failed_requests = 0;
  // Answered with usage data, of a model the price table does not know:
  // cost_micros leaves them out.
  int64_t unpriced_requests = 0;
};

struct EntityTypeCount {
  std::string key;  // entity type
  int64_t count = 0;
};

struct BreakdownRow {
  std::string key;  // model or app
  int64_t requests = 0;
  int64_t cost_micros = 0;
  int64_t input_tokens = 0;
  int64_t output_tokens = 0;
  int64_t cache_read_tokens = 0;
};

struct SeriesBucket {
  int64_t start_ms = 0;
  std::string app;  // only when grouped by app
  int64_t requests = 0;
  int64_t entities_protected = 0;
  int64_t blocked_requests = 0;
  int64_t unprotected_requests = 0;
  int64_t input_tokens = 0;
  int64_t cache_read_tokens = 0;
  int64_t output_tokens = 0;
  int64_t cost_micros = 0;
};

// Counts the provider did not report, and a missing time to first byte, are -1.
struct TurnRow {
  int64_t started_at_ms = 0;
  std::string app;
  std::string model;
  std::string protocol;
  int64_t input_fresh = -1;
  int64_t cache_read = -1;
  int64_t output = -1;
  int64_t cost_micros = 0;
  int64_t cache_savings_micros = 0;
  int64_t duration_ms = 0;
  int64_t ttft_ms = -1;
  int64_t tool_calls = 0;
  bool cost_complete = false;
  bool unprotected = false;
  bool blocked = false;  // refused, never forwarded
  // Why it was refused or degraded (in rows from before the status was kept,
  // also why it failed); empty when none.
  std::string reason;
  int64_t status = -1;   // what the client was answered with; -1 when not recorded
  std::string error_message;  // an error answer's message; empty when none
};

}  // namespace velmora
