/*
 * Answers the statistics queries over the SQLite metrics file: totals, breakdowns by model or app,
 * time series, entity type counts, recent turns and a schema audit. Each aggregate method first
 * opens a ReadTransaction. When it owns that transaction and currentRollup gives a rollup, it
 * combines the rollup's whole hours with a small rollup that splitWindow reads for the rows before
 * the first whole hour. If any rollup step returns nullopt, it falls back to SQL aggregates over
 * the tables. Both paths use the same fresh-input rule and the same row order, so callers get the
 * same rows either way.
 */
#include <algorithm>
#include <array>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "records/metrics_db.h"

namespace velmora {

namespace {

// A NULL column yields an empty string. The length comes from sqlite3_column_bytes, read after the
// text call, so embedded NUL bytes are kept.
std::string columnText(sqlite3_stmt* s, int column) {
  const unsigned char* text = sqlite3_column_text(s, column);
  if (text == nullptr) return {};
  return std::string(reinterpret_cast<const char*>(text),
                     static_cast<size_t>(sqlite3_column_bytes(s, column)));
}

// A NULL column reads as 0, which is what SUM-style totals want.
int64_t columnInt(sqlite3_stmt* s, int column) { return sqlite3_column_int64(s, column); }

// Callers treat a negative result as "absent", for example a turn with no reported token count.
int64_t columnIntOrMinusOne(sqlite3_stmt* s, int column) {
  return sqlite3_column_type(s, column) == SQLITE_NULL ? -1 : sqlite3_column_int64(s, column);
}

// The left side of a query's time filter. When the bound is at or before
// the oldest row, the filter keeps every row, and walking the time index then
// costs a table lookup per row that a plain scan does not; a unary plus makes
// SQLite scan instead. The predicate is the same either way, so the rows are.
std::string timeColumn(sqlite3* db, std::string_view table, std::string_view column,
                       int64_t sinceMs) {
  // The table and column names are spliced into the SQL unquoted, so only the fixed names used in
  // this file are passed in.
  std::string sql = "SELECT MIN(";
  sql += column;
  sql += ") FROM ";
  sql += table;
  const SqliteStatement s = prepareStatement(db, sql);
  // The scan hint is used only when the MIN query succeeds, returns an integer and sinceMs does
  // not exceed it. For example, with a minimum of 1000 and sinceMs 0 the result is
  // "+started_at_ms". An empty table gives a NULL MIN, so the plain column is returned.
  const bool everyRow = s && sqlite3_step(s.get()) == SQLITE_ROW &&
                        sqlite3_column_type(s.get(), 0) == SQLITE_INTEGER &&
                        sinceMs <= sqlite3_column_int64(s.get(), 0);
  std::string left = everyRow ? "+" : "";
  left += column;
  return left;
}

// Input tokens not served from cache. The OpenAI protocols report input with
// the cache reads included, the Anthropic ones without; summing the raw column
// would count OpenAI cache reads twice once a reader adds the cache reads back
// for the total input. Same rule as TokenUsage::inputFresh; NULL stays NULL.
constexpr std::string_view kFreshInputSum =
    "COALESCE(SUM(CASE WHEN input_includes_cached <> 0 "
    "THEN MAX(input_tokens - COALESCE(cache_read_tokens,0), 0) ELSE input_tokens END),0)";

// Lists the user tables for the audit. If the statement cannot be prepared, the list is empty.
std::vector<std::string> tableNames(sqlite3* db) {
  std::vector<std::string> tables;
  const SqliteStatement s = prepareStatement(
      db, "SELECT name FROM sqlite_master WHERE type='table' AND name NOT LIKE 'sqlite_%'");
  if (!s) return tables;
  while (sqlite3_step(s.get()) == SQLITE_ROW) tables.push_back(columnText(s.get(), 0));
  return tables;
}

struct ColumnInfo {
  std::string table;
  std::string name;
  std::string type;
};

std::vector<ColumnInfo> allColumns(sqlite3* db) {
  std::vector<ColumnInfo> columns;
  for (const std::string& table : tableNames(db)) {
    const SqliteStatement s = prepareStatement(db, "PRAGMA table_info(\"" + table + "\")");
    if (!s) continue;
    while (sqlite3_step(s.get()) == SQLITE_ROW) {
      columns.push_back({table, columnText(s.get(), 1), columnText(s.get(), 2)});
    }
  }
  return columns;
}

// The type is taken by value so it can be lowercased in place. An empty declared type, or one
// containing char, text, clob or blob, counts as able to hold text: "VARCHAR(20)" and "" do,
// "INTEGER" does not.
bool canHoldText(std::string type) {
  if (type.empty()) return true;
  for (char& c : type) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  for (const char* word : {"char", "text", "clob", "blob"}) {
    if (type.find(word) != std::string::npos) return true;
  }
  return false;
}

// Holds a read transaction for the length of a query, so that the rollup's
// version check and the statements see one state of the file. Inside a
// transaction someone else opened, the query runs as it is.
class ReadTransaction {
 public:
  // The transaction is begun only when the connection is in autocommit mode, meaning no
  // transaction is open, and BEGIN succeeds.
  explicit ReadTransaction(sqlite3* db)
      : db(db),
        began(sqlite3_get_autocommit(db) != 0 &&
              sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr) == SQLITE_OK) {}
  // The destructor ends only a transaction this object began. If COMMIT fails, it rolls back so
  // the connection is not left inside a transaction.
  ~ReadTransaction() {
    if (began && sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) {
      sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
    }
  }
  // Copying is disabled so that exactly one destructor ends the transaction.
  ReadTransaction(const ReadTransaction&) = delete;
  ReadTransaction& operator=(const ReadTransaction&) = delete;

