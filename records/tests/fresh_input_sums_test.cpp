/*
 * Inserts one turn per case into a new MetricsDb. It then checks that the totals, the per-model
 * breakdown and the time series all report fresh input. For turns whose input includes cached
 * tokens, the cache reads are subtracted and the result clamped at zero. Cache reads themselves
 * are summed unchanged.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "records/metrics_db.h"
#include "records/tests/temp_dir.h"

namespace velmora {
namespace fresh_input_sums_test {

using records_test::TempDir;

// The sums' input counts are fresh input, whichever way the provider counted,
// so fresh input plus cache reads is the total input without counting an
// OpenAI cache read twice.
TEST(FreshInputSums, TotalsBreakdownsAndSeriesLeaveCacheReadsOut) {
  struct Case {
    const char* model;
    Protocol protocol;
    std::optional<int64_t> input;
    std::optional<int64_t> cacheRead;
    bool includesCached;
  };
  const Case cases[] = {
      {"openai", Protocol::OpenAiChat, 1000, 800, true},         // fresh 200
      {"openai-over", Protocol::OpenAiResponses, 100, 150, true}, // fresh 0, never negative
      {"openai-nocache", Protocol::OpenAiChat, 70, std::nullopt, true},  // fresh 70
      {"anthropic", Protocol::AnthropicMessages, 300, 500, false},      // fresh 300
      {"no-usage", Protocol::AnthropicMessages, std::nullopt, 9, false},  // adds nothing
  };
  TempDir dir;
  MetricsDb db(dir.path("metrics.sqlite"));
  for (const Case& c : cases) {
    TurnRecord t;
    t.started_at_ms = 1000;
    t.app = "app";
    t.model = c.model;
    t.protocol = c.protocol;
    t.usage.input_tokens = c.input;
    t.usage.cache_read_tokens = c.cacheRead;
    t.usage.input_includes_cached = c.includesCached;
    db.insertTurn(t);
  }

  const MetricsTotals totals = db.totalsSince(0);
  EXPECT_EQ(totals.input_tokens, 200 + 0 + 70 + 300);
  // Cache reads are summed as reported, including the 9 from the turn that has no input count.
  EXPECT_EQ(totals.cache_read_tokens, 800 + 150 + 500 + 9);

  // Fresh input for each case in order: 1000 - 800 = 200; 100 - 150 clamped to 0; 70 with no cache
  // figure to subtract; 300 taken as given; and 0 where the input count is missing.
  const int64_t expected[] = {200, 0, 70, 300, 0};
  const auto models = db.breakdownByModel(0);
  ASSERT_EQ(models.size(), std::size(cases));
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].model);
    bool found = false;
    for (const BreakdownRow& row : models) {
      if (row.key != cases[i].model) continue;
      found = true;
      EXPECT_EQ(row.input_tokens, expected[i]);
    }
    EXPECT_TRUE(found);
  }

  // Every turn starts at 1000 ms, so one 60 000 ms bucket from 0 holds them all and must agree
  // with the totals.
  const auto series = db.timeSeries(0, 60'000, false);
  ASSERT_EQ(series.size(), 1u);
  EXPECT_EQ(series[0].input_tokens, totals.input_tokens);
  EXPECT_EQ(series[0].cache_read_tokens, totals.cache_read_tokens);
}

}  // namespace
}  // namespace velmora
