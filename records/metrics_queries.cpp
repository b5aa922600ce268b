#include <algorithm>
#include <array>
#include <string>
#include <vector>

#include "records/metrics_db.h"

namespace velmora {

namespace {

std::string columnText(sqlite3_stmt* s, int column) {
  const unsigned char* text = sqlite3_column_text(s, column);
  if (text == nullptr) return {};
  return std::string(reinterpret_cast<const char*>(text),
                     static_cast<size_t>(sqlite3_column_bytes(s, column)));
}

int64_t columnInt(sqlite3_stmt* s, int column) { return sqlite3_column_int64(s, column); }

int64_t columnIntOrMinusOne(sqlite3_stmt* s, int column) {
  return sqlite3_column_type(s, column) == SQLITE_NULL ? -1 : sqlite3_column_int64(s, column);
}

// The left side of a query's time filter. When the bound is at or before
// the oldest row, the filter keeps every row, and walking the time index then
// costs a table lookup per row that a plain scan does not; a unary plus makes
// SQLite scan instead. The predicate is the same either way, so the rows are.
std::string timeColumn(sqlite3* db, std::string_view table, std::string_view column,
                       int64_t sinceMs) {
  std::string sql = "SELECT MIN(";
  sql += column;
  sql += ") FROM ";
  sql += table;
  const SqliteStatement s = prepareStatement(db, sql);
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

}  // namespace

MetricsTotals MetricsDb::totalsSince(int64_t sinceMs) {
  MetricsTotals totals;
  const std::string turnsSql =
      "SELECT COUNT(*), " + std::string(kFreshInputSum) + ", COALESCE(SUM(output_tokens),0), "
      "COALESCE(SUM(cache_read_tokens),0), COALESCE(SUM(cost_micros),0), "
      "COALESCE(SUM(cache_savings_micros),0), COALESCE(SUM(tool_call_count),0), "
      "COALESCE(SUM(unprotected),0), COALESCE(SUM(entities_protected),0), "
      "COALESCE(SUM(pseudonyms_restored),0), COALESCE(SUM(blocked),0), "
      "COALESCE(SUM(detector_degraded),0), COALESCE(SUM(CASE WHEN input_tokens IS NULL AND "
      "output_tokens IS NULL THEN 1 ELSE 0 END),0) FROM turns WHERE " +
      timeColumn(db.get(), "turns", "started_at_ms", sinceMs) + " >= ?";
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
      };
      for (int i = 0; i < static_cast<int>(std::size(fields)); ++i) {
        *fields[i] = columnInt(s.get(), i);
      }
    }
  }
  const std::string entitiesSql = "SELECT COALESCE(SUM(count),0) FROM entities WHERE " +
                                  timeColumn(db.get(), "entities", "observed_at_ms", sinceMs) +
                                  " >= ?";
  if (const SqliteStatement s = prepareStatement(db.get(), entitiesSql)) {
    sqlite3_bind_int64(s.get(), 1, sinceMs);
    if (sqlite3_step(s.get()) == SQLITE_ROW) totals.entities_detected = columnInt(s.get(), 0);
  }
  return totals;
}

std::vector<EntityTypeCount> MetricsDb::entityCountsSince(int64_t sinceMs) {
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
  sql += " ORDER BY COUNT(*) DESC";
  const SqliteStatement s = prepareStatement(db.get(), sql);
  if (!s) return rows;
  sqlite3_bind_int64(s.get(), 1, sinceMs);
  while (sqlite3_step(s.get()) == SQLITE_ROW) {
    BreakdownRow row;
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

std::vector<SeriesBucket> MetricsDb::timeSeries(int64_t sinceMs, int64_t bucketMs,
                                                bool groupByApp) {
  std::vector<SeriesBucket> buckets;
  if (bucketMs <= 0) return buckets;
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
  sql += " ORDER BY bucket ASC";
  const SqliteStatement s = prepareStatement(db.get(), sql);
  if (!s) return buckets;
  sqlite3_bind_int64(s.get(), 1, bucketMs);
  sqlite3_bind_int64(s.get(), 2, sinceMs);
  while (sqlite3_step(s.get()) == SQLITE_ROW) {
    SeriesBucket bucket;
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

std::vector<TurnRow> MetricsDb::recentTurns(int32_t limit, int64_t sinceMs) {
  std::vector<TurnRow> rows;
  const SqliteStatement s = prepareStatement(
      db.get(),
      "SELECT started_at_ms, app, model, protocol, input_tokens, cache_read_tokens, "
      "output_tokens, cost_micros, cache_savings_micros, duration_ms, ttft_ms, tool_call_count, "
      "cost_complete, unprotected, input_includes_cached FROM turns WHERE started_at_ms >= ? "
      "ORDER BY started_at_ms DESC, id DESC LIMIT ?");
  if (!s) return rows;
  sqlite3_bind_int64(s.get(), 1, sinceMs);
  sqlite3_bind_int(s.get(), 2, limit);
  while (sqlite3_step(s.get()) == SQLITE_ROW) {
    TurnRow row;
    row.started_at_ms = columnInt(s.get(), 0);
    row.app = columnText(s.get(), 1);
    row.model = columnText(s.get(), 2);
    row.protocol = columnText(s.get(), 3);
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

std::vector<std::string> MetricsDb::textColumnAudit() {
  static constexpr std::array<std::string_view, 9> kKnownText = {
      "turns.app",     "turns.model",          "turns.protocol", "turns.degrade_reason",
      "entities.app",  "entities.entity_type", "entities.tier",  "entities.origin",
      "entities.lang",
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