  // Callers take the rollup path only when this is true. Inside a foreign transaction they go
  // straight to SQL.
  bool owned() const { return began; }

 private:
  sqlite3* db;
  bool began;
};

constexpr int64_t kHourMs = MetricsRollup::kHourMs;
// The lowest int64, so every hour index passes the `hour >= fromHour` test when the partial rollup
// is summed in full.
constexpr int64_t kAllHours = std::numeric_limits<int64_t>::min();

// Index of the first hour that starts at or after the time.
int64_t firstWholeHour(int64_t sinceMs) {
  // Division truncates toward zero, so the rounding also holds below zero. 2*kHourMs+1 gives 3,
  // exactly 2*kHourMs gives 2, and -kHourMs/2 gives 0.
  return sinceMs / kHourMs + (sinceMs % kHourMs > 0 ? 1 : 0);
}

// A window split into the whole hours the rollup answers for and the rows
// before the first of them, read into a small rollup of their own.
struct SplitWindow {
  // The rollup answers for hours with an index at or above this one.
  int64_t fromHour = 0;
  // Holds only the rows from sinceMs up to the start of fromHour, bounded by the same group limit.
  MetricsRollup partial;
};

// The flags choose which tables are read into the partial rollup; callers skip tables their query
// does not need. Any failed read returns nullopt, which sends the caller to the SQL path.
std::optional<SplitWindow> splitWindow(sqlite3* db, int64_t sinceMs, bool turns, bool entities,
                                       int64_t maxGroups) {
  SplitWindow window{firstWholeHour(sinceMs), MetricsRollup(maxGroups)};
  // endMs is the start of fromHour in milliseconds. If that product overflows, the read has no
  // upper bound.
  int64_t endMs = 0;
  // Past the last hour that starts within range, every row since is partial.
  const bool bounded = !__builtin_mul_overflow(window.fromHour, kHourMs, &endMs);
  // When sinceMs falls exactly on an hour start, there are no leading rows, so no SQL runs and the
  // partial rollup stays empty.
  if (bounded && endMs == sinceMs) return window;
  // Builds "SELECT cols FROM table WHERE t >= ?1 AND t < ?2", dropping the upper bound when the
  // window is unbounded. It returns false if the statement fails to prepare or any row fails to be
  // added.
  const auto read = [&](std::string_view columns, std::string_view table,
                        std::string_view timeColumn, bool entityRows) {
    std::string sql = "SELECT ";
    sql += columns;
    sql += " FROM ";
    sql += table;
    sql += " WHERE ";
    sql += timeColumn;
    sql += " >= ?1";
    if (bounded) {
      sql += " AND ";
      sql += timeColumn;
      sql += " < ?2";
    }
    const SqliteStatement s = prepareStatement(db, sql);
    if (!s) return false;
    sqlite3_bind_int64(s.get(), 1, sinceMs);
    if (bounded) sqlite3_bind_int64(s.get(), 2, endMs);
    return entityRows ? window.partial.addEntityRows(s.get()) : window.partial.addTurnRows(s.get());
  };
  if (turns && !read(kRollupTurnColumns, "turns", "started_at_ms", false)) return std::nullopt;
  if (entities && !read(kRollupEntityColumns, "entities", "observed_at_ms", true)) {
    return std::nullopt;
  }
  return window;
}

// The whole rollup contributes hours from fromHour on, and the partial rollup contributes all of
// its rows, both summed into the same accumulators. Any overflow or failure makes the caller fall
// back to SQL.
std::optional<MetricsTotals> rollupTotals(sqlite3* db, const MetricsRollup& whole,
                                          int64_t sinceMs, int64_t maxGroups) {
  const auto window = splitWindow(db, sinceMs, true, true, maxGroups);
  if (!window) return std::nullopt;
  TurnSums sums;
  int64_t entities = 0;
  if (!whole.sumTurns(window->fromHour, sums) || !window->partial.sumTurns(kAllHours, sums) ||
      !whole.sumEntities(window->fromHour, entities) ||
      !window->partial.sumEntities(kAllHours, entities)) {
    return std::nullopt;
  }
  MetricsTotals totals;
  totals.requests = sums.requests;
  // The fresh input count, matching kFreshInputSum on the SQL path.
  totals.input_tokens = sums.input_fresh;
  totals.output_tokens = sums.output_tokens;
  totals.cache_read_tokens = sums.cache_read_tokens;
  totals.cost_micros = sums.cost_micros;
  totals.cache_savings_micros = sums.cache_savings_micros;
  totals.tool_calls = sums.tool_calls;
  totals.entities_detected = entities;
  totals.unprotected_requests = sums.unprotected;
  totals.requests_with_unavailable_usage = sums.usage_unavailable;
  totals.entities_protected = sums.entities_protected;
  totals.pseudonyms_restored = sums.pseudonyms_restored;
  totals.blocked_requests = sums.blocked;
  totals.degraded_detections = sums.degraded;
  totals.failed_requests = sums.failed;
  totals.unpriced_requests = sums.unpriced;
  return totals;
}

// byApp groups by app, otherwise by model. Whole and partial rollups merge by name string into one
// map.
std::optional<std::vector<BreakdownRow>> rollupBreakdown(sqlite3* db, const MetricsRollup& whole,
                                                         bool byApp, int64_t sinceMs,
                                                         int64_t maxGroups) {
  const auto window = splitWindow(db, sinceMs, true, false, maxGroups);
  if (!window) return std::nullopt;
  std::map<std::string, TurnSums> groups;
  if (!whole.sumTurnsBy(byApp, window->fromHour, groups) ||
      !window->partial.sumTurnsBy(byApp, kAllHours, groups)) {
    return std::nullopt;
  }
  std::vector<BreakdownRow> rows;
  rows.reserve(groups.size());
  // One row per key, in the ascending key order of the map, before the stable sort by request
  // count.
  for (auto& [key, sums] : groups) {
    rows.push_back({key, sums.requests, sums.cost_micros, sums.input_fresh, sums.output_tokens,
                    sums.cache_read_tokens});
  }
  // The map gave ascending keys; equal counts keep that order, as in the SQL.
  std::stable_sort(rows.begin(), rows.end(), [](const BreakdownRow& a, const BreakdownRow& b) {
    return a.requests > b.requests;
  });
  return rows;
}

// Called only with bucketMs a whole number of hours. The map key is (bucket start, app), so
// iteration gives buckets ascending and, within a bucket, apps ascending, matching the SQL ORDER
// BY. Without byApp the app is an empty string.
std::optional<std::vector<SeriesBucket>> rollupSeries(sqlite3* db, const MetricsRollup& whole,
                                                      int64_t sinceMs, int64_t bucketMs,
                                                      bool byApp, int64_t maxGroups) {
  const auto window = splitWindow(db, sinceMs, true, false, maxGroups);
  if (!window) return std::nullopt;
  std::map<std::pair<int64_t, std::string>, TurnSums> groups;
  if (!whole.sumSeries(bucketMs, byApp, window->fromHour, groups) ||
      !window->partial.sumSeries(bucketMs, byApp, kAllHours, groups)) {
    return std::nullopt;
  }
  std::vector<SeriesBucket> buckets;
  buckets.reserve(groups.size());
  for (const auto& [key, sums] : groups) {
    buckets.push_back({key.first, key.second, sums.requests, sums.entities_protected,
                       sums.blocked, sums.unprotected, sums.input_fresh, sums.cache_read_tokens,
                       sums.output_tokens, sums.cost_micros});
  }
  return buckets;
}

// Reads only entity rows for the partial window. Ties on count keep the ascending type order of
// the map, matching the SQL "ORDER BY 2 DESC, 1 ASC".
std::optional<std::vector<EntityTypeCount>> rollupEntityCounts(sqlite3* db,
                                                                const MetricsRollup& whole,
                                                                int64_t sinceMs,
                                                                int64_t maxGroups) {
  const auto window = splitWindow(db, sinceMs, false, true, maxGroups);
  if (!window) return std::nullopt;
  std::map<std::string, EntitySums> types;
  if (!whole.sumEntitiesByType(window->fromHour, types) ||
      !window->partial.sumEntitiesByType(kAllHours, types)) {
    return std::nullopt;
  }
  std::vector<EntityTypeCount> rows;
  rows.reserve(types.size());
  for (const auto& [key, sums] : types) rows.push_back({key, sums.count});
  std::stable_sort(rows.begin(), rows.end(),
                   [](const EntityTypeCount& a, const EntityTypeCount& b) {
                     return a.count > b.count;
                   });
  return rows;
}

}  // namespace

