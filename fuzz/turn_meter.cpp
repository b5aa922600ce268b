// The turn meter over one exchange: the client's request, then the
// provider's answer whole or as a stream in random reads. The record of a
// stream must not depend on how its bytes arrive.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz/fuzz_check.h"
#include "observe/price_table.h"
#include "observe/turn_meter.h"

namespace {

using velmora::TurnRecord;

// One price table for the whole process, built on first use and shared by every meter.
const velmora::PriceTable& prices() {
  static const velmora::PriceTable table = velmora::defaultPriceTable();
  return table;
}

// Runs one exchange through a fresh meter. An unstreamed answer goes in as one body and the cuts
// are ignored; a streamed one is fed in pieces at the ascending cuts, skipping any cut not past
// the previous one or beyond the answer, then the tail.
TurnRecord meter(const std::string& target, const std::string& request, std::string_view answer, bool streamed,
                 const std::vector<size_t>& cuts) {
  // The clock always returns 1000, so two runs cannot differ by time.
  velmora::TurnMeter meter("fuzz", &prices(), [] { return int64_t{1000}; });
  meter.onRequest(target, request);
  if (!streamed) {
    meter.onResponseBody(answer);
    return meter.finish();
  }
  size_t at = 0;
  for (size_t cut : cuts) {
    if (cut <= at || cut > answer.size()) continue;
    meter.onResponseBytes(answer.substr(at, cut - at));
    at = cut;
  }
  meter.onResponseBytes(answer.substr(at));
  return meter.finish();
}

// Compares the listed fields one by one; any field of TurnRecord not named here is not compared.
bool sameRecord(const TurnRecord& a, const TurnRecord& b) {
  return a.model == b.model && a.protocol == b.protocol && a.request_bytes == b.request_bytes &&
         a.response_bytes == b.response_bytes && a.message_count == b.message_count &&
         a.usage.input_tokens == b.usage.input_tokens && a.usage.output_tokens == b.usage.output_tokens &&
         a.usage.cache_read_tokens == b.usage.cache_read_tokens &&
         a.usage.cache_write_tokens == b.usage.cache_write_tokens &&
         a.usage.reasoning_tokens == b.usage.reasoning_tokens && a.tool_call_count == b.tool_call_count &&
         a.tool_argument_bytes == b.tool_argument_bytes && a.cost_micros == b.cost_micros &&
         a.cache_savings_micros == b.cache_savings_micros && a.cost_complete == b.cost_complete;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider input(data, size);
  const bool streamed = input.ConsumeBool();
  std::vector<size_t> cuts;
  const size_t cutCount = input.ConsumeIntegralInRange<size_t>(0, 16);
  for (size_t i = 0; i < cutCount; ++i) cuts.push_back(input.ConsumeIntegralInRange<size_t>(0, 8192));
  std::sort(cuts.begin(), cuts.end());
  const std::string target = input.ConsumeRandomLengthString(128);
  const std::string request = input.ConsumeRandomLengthString(4096);
  // The answer takes every byte left after the flag, cuts, target and request are consumed.
  const std::string answer = input.ConsumeRemainingBytesAsString();

  const TurnRecord first = meter(target, request, answer, streamed, {});
  // The reference run, with no cuts, must count exactly the answer's bytes, streamed or not.
  FUZZ_CHECK(first.response_bytes == static_cast<int64_t>(answer.size()));
  // Only a streamed answer is rerun with the cuts, since an unstreamed one never uses them.
  if (streamed) FUZZ_CHECK(sameRecord(first, meter(target, request, answer, true, cuts)));
  return 0;
}
