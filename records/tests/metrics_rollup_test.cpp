/*
 * Checks MetricsDb's statistics, read through its rollup, against the same statistics written as
 * plain SQL over every row, compared cell by cell as typed strings. A fixed-seed generator fills
 * the database with turns and entities at times clustered on hour boundaries. expectSameAsSql then
 * compares totals, entity counts, both breakdowns and time series for many window starts and
 * bucket widths. The fixture's tests change the rows through inserts, prunings, a rollback, bulk
 * inserts and another connection's writes, checking after each change. The last tests call
 * MetricsRollup directly for its slot arithmetic, block-wise pruning and refusals.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "records/metrics_db.h"
#include "records/metrics_rollup.h"
#include "records/tests/sql_probe.h"
#include "records/tests/temp_dir.h"

namespace velmora {
namespace metrics_rollup_test {

using records_test::SqlProbe;
using records_test::TempDir;

// The hour width and the int64 extremes, used as window starts and test times to reach both ends
// of the range.
constexpr int64_t kHour = MetricsRollup::kHourMs;
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();

// Rows of a result, each cell as "i:<integer>", "t:<text>" or "null", so that
// the statistics and the plain SQL compare cell by cell.
using Table = std::vector<std::vector<std::string>>;

// The typed prefix keeps an integer and a text with the same digits from comparing equal.
std::string cell(int64_t value) { return "i:" + std::to_string(value); }
std::string cell(const std::string& text) { return "t:" + text; }

// The statistics written as plain SQL over every row, with the tie orders the
// database promises.
class PlainSql {
 public:
  // Opens a second, independent connection to the same file, so its reads see what is stored there
  // rather than MetricsDb's in-memory state.
  explicit PlainSql(const std::string& path) {
    sqlite3* raw = nullptr;
    sqlite3_open(path.c_str(), &raw);
    db.reset(raw);
  }

  // Binds are applied as ?1, ?2 and so on, in order, and each column becomes a typed cell. A
  // prepare failure fails the test and gives an empty table, as does stepping that ends in
  // anything but SQLITE_DONE.
  Table query(const std::string& sql, std::vector<int64_t> binds) {
    Table rows;
    const SqliteStatement s = prepareStatement(db.get(), sql);
    EXPECT_TRUE(s) << sqlite3_errmsg(db.get()) << " in " << sql;
    if (!s) return rows;
    for (size_t i = 0; i < binds.size(); ++i) {
      sqlite3_bind_int64(s.get(), static_cast<int>(i + 1), binds[i]);
    }
    int rc = SQLITE_ROW;
    while ((rc = sqlite3_step(s.get())) == SQLITE_ROW) {
      std::vector<std::string> row;
      for (int c = 0; c < sqlite3_column_count(s.get()); ++c) {
        switch (sqlite3_column_type(s.get(), c)) {
          case SQLITE_INTEGER:
            row.push_back(cell(sqlite3_column_int64(s.get(), c)));
            break;
          case SQLITE_TEXT:
            // The text is fetched before its byte count, the order SQLite's interface asks for so
            // that the count describes the returned text; the explicit length keeps any zero byte
            // inside the value.
            row.push_back(cell(std::string(
                reinterpret_cast<const char*>(sqlite3_column_text(s.get(), c)),
                static_cast<size_t>(sqlite3_column_bytes(s.get(), c)))));
            break;
          default:
            row.push_back("null");
        }
      }
      rows.push_back(std::move(row));
    }
    EXPECT_EQ(rc, SQLITE_DONE) << sqlite3_errmsg(db.get());
    return rows;
  }

  // An error status, or in a row without one, no answer and the daemon's reason.
  static std::string failed() {
    // A row with a NULL status, as rows written before turns kept their status have, is failed
    // only with no ttft_ms and a non-empty degrade reason; a row with a status is failed at 400 or
    // above. Example: a NULL status, a NULL ttft_ms and the reason 'velmora: could not reach x'
    // count as failed.
    return "(CASE WHEN status IS NULL THEN ttft_ms IS NULL AND IFNULL(degrade_reason, '') <> '' ELSE status >= 400 END)";
  }

  // Columns follow asTable(MetricsTotals) in order. Blocked rows count neither as failed nor as
  // without usage, and a row lacking both token counts is without usage only when it is not
  // failed. The entity sum, from a second query, is appended as the last cell.
  Table totals(int64_t since) {
    Table turns = query(
        "SELECT COUNT(*), " + fresh() +
            ", COALESCE(SUM(output_tokens),0), COALESCE(SUM(cache_read_tokens),0), "
            "COALESCE(SUM(cost_micros),0), COALESCE(SUM(cache_savings_micros),0), "
            "COALESCE(SUM(tool_call_count),0), COALESCE(SUM(unprotected),0), "
            "COALESCE(SUM(entities_protected),0), COALESCE(SUM(pseudonyms_restored),0), "
            "COALESCE(SUM(blocked),0), COALESCE(SUM(detector_degraded),0), "
            "COALESCE(SUM(CASE WHEN blocked = 0 AND input_tokens IS NULL AND output_tokens IS NULL AND "
            "NOT " + failed() + " THEN 1 ELSE 0 END),0), COALESCE(SUM(CASE WHEN blocked = 0 AND " + failed() +
            " THEN 1 ELSE 0 END),0) FROM turns WHERE started_at_ms >= ?",
        {since});
    const Table entities =
        query("SELECT COALESCE(SUM(count),0) FROM entities WHERE observed_at_ms >= ?", {since});
    turns[0].push_back(entities[0][0]);
    return turns;
  }

  Table entityCounts(int64_t since) {
    // Ties in the summed count go by type, ascending.
    return query(
        "SELECT entity_type, SUM(count) FROM entities WHERE observed_at_ms >= ? "
        "GROUP BY entity_type ORDER BY 2 DESC, 1 ASC",
        {since});
  }

  Table breakdown(const std::string& column, int64_t since) {
    // column is pasted into the SQL text, and callers here pass only "model" or "app"; ties in
    // request count go by key in ascending byte order, SQLite's default collation.
    return query("SELECT " + column + ", COUNT(*), COALESCE(SUM(cost_micros),0), " + fresh() +
                     ", COALESCE(SUM(output_tokens),0), COALESCE(SUM(cache_read_tokens),0) "
                     "FROM turns WHERE started_at_ms >= ? GROUP BY " +
                     column + " ORDER BY COUNT(*) DESC, 1 ASC",
                 {since});
  }

  Table series(int64_t since, int64_t width, bool byApp) {
    const std::string app = byApp ? ", app" : "";
    // Integer division truncates toward zero, so with width W a time of -1 lands in bucket 0 and
    // -W - 1 in bucket -W; binds are given as width for ?1, then since for ?2.
    return query("SELECT (started_at_ms / ?1) * ?1 AS bucket" + app +
                     ", COUNT(*), COALESCE(SUM(entities_protected),0), COALESCE(SUM(blocked),0), "
                     "COALESCE(SUM(unprotected),0), " +
                     fresh() +
                     ", COALESCE(SUM(cache_read_tokens),0), COALESCE(SUM(output_tokens),0), "
                     "COALESCE(SUM(cost_micros),0) FROM turns WHERE started_at_ms >= ?2 "
                     "GROUP BY bucket" +
                     app + " ORDER BY bucket ASC" + app,
                 {width, since});
  }

 private:
  static std::string fresh() {
    // Input tokens less the cached part, floored at 0, when input_includes_cached is set; for
    // example 1000 input with 800 cached gives 200. A NULL input makes the expression NULL, which
    // SUM skips, and with no input counts at all COALESCE gives 0.
    return "COALESCE(SUM(CASE WHEN input_includes_cached <> 0 "
           "THEN MAX(input_tokens - COALESCE(cache_read_tokens,0), 0) ELSE input_tokens END),0)";
  }

  SqliteConnection db;
};

Table asTable(const MetricsTotals& t) {
  // Cell order must match the columns of PlainSql::totals.
  return {{cell(t.requests), cell(t.input_tokens), cell(t.output_tokens),
           cell(t.cache_read_tokens), cell(t.cost_micros), cell(t.cache_savings_micros),
           cell(t.tool_calls), cell(t.unprotected_requests), cell(t.entities_protected),
           cell(t.pseudonyms_restored), cell(t.blocked_requests), cell(t.degraded_detections),
           cell(t.requests_with_unavailable_usage), cell(t.failed_requests),
           cell(t.entities_detected)}};
}

Table asTable(const std::vector<EntityTypeCount>& rows) {
  Table table;
  for (const auto& r : rows) table.push_back({cell(r.key), cell(r.count)});
  return table;
}

Table asTable(const std::vector<BreakdownRow>& rows) {
  Table table;
  for (const auto& r : rows) {
    table.push_back({cell(r.key), cell(r.requests), cell(r.cost_micros), cell(r.input_tokens),
                     cell(r.output_tokens), cell(r.cache_read_tokens)});
  }
  return table;
}

Table asTable(const std::vector<SeriesBucket>& rows, bool byApp) {
  Table table;
  for (const auto& b : rows) {
    std::vector<std::string> row{cell(b.start_ms)};
    if (byApp) {
      row.push_back(cell(b.app));
    } else {
      // The SQL has no app column without grouping, so the empty app is checked here rather than
      // compared.
      EXPECT_EQ(b.app, "");
    }
    for (const int64_t v : {b.requests, b.entities_protected, b.blocked_requests,
                            b.unprotected_requests, b.input_tokens, b.cache_read_tokens,
                            b.output_tokens, b.cost_micros}) {
      row.push_back(cell(v));
    }
    table.push_back(std::move(row));
  }
  return table;
}

class MetricsRollupFixture : public ::testing::Test {
 protected:
  // Times spread over three days around the epoch, a good share of them on
  // or next to an hour boundary, where rounding mistakes show.
  int64_t randomTime() {
    // hour runs from -36 to 35, covering three days around the epoch; half the draws land exactly
    // on, one before or one after an hour boundary.
    const int64_t hour = static_cast<int64_t>(rng() % 72) - 36;
    switch (rng() % 6) {
      case 0:
        return hour * kHour;
      case 1:
        return hour * kHour + 1;
      case 2:
        return hour * kHour - 1;
      default:
        return hour * kHour + static_cast<int64_t>(rng() % kHour);
    }
  }

  std::optional<int64_t> maybeCount(int64_t bound) {
    // A quarter of counts stay absent, which exercises the NULL handling of the sums.
    if (rng() % 4 == 0) return std::nullopt;
    return static_cast<int64_t>(rng() % bound);
  }

  TurnRecord randomTurn() {
    // Non-ASCII and empty names check that keys are stored and ordered as their bytes.
    static const char* const kApps[] = {"cli", "ide", "café", "アプリ", ""};
    static const char* const kModels[] = {"opus", "haiku", "gpt-5", "模型-1", "modèle", "o3"};
    TurnRecord t;
    t.started_at_ms = randomTime();
    t.app = kApps[rng() % std::size(kApps)];
    t.model = kModels[rng() % std::size(kModels)];
    t.protocol = rng() % 2 == 0 ? Protocol::OpenAiChat : Protocol::AnthropicMessages;
    t.usage.input_tokens = maybeCount(5000);
    t.usage.output_tokens = maybeCount(900);
    t.usage.cache_read_tokens = maybeCount(7000);
    t.usage.input_includes_cached = rng() % 2 == 0;
    t.tool_call_count = static_cast<int64_t>(rng() % 4);
    t.cost_micros = static_cast<int64_t>(rng() % 100'000);
    t.cache_savings_micros = static_cast<int64_t>(rng() % 1000);
    t.unprotected = rng() % 5 == 0;
    t.entities_protected = static_cast<int64_t>(rng() % 7);
    t.pseudonyms_restored = static_cast<int64_t>(rng() % 3);
    t.blocked = rng() % 9 == 0;
    t.detector_degraded = rng() % 7 == 0;
    // Answered or not, with the daemon's reason, none or an empty one.
    if (rng() % 3 != 0) t.ttft_ms = static_cast<int64_t>(rng() % 500);
    static const char* const kReasons[] = {"velmora: could not reach x: timed out", ""};
    if (rng() % 3 == 0) t.degrade_reason = kReasons[rng() % std::size(kReasons)];
    // The repeated 200 makes answered rows the most common; 0 and the 4xx and 5xx codes reach both
    // sides of the failed rule.
    static const int32_t kStatuses[] = {0, 200, 200, 200, 404, 502, 529};
    t.status = kStatuses[rng() % std::size(kStatuses)];
    // Error messages go only with error statuses here.
    if (t.status >= 400) t.error_message = "not here";
    return t;
  }

  EntityRecord randomEntity() {
    static const char* const kTypes[] = {"EMAIL", "PHONE", "IBAN", "NOM_PRÉNOM", "住所"};
    return {randomTime(), "cli", kTypes[rng() % std::size(kTypes)], "", "", "",
            static_cast<int64_t>(rng() % 5)};
  }

  void insertRandom(int turns, int entities) {
    for (int i = 0; i < turns; ++i) db.insertTurn(randomTurn());
    for (int i = 0; i < entities; ++i) db.insertEntity(randomEntity());
  }

  // Every statistic that the rollup can answer, against the plain SQL, for
  // windows that start before, inside and after the rows.
  void expectSameAsSql(const std::string& when) {
    // Starts at the int64 extremes, on and next to hour boundaries and beyond every row, plus 12
    // random times, so that windows begin before, inside and after the data.
    SCOPED_TRACE(when);
    std::vector<int64_t> sinces = {kMin, kMin + 1, -40 * kHour, -3 * kHour, -3 * kHour + 1,
                                   -kHour - 1, -1, 0, 1, kHour - 1, kHour, 5 * kHour + 17,
                                   40 * kHour, kMax - kHour, kMax};
    for (int i = 0; i < 12; ++i) sinces.push_back(randomTime());
    for (const int64_t since : sinces) {
      SCOPED_TRACE(since);
      EXPECT_EQ(asTable(db.totalsSince(since)), plain.totals(since));
      EXPECT_EQ(asTable(db.entityCountsSince(since)), plain.entityCounts(since));
      EXPECT_EQ(asTable(db.breakdownByModel(since)), plain.breakdown("model", since));
      EXPECT_EQ(asTable(db.breakdownByApp(since)), plain.breakdown("app", since));
      // Whole-hour widths and two that are not whole hours, each compared in both the plain and
      // the per-app form.
      for (const int64_t width : {kHour, 2 * kHour, 3 * kHour, 24 * kHour, 60'000L, 5'400'000L}) {
        for (const bool byApp : {false, true}) {
          SCOPED_TRACE(testing::Message() << "width " << width << (byApp ? " by app" : ""));
          EXPECT_EQ(asTable(db.timeSeries(since, width, byApp), byApp),
                    plain.series(since, width, byApp));
        }
      }
    }
  }

  // Fixed seed, so every run generates the same rows and a failure repeats.
  std::mt19937_64 rng{20261212};
  TempDir dir;
  std::string path = dir.path("metrics.sqlite");
  MetricsDb db{path};
  // Declared after db, so it is built after db has opened the file and destroyed before db.
  PlainSql plain{path};
};

TEST_F(MetricsRollupFixture, StatisticsEqualThePlainSqlThroughInsertsPrunesAndOtherWriters) {
  insertRandom(400, 150);
  expectSameAsSql("first read builds the rollup");

  insertRandom(300, 100);
  expectSameAsSql("after inserts on this connection");

  // Pruning removes the oldest ids, whatever their times.
  db.setRowLimits(250, 120);
  db.insertTurn(randomTurn());
  expectSameAsSql("after a pruning");
  // The limits are raised again at once, so the later inserts in this test keep every row.
  db.setRowLimits(200'000, 200'000);

  // A separate connection writes rows that db never inserted, and the statistics must still match
  // the SQL afterwards.
  SqlProbe probe(path);
  // The second row has no status, no token counts and no ttft, but it has a reason, so the plain
  // SQL counts it as failed.
  probe.exec(
      "INSERT INTO turns (started_at_ms, app, model, protocol, request_bytes, response_bytes, "
      "input_tokens, tool_call_count, tool_argument_bytes, duration_ms, cost_micros, "
      "cache_savings_micros, cost_complete, unprotected, input_includes_cached, "
      "entities_protected, pseudonyms_restored, blocked, detector_degraded) VALUES "
      "(7200000, 'side', 'opus', 'p', 0, 0, 5, 0, 0, 0, 123, 0, 1, 0, 0, 0, 0, 0, 0);"
      // As a daemon wrote a failure before turns kept their status.
      "INSERT INTO turns (started_at_ms, app, model, protocol, request_bytes, response_bytes, "
      "tool_call_count, tool_argument_bytes, duration_ms, cost_micros, cache_savings_micros, "
      "cost_complete, unprotected, input_includes_cached, entities_protected, pseudonyms_restored, "
      "blocked, detector_degraded, degrade_reason) VALUES "
      "(7200001, 'side', 'opus', 'p', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 'velmora: could not reach x');"
      "INSERT INTO entities (observed_at_ms, app, entity_type, tier, origin, lang, count) "
      "VALUES (7200000, 'side', 'EMAIL', '', '', '', 1000)");
  expectSameAsSql("after another connection inserted");

  // Deleting by id modulus from the other connection removes rows spread over all times and
  // groups.
  probe.exec("DELETE FROM turns WHERE id % 3 = 0; DELETE FROM entities WHERE id % 2 = 0");
  expectSameAsSql("after another connection deleted");

  insertRandom(50, 20);
  expectSameAsSql("after inserts following the other connection's writes");
}

// Prunings in their usual rhythm (every 1000th turn insert) cut where the
// rollup's blocks end and forget those rows without reading them.
TEST_F(MetricsRollupFixture, StatisticsFollowPruningsInTheirUsualRhythm) {
  // Limits of 700 turns and 150 entities, with 400 + 4 * 450 = 2200 turn inserts in all.
  db.setRowLimits(700, 150);
  insertRandom(400, 100);  // the first insert prunes, before any rollup
  expectSameAsSql("first read builds the rollup");
  for (int round = 1; round <= 4; ++round) {
    insertRandom(450, 120);  // a pruning in every round but the first
    expectSameAsSql("round " + std::to_string(round));
  }
  // Prunings ran at the 1st, 1001st and 2001st insert; 199 came after the last.
  EXPECT_EQ(SqlProbe(path).integer("SELECT COUNT(*) FROM turns"), 700 + 199);
}

// A transaction opened through execOrThrow can roll back what the inserts
// inside it wrote.
TEST_F(MetricsRollupFixture, RolledBackInsertsLeaveNoTrace) {
  insertRandom(100, 30);
  expectSameAsSql("before the transaction");
  // Inserts between BEGIN and ROLLBACK stay only until the rollback, so the statistics afterwards
  // must match the 100 turns and 30 entities left.
  db.execOrThrow("BEGIN");
  insertRandom(30, 10);
  db.execOrThrow("ROLLBACK");
  expectSameAsSql("after the rollback");
}

// Client-chosen names can make each row its own group; beyond the bound the
// SQL answers alone, with the same results, until the rows are gone.
TEST_F(MetricsRollupFixture, TooManyGroupsStillAnswerExactly) {
  insertRandom(200, 50);
  expectSameAsSql("small");
  SqlProbe probe(path);
  // 21000 rows one second apart in app 'bulk', each with its own model 'model-i', so nearly every
  // row is a group of its own.
  probe.exec(
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 21000) "
      "INSERT INTO turns (started_at_ms, app, model, protocol, request_bytes, response_bytes, "
      "tool_call_count, tool_argument_bytes, duration_ms, cost_micros, cache_savings_micros, "
      "cost_complete, unprotected, input_includes_cached, entities_protected, "
      "pseudonyms_restored, blocked, detector_degraded) "
      "SELECT i * 1000, 'bulk', 'model-' || i, 'p', 0, 0, 0, 0, 0, i, 0, 1, 0, 0, 0, 0, 0, 0 "
      "FROM n");
  // Each read takes a different window: totals from 0, a model breakdown over all time, and a
  // per-app series starting an hour before the epoch.
  EXPECT_EQ(asTable(db.totalsSince(0)), plain.totals(0));
  EXPECT_EQ(asTable(db.breakdownByModel(kMin)), plain.breakdown("model", kMin));
  EXPECT_EQ(asTable(db.timeSeries(-kHour, kHour, true), true), plain.series(-kHour, kHour, true));
  insertRandom(20, 5);  // new groups on top of a refused build
  EXPECT_EQ(asTable(db.breakdownByModel(kHour + 5)), plain.breakdown("model", kHour + 5));

  probe.exec("DELETE FROM turns WHERE app = 'bulk'");
  // Once the bulk rows are deleted, every statistic must again equal the SQL across the full set
  // of windows.
  expectSameAsSql("after the bulk rows went");
}

// Many models with the same number of requests come in ascending order of
// their bytes, from the rollup and from the SQL alike.
TEST_F(MetricsRollupFixture, BreakdownTiesComeInKeyOrder) {
  // One row per name in the same hour, so every model and app ties at one request and only key
  // order decides.
  for (const char* model : {"b", "a", "é", "B", "ab", "z", "Z", "a b"}) {
    TurnRecord t;
    t.started_at_ms = 2 * kHour + 10;
    t.model = model;
    t.app = model;
    db.insertTurn(t);
  }
  // Byte order: uppercase before lowercase, 'a' before the longer keys it begins, the space in 'a
  // b' (0x20) before the 'b' in 'ab', and the two-byte é after all ASCII.
  const std::vector<std::string> expected = {"B", "Z", "a", "a b", "ab", "b", "z", "é"};
  // 0 takes in the rows' whole hour, while 2 * kHour + 5 starts inside that hour.
  for (const int64_t since : {0L, 2 * kHour + 5}) {  // rollup only; partial hour only
    std::vector<std::string> keys;
    for (const BreakdownRow& row : db.breakdownByModel(since)) keys.push_back(row.key);
    EXPECT_EQ(keys, expected);
    EXPECT_EQ(asTable(db.breakdownByApp(since)), plain.breakdown("app", since));
  }
}

// The bucket of a slot is SQL's bucket of every time in it: integer division
// truncates toward zero, so negative times round up.
TEST(MetricsRollupSlots, BucketStartsMatchSqlDivision) {
  PlainSql sql(":memory:");
  const int64_t times[] = {0,          1,          kHour - 1,      kHour,      kHour + 1,
                           -1,         -kHour + 1, -kHour,         -kHour - 1, -2 * kHour,
                           -6 * kHour, -6 * kHour + 1, -6 * kHour - 1, 7 * kHour + 3,
                           kMin,       kMin + 1,   kMax,           kMax - kHour};
  for (const int64_t width : {kHour, 2 * kHour, 3 * kHour, 24 * kHour}) {
    for (const int64_t t : times) {
      SCOPED_TRACE(testing::Message() << t << " / " << width);
      // Example: with width kHour, t = -kHour - 1 divides to -1 and starts at -kHour, while t = -1
      // divides to 0 and starts at 0.
      const Table expected = sql.query("SELECT (?1 / ?2) * ?2", {t, width});
      const int64_t start = MetricsRollup::bucketStart(MetricsRollup::slotOf(t), width);
      EXPECT_EQ(expected, Table{{cell(start)}});
    }
  }
}

// Blocks of ids end at the pruning bound and every kBlockRows ids after it; a
// pruning that cuts there forgets exactly the rows at or below its bound.
TEST(MetricsRollupGroups, PruningsDropWholeBlocks) {
  MetricsRollup rollup(100, 1500);
  TurnFacts turn;
  turn.app = "a";
  turn.model = "m";
  turn.started_at_ms = 10;
  turn.sums.requests = 1;
  // The ids straddle 500, 1500 and 2500, the cuts that succeed below; all eight turns share app,
  // model and hour, so they form one group.
  for (const int64_t id : {1L, 499L, 500L, 501L, 1500L, 1501L, 2500L, 2501L}) {
    turn.id = id;
    ASSERT_TRUE(rollup.addTurn(turn));
  }
  const auto requests = [&rollup] {
    TurnSums sums;
    EXPECT_TRUE(rollup.sumTurns(kMin, sums));
    return sums.requests;
  };
  // 1499 is not a cut, so the call reports false and drops nothing; a bound below every id
  // succeeds and also drops nothing.
  EXPECT_FALSE(rollup.dropTurnsThrough(1499)) << "inside a block";
  EXPECT_EQ(requests(), 8);
  ASSERT_TRUE(rollup.dropTurnsThrough(-500));
  EXPECT_EQ(requests(), 8);
  // Each cut drops the ids at or below it: 500 takes 1, 499 and 500 (8 to 5), 1500 takes 501 and
  // 1500, and 2500 takes 1501 and 2500, leaving only 2501.
  ASSERT_TRUE(rollup.dropTurnsThrough(500));
  EXPECT_EQ(requests(), 5);
  ASSERT_TRUE(rollup.dropTurnsThrough(1500));
  EXPECT_EQ(requests(), 3);
  ASSERT_TRUE(rollup.dropTurnsThrough(2500));
  EXPECT_EQ(requests(), 1);
  EXPECT_EQ(rollup.groups(), 1);

  // Each removal takes back one added row; a removal with no matching row still held is refused.
  ASSERT_TRUE(rollup.addEntity({5, "EMAIL", 2}));
  ASSERT_TRUE(rollup.addEntity({5, "EMAIL", 3}));
  ASSERT_TRUE(rollup.removeEntity({5, "EMAIL", 2}));
  ASSERT_TRUE(rollup.removeEntity({5, "EMAIL", 3}));
  EXPECT_FALSE(rollup.removeEntity({5, "EMAIL", 3})) << "no such row is held";
  // groups() still reports 1 after both entity rows have been removed.
  EXPECT_EQ(rollup.groups(), 1);
}

TEST(MetricsRollupGroups, GroupBoundAndOverflowAreRefused) {
  // With this rollup the first group is accepted and a second one is refused.
  MetricsRollup small(1);
  TurnFacts turn;
  turn.app = "a";
  turn.model = "m";
  turn.sums.requests = 1;
  turn.sums.cost_micros = 5;
  ASSERT_TRUE(small.addTurn(turn));
  // Moving the start on by an hour puts the same app and model in another hour, a new group.
  turn.started_at_ms += kHour;
  EXPECT_FALSE(small.addTurn(turn)) << "a second group";
  turn.started_at_ms -= kHour;
  // Back in the held group, adding kMax to its cost sum of 5 would exceed int64, so the add is
  // refused.
  turn.sums.cost_micros = kMax;
  EXPECT_FALSE(small.addTurn(turn)) << "the cost sum overflows";
}

}  // namespace
}  // namespace velmora