// Calls currentRollup only when it owns the read transaction, and discards the result.
void MetricsDb::prepareStatistics() {
  const ReadTransaction read(db.get());
  if (read.owned()) currentRollup();
}

// Tries the rollup first. If it is unavailable or any rollup step fails, it computes the totals
// with two SQL aggregates.
MetricsTotals MetricsDb::totalsSince(int64_t sinceMs) {
  const ReadTransaction read(db.get());
  if (const MetricsRollup* whole = read.owned() ? currentRollup() : nullptr) {
    if (auto totals = rollupTotals(db.get(), *whole, sinceMs, kMaxRollupGroups)) return *totals;
  }
  MetricsTotals totals;
  // The selected columns are in the same order as the fields array below; the loop assigns by
  // position, so both lists must change together.
  const std::string turnsSql =
      "SELECT COUNT(*), " + std::string(kFreshInputSum) + ", COALESCE(SUM(output_tokens),0), "
      "COALESCE(SUM(cache_read_tokens),0), COALESCE(SUM(cost_micros),0), "
      "COALESCE(SUM(cache_savings_micros),0), COALESCE(SUM(tool_call_count),0), "
      "COALESCE(SUM(unprotected),0), COALESCE(SUM(entities_protected),0), "
      "COALESCE(SUM(pseudonyms_restored),0), COALESCE(SUM(blocked),0), "
      "COALESCE(SUM(detector_degraded),0), COALESCE(SUM(" + std::string(kUsageUnavailableCondition) +
      "),0), COALESCE(SUM(" + std::string(kFailedTurnCondition) + "),0), COALESCE(SUM(" +
      std::string(kUnpricedCondition) + "),0) FROM turns WHERE " +
      timeColumn(db.get(), "turns", "started_at_ms", sinceMs) + " >= ?";
  // If the statement fails to prepare or returns no row, the turn fields keep their defaults.
  if (const SqliteStatement s = prepareStatement(db.get(), turnsSql)) {
    sqlite3_bind_int64(s.get(), 1, sinceMs);
    if (sqlite3_step(s.get()) == SQLITE_ROW) {
      int64_t* const fields[] = {
          &totals.requests,
          &totals.input_tokens,
          &totals.output_tokens,
          &totals.cache_read_tokens,
          &totals.cost_micros,
          &totals.cache_savings_micros,
          &totals.tool_calls,
          &totals.unprotected_requests,
          &totals.entities_protected,
          &totals.pseudonyms_restored,
          &totals.blocked_requests,
          &totals.degraded_detections,
          &totals.requests_with_unavailable_usage,
          &totals.failed_requests,
          &totals.unpriced_requests,
      };
      // Assigns SELECT column i to fields[i].
      for (int i = 0; i < static_cast<int>(std::size(fields)); ++i) {
        *fields[i] = columnInt(s.get(), i);
      }
    }
  }
  // The entity count is read separately from the entities table, with its own time column hint.
  const std::string entitiesSql = "SELECT COALESCE(SUM(count),0) FROM entities WHERE " +
                                  timeColumn(db.get(), "entities", "observed_at_ms", sinceMs) +
                                  " >= ?";
  if (const SqliteStatement s = prepareStatement(db.get(), entitiesSql)) {
    sqlite3_bind_int64(s.get(), 1, sinceMs);
    if (sqlite3_step(s.get()) == SQLITE_ROW) totals.entities_detected = columnInt(s.get(), 0);
  }
  return totals;
}

