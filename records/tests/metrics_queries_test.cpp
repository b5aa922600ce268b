/*
 * Checks MetricsDb's read queries against small hand-built rows whose results are worked out by
 * hand. Each test inserts turns and entity records through one MetricsDb on a temporary SQLite
 * file, then compares totals, entity counts, per-model and per-app breakdowns, time series and
 * recent-turn listings with fixed numbers. A window is given as a start time and includes rows at
 * exactly that time. Some tests open the same file with a second MetricsDb to read from fresh
 * in-memory state. Others change the schema from a separate SqlProbe connection to see how reads
 * behave when tables are gone.
 */
#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "records/metrics_db.h"
#include "records/tests/sql_probe.h"
#include "records/tests/temp_dir.h"

namespace velmora {
namespace metrics_queries_test {

using records_test::SqlProbe;
using records_test::TempDir;

class MetricsQueries : public ::testing::Test {
 protected:
  // Builds a turn with only time, app and model set and the protocol fixed, so every count, cost
  // and flag keeps TurnRecord's default unless a test sets it; tests also use the app name as a
  // label to find rows again.
  TurnRecord turn(int64_t startedAt, std::string app, std::string model) {
    TurnRecord t;
    t.started_at_ms = startedAt;
    t.app = std::move(app);
    t.model = std::move(model);
    t.protocol = Protocol::AnthropicMessages;
    return t;
  }

