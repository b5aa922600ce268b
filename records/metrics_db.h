#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "observe/turn_record.h"
#include "records/entity_record.h"
#include "records/metrics_rows.h"
#include "records/sqlite_handle.h"

namespace velmora {

// Runs one or more statements, discarding any rows; throws std::runtime_error
// "metrics: <SQLite message>" on failure.
void execOrThrow(sqlite3* db, const std::string& sql);

// "<name> INTEGER NOT NULL CHECK(typeof(<name>) IN ('integer','null'))"
std::string integerColumnSql(std::string_view name);
// As integerColumnSql, without NOT NULL.
std::string nullableIntegerColumnSql(std::string_view name);
// CREATE TABLE statement with the layout of `turns` under the given name.
std::string turnsTableSql(std::string_view table);

// The metrics database: one connection to metrics.sqlite, used from the
// event-loop thread only.
class MetricsDb {
 public:
  // Opens or creates the file and brings the schema up to date; throws
  // std::runtime_error with a "metrics: " message on any failure.
  explicit MetricsDb(const std::string& path);
  ~MetricsDb();
  MetricsDb(const MetricsDb&) = delete;
  MetricsDb& operator=(const MetricsDb&) = delete;

  void execOrThrow(const std::string& sql);

  // Writing and pruning.
  void insertTurn(const TurnRecord& turn);
  void insertEntity(const EntityRecord& entity);
  void pruneNow();
  void setRowLimits(int64_t turnRows, int64_t entityRows);
  // Successful turn inserts left before the next pruning (0 or less: the next one prunes).
  int64_t insertsUntilPrune() const { return pruneCountdown; }

  // Statistics; none of them throws because of the database.
  MetricsTotals totalsSince(int64_t sinceMs);
  std::vector<EntityTypeCount> entityCountsSince(int64_t sinceMs);
  std::vector<BreakdownRow> breakdownByModel(int64_t sinceMs);
  std::vector<BreakdownRow> breakdownByApp(int64_t sinceMs);
  std::vector<SeriesBucket> timeSeries(int64_t sinceMs, int64_t bucketMs, bool groupByApp);
  std::vector<TurnRow> recentTurns(int32_t limit, int64_t sinceMs);

  // Schema inspections: text-capable columns beyond the known ones, and every
  // column, each as "table.column".
  std::vector<std::string> textColumnAudit();
  std::vector<std::string> listColumns();

 private:
  void pruneTable(const std::string& table, int64_t keepRows);
  static int onWalCommit(void* self, sqlite3* connection, const char* schema, int frames);
  std::vector<BreakdownRow> breakdownBy(std::string_view column, int64_t sinceMs);
  void migrateIfNeeded();

  SqliteConnection db;
  int64_t maxTurnRows = 200000;
  int64_t maxEntityRows = 200000;
  int64_t pruneCountdown = 0;
  // True while a pruning runs, including the commit of the insert that
  // triggers it; checkpoints wait until it is over.
  bool pruning = false;
};

}  // namespace velmora