// Same rollup-then-SQL order as totalsSince. On a prepare failure the SQL path returns an empty
// list.
std::vector<EntityTypeCount> MetricsDb::entityCountsSince(int64_t sinceMs) {
  const ReadTransaction read(db.get());
  if (const MetricsRollup* whole = read.owned() ? currentRollup() : nullptr) {
    if (auto rows = rollupEntityCounts(db.get(), *whole, sinceMs, kMaxRollupGroups)) {
      return std::move(*rows);
    }
  }
  std::vector<EntityTypeCount> rows;
  const SqliteStatement s = prepareStatement(
      db.get(), "SELECT entity_type, SUM(count) FROM entities WHERE " +
                    timeColumn(db.get(), "entities", "observed_at_ms", sinceMs) +
                    " >= ? GROUP BY entity_type ORDER BY 2 DESC, 1 ASC");
  if (!s) return rows;
  sqlite3_bind_int64(s.get(), 1, sinceMs);
  while (sqlite3_step(s.get()) == SQLITE_ROW) {
    rows.push_back({columnText(s.get(), 0), columnInt(s.get(), 1)});
  }
  return rows;
}

std::vector<BreakdownRow> MetricsDb::breakdownByModel(int64_t sinceMs) {
  return breakdownBy("model", sinceMs);
}

