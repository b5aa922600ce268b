// Metrics database: one-statement-per-turn inserts (WAL), the cost of the
// periodic pruning, and the dashboard's queries on a full table.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "records/metrics_db.h"
#include "records/sqlite_handle.h"
#include "records/tests/temp_dir.h"

namespace velmora {
namespace {

constexpr int64_t kFullTable = 200'000;
constexpr int64_t kSpacingMs = 13'000;  // 200k turns spread over about a month
constexpr int64_t kBaseMs = 1'760'000'000'000;

using BenchDir = records_test::TempDir;

TurnRecord sampleTurn(int64_t i) {
  static const char* const kApps[] = {"anthropic-client", "openai-client", "compat-client"};
  static const char* const kModels[] = {
      "claude-opus-4-1", "claude-sonnet-4-5", "gpt-5", "gpt-5-mini", "o3", "local-llama"};
  TurnRecord t;
  t.started_at_ms = kBaseMs + i * kSpacingMs;
  t.app = kApps[i % 3];
  t.model = kModels[i % 6];
  t.protocol = i % 2 == 0 ? Protocol::AnthropicMessages : Protocol::OpenAiChat;
  t.request_bytes = 20'000 + i % 5000;
  t.response_bytes = 3'000 + i % 700;
  t.message_count = i % 40;
  if (i % 17 != 0) {  // a few turns without usage
    t.usage.input_tokens = 5'000 + i % 3000;
    t.usage.output_tokens = 400 + i % 300;
    t.usage.cache_read_tokens = i % 4000;
  }
  t.usage.input_includes_cached = i % 2 == 1;
  t.tool_call_count = i % 4;
  t.ttft_ms = i % 11 == 0 ? -1 : 300 + i % 200;
  t.duration_ms = 2'000 + i % 9000;
  t.cost_micros = 10'000 + i % 20'000;
  t.cache_savings_micros = i % 5000;
  t.cost_complete = true;
  return t;
}

// Writes rows 0..count-1 in one transaction on a side connection; far faster
// than the daemon's path, which is what the insert benchmarks measure.
void bulkFill(const std::string& path, int64_t count) {
  { MetricsDb create(path); }
  sqlite3* raw = nullptr;
  sqlite3_open(path.c_str(), &raw);
  SqliteConnection db(raw);
  execOrThrow(db.get(), "BEGIN");
  const SqliteStatement s = prepareStatement(
      db.get(),
      "INSERT INTO turns (started_at_ms, app, model, protocol, request_bytes, response_bytes, "
      "message_count, input_tokens, output_tokens, cache_read_tokens, tool_call_count, "
      "tool_argument_bytes, ttft_ms, duration_ms, cost_micros, cache_savings_micros, "
      "cost_complete, unprotected, input_includes_cached, entities_protected, "
      "pseudonyms_restored, blocked, detector_degraded) "
      "VALUES (?,?,?,?,?,?,?,?,?,?,?,0,?,?,?,?,1,0,?,0,0,0,0)");
  for (int64_t i = 0; i < count; ++i) {
    const TurnRecord t = sampleTurn(i);
    sqlite3_reset(s.get());
    sqlite3_bind_int64(s.get(), 1, t.started_at_ms);
    sqlite3_bind_text(s.get(), 2, t.app.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(s.get(), 3, t.model.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(s.get(), 4, "anthropic.messages", -1, SQLITE_STATIC);
    sqlite3_bind_int64(s.get(), 5, t.request_bytes);
    sqlite3_bind_int64(s.get(), 6, t.response_bytes);
    sqlite3_bind_int64(s.get(), 7, *t.message_count);
    if (t.usage.input_tokens) {
      sqlite3_bind_int64(s.get(), 8, *t.usage.input_tokens);
      sqlite3_bind_int64(s.get(), 9, *t.usage.output_tokens);
      sqlite3_bind_int64(s.get(), 10, *t.usage.cache_read_tokens);
    } else {
      sqlite3_bind_null(s.get(), 8);
      sqlite3_bind_null(s.get(), 9);
      sqlite3_bind_null(s.get(), 10);
    }
    sqlite3_bind_int64(s.get(), 11, t.tool_call_count);
    sqlite3_bind_int64(s.get(), 12, t.ttft_ms);
    sqlite3_bind_int64(s.get(), 13, t.duration_ms);
    sqlite3_bind_int64(s.get(), 14, t.cost_micros);
    sqlite3_bind_int64(s.get(), 15, t.cache_savings_micros);
    sqlite3_bind_int(s.get(), 16, t.usage.input_includes_cached ? 1 : 0);
    if (sqlite3_step(s.get()) != SQLITE_DONE) throw std::runtime_error("bulk insert failed");
  }
  execOrThrow(db.get(), "COMMIT");
}

struct Latencies {
  std::vector<double> all;      // microseconds per insert
  std::vector<double> pruning;  // the inserts that ran a pruning

  double percentile(double p) const {
    std::vector<double> sorted = all;
    std::sort(sorted.begin(), sorted.end());
    return sorted[static_cast<size_t>(p * static_cast<double>(sorted.size() - 1))];
  }
  double max() const { return *std::max_element(all.begin(), all.end()); }
  double maxPruning() const {
    return pruning.empty() ? 0 : *std::max_element(pruning.begin(), pruning.end());
  }
  double medianPruning() const {
    if (pruning.empty()) return 0;
    std::vector<double> sorted = pruning;
    std::sort(sorted.begin(), sorted.end());
    return sorted[sorted.size() / 2];
  }
  // Percentage of `of` over ten times the median of all inserts.
  double percentOverTenMedians(const std::vector<double>& of) const {
    if (of.empty()) return 0;
    const double limit = 10 * percentile(0.5);
    const auto over = std::count_if(of.begin(), of.end(), [limit](double us) { return us > limit; });
    return 100.0 * static_cast<double>(over) / static_cast<double>(of.size());
  }
};

// Microseconds that `work` takes.
template <typename Work>
double timedUs(Work&& work) {
  const auto start = std::chrono::steady_clock::now();
  work();
  return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start)
      .count();
}

// A database at its row limit, opened as the daemon opens it; with `rollup`
// the statistics' sums are built first, as the daemon does after start-up.
struct FilledDb {
  explicit FilledDb(bool rollup) : db(filledFile(dir)) {
    if (rollup) db.prepareStatistics();
  }
  static std::string filledFile(const BenchDir& dir) {
    const std::string path = dir.path("metrics.sqlite");
    bulkFill(path, kFullTable);
    return path;
  }
  std::string path() const { return dir.path("metrics.sqlite"); }

  BenchDir dir;
  MetricsDb db;
};

Latencies insertTimed(MetricsDb& db, int64_t first, int64_t count) {
  Latencies lat;
  lat.all.reserve(static_cast<size_t>(count));
  for (int64_t i = first; i < first + count; ++i) {
    const TurnRecord t = sampleTurn(i);
    const bool prunes = db.insertsUntilPrune() <= 1;
    const double us = timedUs([&] { db.insertTurn(t); });
    lat.all.push_back(us);
    if (prunes) lat.pruning.push_back(us);
  }
  return lat;
}

void report(benchmark::State& state, const Latencies& lat, double seconds) {
  state.counters["turns_per_s"] = static_cast<double>(lat.all.size()) / seconds;
  state.counters["p50_us"] = lat.percentile(0.5);
  state.counters["p99_us"] = lat.percentile(0.99);
  state.counters["max_us"] = lat.max();
  state.counters["prune_p50_us"] = lat.medianPruning();
  state.counters["prune_max_us"] = lat.maxPruning();
  state.counters["prune_max_vs_p50"] = lat.maxPruning() / lat.percentile(0.5);
  // How often an insert passes ten medians at all, and at the pruning slots.
  state.counters["over_10x_pct"] = lat.percentOverTenMedians(lat.all);
  state.counters["prune_over_10x_pct"] = lat.percentOverTenMedians(lat.pruning);
}

// 100,000 turns into a new database, one statement and one commit each.
void BM_InsertTurnsOneByOne(benchmark::State& state) {
  for (auto _ : state) {
    BenchDir dir;
    MetricsDb db(dir.path("metrics.sqlite"));
    const auto start = std::chrono::steady_clock::now();
    const Latencies lat = insertTimed(db, 0, state.range(0));
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    report(state, lat, seconds);
  }
}
BENCHMARK(BM_InsertTurnsOneByOne)->Arg(100'000)->Iterations(1)->Unit(benchmark::kSecond);

// Inserts into a table already at its limit, so that every 1000th insert
// deletes the 1000 oldest rows. With argument 0 the same inserts run with
// pruning disabled, which shows the spikes that are not the pruning's (WAL
// checkpoints). The third argument 1 reads the statistics once first, as the
// daemon's dashboard does, so that the inserts and prunings also keep the
// statistics' rollup up to date.
void BM_InsertAroundPrune(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    FilledDb filled(state.range(2) != 0);
    MetricsDb& db = filled.db;
    if (state.range(1) == 0) db.setRowLimits(0, 0);
    state.ResumeTiming();
    const auto start = std::chrono::steady_clock::now();
    const Latencies lat = insertTimed(db, kFullTable, state.range(0));
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    report(state, lat, seconds);
  }
}
BENCHMARK(BM_InsertAroundPrune)
    ->Args({100'000, 1, 0})
    ->Args({100'000, 0, 0})
    ->Args({100'000, 1, 1})
    ->Args({100'000, 0, 1})
    ->Iterations(1)
    ->Unit(benchmark::kSecond);

// The pruning alone, timed apart from the insert that runs it: 100 prunings
// of a full table, each after 999 untimed inserts (the 1000th would prune by
// itself). The pruning insert costs one median insert plus this. The
// argument 1 keeps the statistics' rollup, as in the daemon.
void BM_PruneAlone(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    FilledDb filled(state.range(0) != 0);
    MetricsDb& db = filled.db;
    int64_t next = kFullTable;
    db.insertTurn(sampleTurn(next++));  // the first insert prunes (nothing to delete)
    Latencies lat;
    for (int k = 0; k < 100; ++k) {
      while (db.insertsUntilPrune() > 1) {
        const TurnRecord t = sampleTurn(next++);
        lat.all.push_back(timedUs([&] { db.insertTurn(t); }));
      }
      lat.pruning.push_back(timedUs([&] { db.pruneNow(); }));
    }
    state.ResumeTiming();
    const double p50 = lat.percentile(0.5);
    state.counters["insert_p50_us"] = p50;
    state.counters["prune_p50_us"] = lat.medianPruning();
    state.counters["prune_max_us"] = lat.maxPruning();
    state.counters["prune_max_vs_insert_p50"] = lat.maxPruning() / p50;
  }
}
BENCHMARK(BM_PruneAlone)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kSecond);

class FullTable {
 public:
  static FullTable& get() {
    static FullTable table;
    return table;
  }
  MetricsDb& db() { return filled.db; }
  std::string path() const { return filled.path(); }

 private:
  FullTable() : filled(false) {}
  FilledDb filled;
};

// Window start: 0 is the whole table; 1 is the last 24 hours.
int64_t windowStart(const benchmark::State& state) {
  return state.range(0) == 0 ? 0 : kBaseMs + kFullTable * kSpacingMs - 86'400'000;
}

// The first statistics read after start-up, which builds the rollup from the
// full table; the later reads below reuse it.
void BM_FirstTotalsAfterOpen(benchmark::State& state) {
  const std::string path = FullTable::get().path();
  for (auto _ : state) {
    MetricsDb db(path);
    benchmark::DoNotOptimize(db.totalsSince(0));
  }
}
BENCHMARK(BM_FirstTotalsAfterOpen)->Unit(benchmark::kMillisecond);

void BM_TotalsSince(benchmark::State& state) {
  MetricsDb& db = FullTable::get().db();
  const int64_t since = windowStart(state);
  for (auto _ : state) benchmark::DoNotOptimize(db.totalsSince(since));
}
BENCHMARK(BM_TotalsSince)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_TimeSeries(benchmark::State& state) {
  MetricsDb& db = FullTable::get().db();
  const int64_t since = windowStart(state);
  // A bucket per hour over the month, per minute over the day.
  const int64_t width = state.range(0) == 0 ? 3'600'000 : 60'000;
  for (auto _ : state) benchmark::DoNotOptimize(db.timeSeries(since, width, state.range(1) != 0));
}
BENCHMARK(BM_TimeSeries)
    ->Args({0, 0})
    ->Args({0, 1})
    ->Args({1, 0})
    ->Args({1, 1})
    ->Unit(benchmark::kMillisecond);

void BM_BreakdownByModel(benchmark::State& state) {
  MetricsDb& db = FullTable::get().db();
  const int64_t since = windowStart(state);
  for (auto _ : state) benchmark::DoNotOptimize(db.breakdownByModel(since));
}
BENCHMARK(BM_BreakdownByModel)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_RecentTurns50(benchmark::State& state) {
  MetricsDb& db = FullTable::get().db();
  const int64_t since = windowStart(state);
  for (auto _ : state) benchmark::DoNotOptimize(db.recentTurns(50, since));
}
BENCHMARK(BM_RecentTurns50)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace velmora
