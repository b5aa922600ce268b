// Batch redaction as the control API's /v1/redact runs it: the pattern
// detector, the known-value sweep and the leak check over short texts, on a
// fresh map and on one that already holds thousands of values. The state
// directory lies under the working directory, on the disk a daemon's state
// would use, and the rate counts wall time, so that the store's saves and
// their syncs weigh as they do for a user.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "detect/local_pattern_detector.h"
#include "detect/tests/test_surrogate_secret.h"
#include "protect/redaction_core.h"
#include "records/tests/temp_dir.h"

namespace velmora {
namespace {

using velmora::detect_test::testSurrogateSecret;

// About 200 bytes of prose naming one address and one phone number.
std::string labelledText(int64_t n) {
  char text[256];
  std::snprintf(text, sizeof text,
                "Ticket %lld: the customer asked us to write to user%lld@mail-%lld.example.org and to call back "
                "on +49 30 %07lld before noon; the order shipped late and the refund is still open.",
                static_cast<long long>(n), static_cast<long long>(n), static_cast<long long>(n % 97),
                static_cast<long long>(1000000 + n));
  return text;
}

RedactRequest batchOf(int64_t first, int64_t count, RedactStyle style, const std::string& run) {
  RedactRequest request;
  request.style = style;
  request.runId = run;
  for (int64_t n = first; n < first + count; ++n) request.texts.push_back(labelledText(n));
  return request;
}

// 2,000 texts in batches of 100, each naming values the map has not seen,
// after `before` texts (two values each) were redacted.
void BM_RedactBatches(benchmark::State& state) {
  const int64_t before = state.range(0);
  const auto style = static_cast<RedactStyle>(state.range(1));
  const records_test::TempDir dir(std::filesystem::current_path());
  LocalPatternDetector detector(testSurrogateSecret());
  RedactionCore core(&detector, nullptr, dir.path(""));
  int64_t next = 0;
  for (; next < before; next += 500) core.redactBatch(batchOf(next, 500, style, "run"), 1);
  int64_t texts = 0;
  for (auto _ : state) {
    for (int i = 0; i < 20; ++i) {
      const RedactBatchResult result = core.redactBatch(batchOf(next, 100, style, "run"), 1);
      if (!result.error.empty() || result.items.size() != 100 || !result.items[0].error.empty()) {
        state.SkipWithError("redaction failed");
        return;
      }
      next += 100;
      texts += 100;
    }
  }
  state.counters["texts/s"] = benchmark::Counter(static_cast<double>(texts), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_RedactBatches)
    ->ArgNames({"before", "label"})
    ->Args({0, 0})
    ->Args({1000, 0})
    ->Args({2500, 0})
    ->Args({10000, 0})
    ->Args({2500, 1})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(3);

}  // namespace
}  // namespace velmora