std::vector<BreakdownRow> MetricsDb::breakdownByApp(int64_t sinceMs) {
  return breakdownBy("app", sinceMs);
}

// `column` is always one of the two fixed names above, never client text.
std::vector<BreakdownRow> MetricsDb::breakdownBy(std::string_view column, int64_t sinceMs) {
  const ReadTransaction read(db.get());
  if (const MetricsRollup* whole = read.owned() ? currentRollup() : nullptr) {
    if (auto rows = rollupBreakdown(db.get(), *whole, column == "app", sinceMs, kMaxRollupGroups)) {
      return std::move(*rows);
    }
  }
  std::vector<BreakdownRow> rows;
  std::string sql = "SELECT ";
  sql += column;
  sql += ", COUNT(*), COALESCE(SUM(cost_micros),0), ";
  sql += kFreshInputSum;
  sql +=
      ", COALESCE(SUM(output_tokens),0), COALESCE(SUM(cache_read_tokens),0) FROM turns WHERE ";
  sql += timeColumn(db.get(), "turns", "started_at_ms", sinceMs);
  sql += " >= ? GROUP BY ";
  sql += column;
  // Equal counts in ascending order of the key, the order the rollup gives.
  sql += " ORDER BY COUNT(*) DESC, 1 ASC";
  const SqliteStatement s = prepareStatement(db.get(), sql);
  if (!s) return rows;
  sqlite3_bind_int64(s.get(), 1, sinceMs);
  while (sqlite3_step(s.get()) == SQLITE_ROW) {
    BreakdownRow row;
    // Column positions follow the SELECT: key, count, cost, fresh input, output, cache reads.
    row.key = columnText(s.get(), 0);
    row.requests = columnInt(s.get(), 1);
    row.cost_micros = columnInt(s.get(), 2);
    row.input_tokens = columnInt(s.get(), 3);
    row.output_tokens = columnInt(s.get(), 4);
    row.cache_read_tokens = columnInt(s.get(), 5);
    rows.push_back(std::move(row));
  }
  return rows;
}