  // Declaration order matters: path is taken from dir and db opens path, so the three are built in
  // this order and db is destroyed before dir.
  TempDir dir;
  std::string path = dir.path("metrics.sqlite");
  MetricsDb db{path};
};

TEST_F(MetricsQueries, EmptyOrFutureWindowsGiveZerosAndEmptyLists) {
  // These rows go into metrics.sqlite so that the second pass below has data lying wholly before
  // its window.
  db.insertTurn(turn(1000, "a", "m"));
  db.insertEntity({1000, "a", "EMAIL", "", "", "", 2});
  for (const bool empty : {true, false}) {
    SCOPED_TRACE(empty ? "empty database" : "time after every row");
    // The first pass opens a file nothing was written to; the second reopens the fixture's file
    // and asks from 5000, after the only rows at 1000.
    MetricsDb fresh(dir.path(empty ? "empty.sqlite" : "metrics.sqlite"));
    const int64_t since = empty ? 0 : 5000;
    const MetricsTotals t = fresh.totalsSince(since);
    EXPECT_EQ(t.requests, 0);
    EXPECT_EQ(t.input_tokens, 0);
    EXPECT_EQ(t.entities_detected, 0);
    EXPECT_EQ(t.requests_with_unavailable_usage, 0);
    EXPECT_TRUE(fresh.entityCountsSince(since).empty());
    EXPECT_TRUE(fresh.breakdownByModel(since).empty());
    EXPECT_TRUE(fresh.breakdownByApp(since).empty());
    EXPECT_TRUE(fresh.timeSeries(since, 1000, false).empty());
    EXPECT_TRUE(fresh.recentTurns(10, since).empty());
  }
}

TEST_F(MetricsQueries, TotalsSumKnownCountsOnly) {
  TurnRecord both = turn(100, "a", "m");  // before the window
  both.usage.input_tokens = 1'000'000;
  db.insertTurn(both);

  // The one request with unavailable usage, since neither token count is set; its cost of 7 still
  // adds to the cost total, 7 + 10 = 17.
  TurnRecord noUsage = turn(2000, "a", "m");  // input and output both absent
  noUsage.cost_micros = 7;
  noUsage.unprotected = true;
  db.insertTurn(noUsage);

  // An input count alone keeps this row out of the unavailable-usage total, and it supplies every
  // other non-zero per-turn sum checked below.
  TurnRecord onlyInput = turn(2000, "b", "m");
  onlyInput.usage.input_tokens = 40;
  onlyInput.usage.cache_read_tokens = 5;
  onlyInput.cost_micros = 10;
  onlyInput.cache_savings_micros = 3;
  onlyInput.tool_call_count = 2;
  onlyInput.entities_protected = 4;
  onlyInput.pseudonyms_restored = 6;
  onlyInput.blocked = true;
  onlyInput.detector_degraded = true;
  db.insertTurn(onlyInput);

  // Only an output count, which likewise keeps it out of the unavailable-usage total and gives
  // output_tokens 9.
  TurnRecord onlyOutput = turn(3000, "b", "m");
  onlyOutput.usage.output_tokens = 9;
  db.insertTurn(onlyOutput);

  // The 100 at 1999 lies one millisecond before the window, so entities_detected is 2 + 3 = 5.
  db.insertEntity({1999, "a", "EMAIL", "", "", "", 100});
  db.insertEntity({2000, "a", "EMAIL", "", "", "", 2});
  db.insertEntity({2500, "a", "IBAN", "", "", "", 3});

  // The window includes its start: the turns at 2000 and 3000 count, the one at 100 does not.
  const MetricsTotals t = db.totalsSince(2000);
  EXPECT_EQ(t.requests, 3);
  EXPECT_EQ(t.input_tokens, 40);
  EXPECT_EQ(t.output_tokens, 9);
  EXPECT_EQ(t.cache_read_tokens, 5);
  EXPECT_EQ(t.cost_micros, 17);
  EXPECT_EQ(t.cache_savings_micros, 3);
  EXPECT_EQ(t.tool_calls, 2);
  EXPECT_EQ(t.entities_detected, 5);
  EXPECT_EQ(t.unprotected_requests, 1);
  EXPECT_EQ(t.requests_with_unavailable_usage, 1);
  EXPECT_EQ(t.entities_protected, 4);
  EXPECT_EQ(t.pseudonyms_restored, 6);
  EXPECT_EQ(t.blocked_requests, 1);
  EXPECT_EQ(t.degraded_detections, 1);
}

// An exchange answered with an error status, the provider's or the
// daemon's own, or whose answer did not end whole (a 200 with an error
// message), counts as failed and not as an answer without token counts; a
// refused one counts as neither. Every row here lacks token counts.
TEST_F(MetricsQueries, FailedExchangesAreCountedApartFromAnswersWithoutCounts) {
  // One exchange per entry; failed is both the expected verdict and whether an error message is
  // stored for the row.
  struct Row {
    const char* what;
    bool blocked;
    int32_t status;
    int64_t ttft_ms;
    std::optional<std::string> reason;
    bool failed;
  };
  // Expected tally: five failed rows, and of the other five the refused one is blocked, so four
  // count as answers without token counts. Status 400 does not make the blocked row failed, and
  // status 0 with a reason is not failed either.
  const Row rows[] = {
      {"could not reach the provider", false, 502, -1, std::nullopt, true},
      {"timed out", false, 504, -1, std::nullopt, true},
      {"the provider's 404", false, 404, 30, std::nullopt, true},
      {"overloaded, passed through", false, 529, 30, "no adapter for this protocol yet", true},
      {"a stream that did not end whole", false, 200, 30, std::nullopt, true},
      {"answered without counts", false, 200, 30, std::nullopt, false},
      {"answered, passed through", false, 200, 30, "no adapter for this protocol yet", false},
      {"refused", true, 400, -1, "detection unavailable", false},
      {"client left before an answer", false, 0, -1, std::nullopt, false},
      {"a reason but no error status", false, 0, -1, "answer cut at an event too large to restore", false},
  };
  // Running expectations, advanced per row so that each insert is checked against the totals read
  // right after it.
  int64_t failed = 0;
  int64_t withoutCounts = 0;
  for (const Row& row : rows) {
    TurnRecord t = turn(1000, row.what, "m");
    t.blocked = row.blocked;
    t.status = row.status;
    t.ttft_ms = row.ttft_ms;
    t.degrade_reason = row.reason;
    if (row.failed) t.error_message = "what went wrong";
    db.insertTurn(t);
    failed += row.failed ? 1 : 0;
    // Failed and blocked rows stay out of the without-counts tally; every row here lacks both
    // token counts, so each other row adds one.
    withoutCounts += row.failed || row.blocked ? 0 : 1;
    // Through the rollup's write path as well as its first build.
    const MetricsTotals totals = db.totalsSince(0);
    EXPECT_EQ(totals.failed_requests, failed) << row.what;
    EXPECT_EQ(totals.requests_with_unavailable_usage, withoutCounts) << row.what;
  }
  const MetricsTotals t = db.totalsSince(0);
  EXPECT_EQ(t.failed_requests, 5);
  EXPECT_EQ(t.requests_with_unavailable_usage, 4);
  EXPECT_EQ(t.blocked_requests, 1);
  // A second MetricsDb on the same file shares none of the first one's in-memory state, so these
  // totals come from a fresh build over the stored rows.
  const MetricsTotals fresh = MetricsDb(path).totalsSince(0);
  EXPECT_EQ(fresh.failed_requests, 5) << "a fresh rollup";
  EXPECT_EQ(fresh.requests_with_unavailable_usage, 4) << "a fresh rollup";

  // Every row starts at 1000, so newest first falls back to insertion order: the last row inserted
  // comes first and the first one, status 502, comes last.
  const std::vector<TurnRow> recent = db.recentTurns(20, 0);
  ASSERT_EQ(recent.size(), std::size(rows));
  EXPECT_EQ(recent.back().status, 502);
  EXPECT_EQ(recent.back().error_message, "what went wrong");
  EXPECT_EQ(recent.front().status, 0);
  // A row stored without an error message reads back as an empty string.
  EXPECT_EQ(recent.front().error_message, "");
}

TEST_F(MetricsQueries, EntityCountsLargestFirstThenByType) {
  db.insertEntity({10, "a", "PHONE", "", "", "", 5});
  db.insertEntity({10, "a", "EMAIL", "", "", "", 2});
  db.insertEntity({10, "b", "EMAIL", "", "", "", 3});
  db.insertEntity({10, "a", "IBAN", "", "", "", 7});
  db.insertEntity({5, "a", "SSN", "", "", "", 50});  // before the window

  // Entities are summed per type across apps, so EMAIL is 2 + 3 = 5 and ties with PHONE's 5; the
  // tie goes by type name, putting EMAIL first. SSN at time 5 lies before the window.
  const auto counts = db.entityCountsSince(10);
  ASSERT_EQ(counts.size(), 3u);
  EXPECT_EQ(counts[0].key, "IBAN");
  EXPECT_EQ(counts[0].count, 7);
  EXPECT_EQ(counts[1].key, "EMAIL");
  EXPECT_EQ(counts[1].count, 5);
  EXPECT_EQ(counts[2].key, "PHONE");
  EXPECT_EQ(counts[2].count, 5);
}

TEST_F(MetricsQueries, BreakdownsCountPerModelAndApp) {
  // Three identical opus turns give 3 requests, cost 30 and token sums of 3, 6 and 9; the haiku
  // turns set no counts, and their token sums read as 0.
  for (int i = 0; i < 3; ++i) {
    TurnRecord t = turn(100, "cli", "opus");
    t.cost_micros = 10;
    t.usage.input_tokens = 1;
    t.usage.output_tokens = 2;
    t.usage.cache_read_tokens = 3;
    db.insertTurn(t);
  }
  db.insertTurn(turn(100, "ide", "haiku"));
  db.insertTurn(turn(50, "ide", "haiku"));  // before the window

  // From 100 the haiku turn at 50 is excluded, leaving one; breakdownByApp below starts at 0 and
  // counts it, giving ide 2. Rows come by request count, highest first.
  const auto models = db.breakdownByModel(100);
  ASSERT_EQ(models.size(), 2u);
  EXPECT_EQ(models[0].key, "opus");
  EXPECT_EQ(models[0].requests, 3);
  EXPECT_EQ(models[0].cost_micros, 30);
  EXPECT_EQ(models[0].input_tokens, 3);
  EXPECT_EQ(models[0].output_tokens, 6);
  EXPECT_EQ(models[0].cache_read_tokens, 9);
  EXPECT_EQ(models[1].key, "haiku");
  EXPECT_EQ(models[1].requests, 1);
  EXPECT_EQ(models[1].input_tokens, 0);

  const auto apps = db.breakdownByApp(0);
  ASSERT_EQ(apps.size(), 2u);
  EXPECT_EQ(apps[0].key, "cli");
  EXPECT_EQ(apps[0].requests, 3);
  EXPECT_EQ(apps[1].key, "ide");
  EXPECT_EQ(apps[1].requests, 2);
}

TEST_F(MetricsQueries, SeriesBucketsByWidthAndApp) {
  // With width 60'000, 59'999 falls in bucket 0, while 60'000 and 61'000 both fall in bucket
  // 60'000.
  TurnRecord early = turn(59'999, "a", "m");
  early.usage.input_tokens = 5;
  early.entities_protected = 2;
  early.blocked = true;
  db.insertTurn(early);
  TurnRecord late = turn(60'000, "a", "m");
  late.unprotected = true;
  late.cost_micros = 8;
  db.insertTurn(late);
  db.insertTurn(turn(61'000, "b", "m"));

  // Without grouping by app, each bucket reports an empty app and merges the rows of a and b.
  const auto plain = db.timeSeries(0, 60'000, false);
  ASSERT_EQ(plain.size(), 2u);
  EXPECT_EQ(plain[0].start_ms, 0);
  EXPECT_EQ(plain[0].app, "");
  EXPECT_EQ(plain[0].requests, 1);
  EXPECT_EQ(plain[0].input_tokens, 5);
  EXPECT_EQ(plain[0].entities_protected, 2);
  EXPECT_EQ(plain[0].blocked_requests, 1);
  EXPECT_EQ(plain[1].start_ms, 60'000);
  EXPECT_EQ(plain[1].requests, 2);
  EXPECT_EQ(plain[1].unprotected_requests, 1);
  EXPECT_EQ(plain[1].cost_micros, 8);

  // The first bucket starts before the window but counts only what is in it.
  const auto grouped = db.timeSeries(60'500, 60'000, true);
  // From 60'500 only the turn at 61'000 qualifies, so apps a and its bucket-0 row drop out
  // entirely.
  ASSERT_EQ(grouped.size(), 1u);
  EXPECT_EQ(grouped[0].start_ms, 60'000);
  EXPECT_EQ(grouped[0].app, "b");
  EXPECT_EQ(grouped[0].requests, 1);

  // Grouped by app, bucket 60'000 splits into one row for a and one for b; only their difference
  // is checked, not their order.
  const auto byApp = db.timeSeries(0, 60'000, true);
  ASSERT_EQ(byApp.size(), 3u);
  EXPECT_EQ(byApp[1].start_ms, 60'000);
  EXPECT_EQ(byApp[2].start_ms, 60'000);
  EXPECT_NE(byApp[1].app, byApp[2].app);

  // A width of zero or below yields no buckets.
  EXPECT_TRUE(db.timeSeries(0, 0, false).empty());
  EXPECT_TRUE(db.timeSeries(0, -1000, true).empty());
}

TEST_F(MetricsQueries, RecentTurnInputFreshRules) {
  struct Case {
    const char* name;
    std::optional<int64_t> input;
    std::optional<int64_t> cacheRead;
    bool includesCached;
    int64_t inputFresh;
    int64_t cacheReadShown;
  };
  // With input_includes_cached set, input_fresh is input minus cache reads, floored at 0;
  // otherwise input is shown as is. A missing cache count subtracts nothing and shows as -1, and a
  // missing input shows as -1. Example: 1000 with 1200 cached gives 0, not -200.
  const Case cases[] = {
      {"cached part removed", 1000, 800, true, 200, 800},
      {"more cached than input", 1000, 1200, true, 0, 1200},
      {"cache reads unknown", 1000, std::nullopt, true, 1000, -1},
      {"input excludes cache", 1000, 800, false, 1000, 800},
      {"input unknown", std::nullopt, 800, true, -1, 800},
  };
  // Each case starts one millisecond after the one before, so recentTurns returns them in reverse
  // case order.
  int64_t start = 0;
  for (const Case& c : cases) {
    TurnRecord t = turn(++start, c.name, "m");
    t.usage.input_tokens = c.input;
    t.usage.cache_read_tokens = c.cacheRead;
    t.usage.input_includes_cached = c.includesCached;
    db.insertTurn(t);
  }
  const auto rows = db.recentTurns(100, 0);
  ASSERT_EQ(rows.size(), std::size(cases));
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    const TurnRow& row = rows[std::size(cases) - 1 - i];  // newest first
    SCOPED_TRACE(c.name);
    ASSERT_EQ(row.app, c.name);
    EXPECT_EQ(row.input_fresh, c.inputFresh);
    EXPECT_EQ(row.cache_read, c.cacheReadShown);
  }
}

TEST_F(MetricsQueries, RecentTurnRowFields) {
  // Every shown field gets a distinct value, so two columns read back in each other's place would
  // be caught.
  TurnRecord full = turn(500, "cli", "opus");
  full.protocol = Protocol::OpenAiChat;
  full.usage.output_tokens = 12;
  full.cost_micros = 3;
  full.cache_savings_micros = 4;
  full.duration_ms = 5;
  full.ttft_ms = 6;
  full.tool_call_count = 7;
  full.cost_complete = true;
  full.unprotected = true;
  db.insertTurn(full);
  // Same start as full but inserted later, so it is listed first: ties in start time go newest
  // insert first.
  db.insertTurn(turn(500, "second", "m"));  // same start, inserted later
  db.insertTurn(turn(400, "older", "m"));

  const auto rows = db.recentTurns(10, 0);
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].app, "second");
  // An output count and ttft that were never set read back as -1, and cost_complete defaults to
  // false.
  EXPECT_EQ(rows[0].output, -1);
  EXPECT_EQ(rows[0].ttft_ms, -1);
  EXPECT_FALSE(rows[0].cost_complete);
  EXPECT_EQ(rows[1].app, "cli");
  EXPECT_EQ(rows[1].started_at_ms, 500);
  EXPECT_EQ(rows[1].model, "opus");
  // The protocol enum comes back as its string name.
  EXPECT_EQ(rows[1].protocol, "openai.chat");
  EXPECT_EQ(rows[1].output, 12);
  EXPECT_EQ(rows[1].cost_micros, 3);
  EXPECT_EQ(rows[1].cache_savings_micros, 4);
  EXPECT_EQ(rows[1].duration_ms, 5);
  EXPECT_EQ(rows[1].ttft_ms, 6);
  EXPECT_EQ(rows[1].tool_calls, 7);
  EXPECT_TRUE(rows[1].cost_complete);
  EXPECT_TRUE(rows[1].unprotected);
  EXPECT_EQ(rows[2].app, "older");

  EXPECT_EQ(db.recentTurns(2, 0).size(), 2u);
  // From 450 only the two rows at 500 qualify; a limit of zero below returns nothing.
  EXPECT_EQ(db.recentTurns(10, 450).size(), 2u);
  EXPECT_TRUE(db.recentTurns(0, 0).empty());
  EXPECT_EQ(db.recentTurns(-1, 0).size(), 3u) << "a negative limit is no limit";
}

// A window that starts at or before the oldest row is read without the time
// index; it must give what the same rows give when read through the index.
TEST(MetricsWholeTable, ReadsMatchTheIndexedReadOfTheSameRows) {
  // whole holds only the 60 rows below, while indexed holds the same 60 plus one earlier row.
  // Asking indexed from kOldest must therefore skip a row, while asking whole from kOldest or from
  // the lowest int64 covers everything.
  TempDir dir;
  MetricsDb whole(dir.path("whole.sqlite"));
  MetricsDb indexed(dir.path("indexed.sqlite"));
  constexpr int64_t kOldest = -150'000;  // negative times bucket toward zero
  TurnRecord earlier;
  earlier.started_at_ms = kOldest - 1;  // outside the window: forces the index
  earlier.app = "x";
  earlier.model = "x";
  // The earlier row's large cost and its 1000 SSN entities would change the sums visibly if they
  // leaked into the window.
  earlier.cost_micros = 1'000'000;
  indexed.insertTurn(earlier);
  indexed.insertEntity({kOldest - 1, "x", "SSN", "", "", "", 1000});

  static const char* const kApps[] = {"cli", "ide", "web"};
  static const char* const kModels[] = {"opus", "haiku", "gpt", "o3"};
  static const char* const kTypes[] = {"EMAIL", "IBAN", "PHONE"};
  for (int64_t i = 0; i < 60; ++i) {
    TurnRecord t;
    // Out of time order, so rowid order and index order differ.
    t.started_at_ms = kOldest + (i * 37 % 60) * 5'003;
    t.app = kApps[i % 3];
    t.model = kModels[i % 4];
    t.protocol = Protocol::OpenAiChat;
    // The different moduli mix absent counts, flags, reasons and ttft in different combinations
    // across the rows.
    if (i % 5 != 0) t.usage.input_tokens = 100 + i;
    if (i % 7 != 0) t.usage.output_tokens = 10 + i;
    if (i % 2 == 0) t.usage.cache_read_tokens = i;
    t.cost_micros = 1000 * i;
    t.cache_savings_micros = i;
    t.tool_call_count = i % 3;
    t.unprotected = i % 4 == 0;
    t.entities_protected = i % 6;
    t.pseudonyms_restored = i % 5;
    t.blocked = i % 9 == 0;
    t.detector_degraded = i % 11 == 0;
    if (i % 4 == 1) t.degrade_reason = "velmora: could not reach x: timed out";
    if (i % 8 != 1) t.ttft_ms = i;
    whole.insertTurn(t);
    indexed.insertTurn(t);
    // One entity record per turn, at ascending times from kOldest, all inside the window.
    const EntityRecord e{kOldest + i * 1000, kApps[i % 3], kTypes[i % 3], "", "", "", i % 4};
    whole.insertEntity(e);
    indexed.insertEntity(e);
  }

  // Each result is flattened into plain values so that EXPECT_EQ compares whole results and prints
  // both sides on a mismatch.
  const auto totals = [](const MetricsTotals& t) {
    return std::vector<int64_t>{t.requests,
                                t.input_tokens,
                                t.output_tokens,
                                t.cache_read_tokens,
                                t.cost_micros,
                                t.cache_savings_micros,
                                t.tool_calls,
                                t.entities_detected,
                                t.unprotected_requests,
                                t.requests_with_unavailable_usage,
                                t.entities_protected,
                                t.pseudonyms_restored,
                                t.blocked_requests,
                                t.degraded_detections,
                                t.failed_requests};
  };
  const auto breakdown = [](const std::vector<BreakdownRow>& rows) {
    std::vector<std::tuple<std::string, int64_t, int64_t, int64_t, int64_t, int64_t>> out;
    for (const BreakdownRow& r : rows) {
      out.emplace_back(r.key, r.requests, r.cost_micros, r.input_tokens, r.output_tokens,
                       r.cache_read_tokens);
    }
    return out;
  };
  const auto series = [](const std::vector<SeriesBucket>& rows) {
    std::vector<std::pair<std::string, std::vector<int64_t>>> out;
    for (const SeriesBucket& b : rows) {
      out.emplace_back(b.app, std::vector<int64_t>{b.start_ms, b.requests, b.entities_protected,
                                                   b.blocked_requests, b.unprotected_requests,
                                                   b.input_tokens, b.cache_read_tokens,
                                                   b.output_tokens, b.cost_micros});
    }
    return out;
  };
  const auto entities = [](const std::vector<EntityTypeCount>& rows) {
    std::vector<std::pair<std::string, int64_t>> out;
    for (const EntityTypeCount& c : rows) out.emplace_back(c.key, c.count);
    return out;
  };

  // Confirms that whole really holds all 60 turns from kOldest on.
  EXPECT_EQ(whole.totalsSince(kOldest).requests, 60);
  // Both starts cover every row of whole; each is compared with indexed read from kOldest, which
  // has to leave out the earlier row.
  for (const int64_t since : {kOldest, std::numeric_limits<int64_t>::min()}) {
    SCOPED_TRACE(since);
    EXPECT_EQ(totals(whole.totalsSince(since)), totals(indexed.totalsSince(kOldest)));
    EXPECT_EQ(breakdown(whole.breakdownByModel(since)),
              breakdown(indexed.breakdownByModel(kOldest)));
    EXPECT_EQ(breakdown(whole.breakdownByApp(since)), breakdown(indexed.breakdownByApp(kOldest)));
    for (const bool byApp : {false, true}) {
      EXPECT_EQ(series(whole.timeSeries(since, 60'000, byApp)),
                series(indexed.timeSeries(kOldest, 60'000, byApp)));
    }
    EXPECT_EQ(entities(whole.entityCountsSince(since)),
              entities(indexed.entityCountsSince(kOldest)));
  }
}

// Tables are dropped through a separate connection while db stays open; each read must then give
// zeros or empty lists, and reads of the remaining table keep working.
TEST_F(MetricsQueries, ReadsNeverThrowForDatabaseFailures) {
  db.insertEntity({1, "a", "EMAIL", "", "", "", 4});
  SqlProbe(path).exec("DROP TABLE turns");
  const MetricsTotals t = db.totalsSince(0);
  EXPECT_EQ(t.requests, 0);
  EXPECT_EQ(t.entities_detected, 4) << "the entity sum still runs";
  EXPECT_TRUE(db.breakdownByModel(0).empty());
  EXPECT_TRUE(db.timeSeries(0, 1000, true).empty());
  EXPECT_TRUE(db.recentTurns(5, 0).empty());

  SqlProbe(path).exec("DROP TABLE entities");
  EXPECT_TRUE(db.entityCountsSince(0).empty());
  // With both tables gone the entity sum falls to zero too.
  EXPECT_EQ(db.totalsSince(0).entities_detected, 0);
}

TEST_F(MetricsQueries, SchemaInspections) {
  // The fresh schema has no column that the audit reports.
  EXPECT_TRUE(db.textColumnAudit().empty());
  const auto columns = db.listColumns();
  // 29 turns columns then 8 entities columns, named table.column in table order, so indices 26 to
  // 28 are the last three turns columns and 29 is the first entities one.
  ASSERT_EQ(columns.size(), 29u + 8u);
  EXPECT_EQ(columns.front(), "turns.id");
  EXPECT_EQ(columns[26], "turns.degrade_reason");
  EXPECT_EQ(columns[27], "turns.status");
  EXPECT_EQ(columns[28], "turns.error_message");
  EXPECT_EQ(columns[29], "entities.id");
  EXPECT_EQ(columns.back(), "entities.count");

  SqlProbe(path).exec("CREATE TABLE extra (a VARCHAR(20), b, c INTEGER, d Blob)");
  // Only the INTEGER column c is missing from the expected list, so a VARCHAR, an untyped and a
  // Blob column are all reported.
  EXPECT_EQ(db.textColumnAudit(), (std::vector<std::string>{"extra.a", "extra.b", "extra.d"}));
}

}  // namespace
}  // namespace velmora