// groupByApp adds the app to the grouping. Rows come back ordered by bucket start and then app.
std::vector<SeriesBucket> MetricsDb::timeSeries(int64_t sinceMs, int64_t bucketMs,
                                                bool groupByApp) {
  std::vector<SeriesBucket> buckets;
  // A zero or negative width would divide by zero, both in the SQL and in the rollup's
  // bucketStart, so such widths return nothing.
  if (bucketMs <= 0) return buckets;
  const ReadTransaction read(db.get());
  // Buckets of whole hours add up hours; others need the rows' own times.
  if (bucketMs % kHourMs == 0) {
    if (const MetricsRollup* whole = read.owned() ? currentRollup() : nullptr) {
      if (auto rows = rollupSeries(db.get(), *whole, sinceMs, bucketMs, groupByApp,
                                   kMaxRollupGroups)) {
        return std::move(*rows);
      }
    }
  }
  // SQLite integer division truncates toward zero, so with ?1 = 5000 a start of 7500 falls in
  // bucket 5000 and -7500 in bucket -5000. The rollup's bucketStart reproduces that rule.
  std::string sql = "SELECT (started_at_ms / ?1) * ?1 AS bucket";
  if (groupByApp) sql += ", app";
  sql +=
      ", COUNT(*), COALESCE(SUM(entities_protected),0), COALESCE(SUM(blocked),0), "
      "COALESCE(SUM(unprotected),0), ";
  sql += kFreshInputSum;
  sql +=
      ", COALESCE(SUM(cache_read_tokens),0), COALESCE(SUM(output_tokens),0), "
      "COALESCE(SUM(cost_micros),0) FROM turns WHERE ";
  sql += timeColumn(db.get(), "turns", "started_at_ms", sinceMs);
  sql += " >= ?2 GROUP BY bucket";
  if (groupByApp) sql += ", app";
  sql += groupByApp ? " ORDER BY bucket ASC, app ASC" : " ORDER BY bucket ASC";
  const SqliteStatement s = prepareStatement(db.get(), sql);
  if (!s) return buckets;
  sqlite3_bind_int64(s.get(), 1, bucketMs);
  sqlite3_bind_int64(s.get(), 2, sinceMs);
  while (sqlite3_step(s.get()) == SQLITE_ROW) {
    SeriesBucket bucket;
    // The column index advances one extra step when the app column is present, so later fields
    // stay aligned.
    int column = 0;
    bucket.start_ms = columnInt(s.get(), column++);
    if (groupByApp) bucket.app = columnText(s.get(), column++);
    bucket.requests = columnInt(s.get(), column++);
    bucket.entities_protected = columnInt(s.get(), column++);
    bucket.blocked_requests = columnInt(s.get(), column++);
    bucket.unprotected_requests = columnInt(s.get(), column++);
    bucket.input_tokens = columnInt(s.get(), column++);
    bucket.cache_read_tokens = columnInt(s.get(), column++);
    bucket.output_tokens = columnInt(s.get(), column++);
    bucket.cost_micros = columnInt(s.get(), column++);
    buckets.push_back(std::move(bucket));
  }
  return buckets;
}

// Reads rows directly, with no rollup and no transaction. Newest rows come first, and id breaks
// ties between equal start times. A negative limit means no limit to SQLite.
std::vector<TurnRow> MetricsDb::recentTurns(int32_t limit, int64_t sinceMs) {
  std::vector<TurnRow> rows;
  const SqliteStatement s = prepareStatement(
      db.get(),
      "SELECT started_at_ms, app, model, protocol, input_tokens, cache_read_tokens, "
      "output_tokens, cost_micros, cache_savings_micros, duration_ms, ttft_ms, tool_call_count, "
      "cost_complete, unprotected, input_includes_cached, blocked, degrade_reason, status, error_message "
      "FROM turns "
      "WHERE started_at_ms >= ? ORDER BY started_at_ms DESC, id DESC LIMIT ?");
  if (!s) return rows;
  sqlite3_bind_int64(s.get(), 1, sinceMs);
  sqlite3_bind_int(s.get(), 2, limit);
  while (sqlite3_step(s.get()) == SQLITE_ROW) {
    TurnRow row;
    row.started_at_ms = columnInt(s.get(), 0);
    row.app = columnText(s.get(), 1);
    row.model = columnText(s.get(), 2);
    row.protocol = columnText(s.get(), 3);
    // The raw input count is kept local; only the derived fresh count is stored in the row.
    const int64_t input = columnIntOrMinusOne(s.get(), 4);
    row.cache_read = columnIntOrMinusOne(s.get(), 5);
    row.output = columnIntOrMinusOne(s.get(), 6);
    row.cost_micros = columnInt(s.get(), 7);
    row.cache_savings_micros = columnInt(s.get(), 8);
    row.duration_ms = columnInt(s.get(), 9);
    row.ttft_ms = columnIntOrMinusOne(s.get(), 10);
    row.tool_calls = columnInt(s.get(), 11);
    row.cost_complete = columnInt(s.get(), 12) != 0;
    row.unprotected = columnInt(s.get(), 13) != 0;
    const bool includesCached = columnInt(s.get(), 14) != 0;
    row.blocked = columnInt(s.get(), 15) != 0;
    row.reason = columnText(s.get(), 16);
    row.status = columnIntOrMinusOne(s.get(), 17);
    row.error_message = columnText(s.get(), 18);
    // Same rule as TokenUsage::inputFresh, with -1 standing for "absent".
    if (input < 0) {
      row.input_fresh = -1;
    } else if (includesCached) {
      const int64_t cached = std::max<int64_t>(row.cache_read, 0);
      row.input_fresh = cached < input ? input - cached : 0;
    } else {
      row.input_fresh = input;
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

// Reports, as "table.column", every column that could hold text but is not in the known list. Its
// declared type alone decides whether it could.
std::vector<std::string> MetricsDb::textColumnAudit() {
  // The array size is fixed at 10 and must equal the number of entries.
  static constexpr std::array<std::string_view, 10> kKnownText = {
      "turns.app",          "turns.model",   "turns.protocol",       "turns.degrade_reason",
      "turns.error_message", "entities.app", "entities.entity_type", "entities.tier",
      "entities.origin",    "entities.lang",
  };
  std::vector<std::string> unexpected;
  for (const ColumnInfo& column : allColumns(db.get())) {
    if (!canHoldText(column.type)) continue;
    std::string qualified = column.table + "." + column.name;
    if (std::find(kKnownText.begin(), kKnownText.end(), qualified) == kKnownText.end()) {
      unexpected.push_back(std::move(qualified));
    }
  }
  return unexpected;
}

std::vector<std::string> MetricsDb::listColumns() {
  std::vector<std::string> names;
  for (const ColumnInfo& column : allColumns(db.get())) {
    names.push_back(column.table + "." + column.name);
  }
  return names;
}

}  // namespace velmora
