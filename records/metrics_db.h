#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "observe/turn_record.h"
#include "records/entity_record.h"
#include "records/metrics_rollup.h"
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

// How much of a batch reached the file before a write failed.
struct BatchProgress {
  size_t turns = 0;  // the first this many turns
  bool entities = false;
};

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
  // Writes the records in as few transactions as the pruning cadence allows
  // (the entities in the first). Throws on a failed write, with that
  // transaction's rows rolled back; `written`, when given, then says what the
  // earlier transactions committed. Not inside a transaction of the caller's.
  void insertBatch(const std::vector<TurnRecord>& turns, const std::vector<EntityRecord>& entities,
                   BatchProgress* written = nullptr);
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
  // Builds the sums the statistics read from, so that the first read after
  // start-up does not pay for the scan. Never throws because of the database.
  void prepareStatistics();

  // Schema inspections: text-capable columns beyond the known ones, and every
  // column, each as "table.column".
  std::vector<std::string> textColumnAudit();
  std::vector<std::string> listColumns();

 private:
  // The insert statements are prepared once and kept.
  sqlite3_stmt* kept(SqliteStatement& slot, std::string_view sql);
  // One row; the turn's row id, the entity's observation time.
  int64_t writeTurn(const TurnRecord& turn);
  int64_t writeEntity(const EntityRecord& entity);
  void pruneTable(const std::string& table, int64_t keepRows);
  void pruneTurnsWithRollup(const std::string& sql, int64_t keepRows);
  void pruneEntitiesWithRollup(const std::string& sql);
  static int onWalCommit(void* self, sqlite3* connection, const char* schema, int frames);
  std::vector<BreakdownRow> breakdownBy(std::string_view column, int64_t sinceMs);
  void migrateIfNeeded();
  void addAnswerColumnsIfNeeded();
  // The rollup as of the file's current content, built when missing; null
  // when the SQL has to answer. Call inside a read transaction.
  const MetricsRollup* currentRollup();
  // Forgets the rollup; the next read builds it again.
  void dropRollup();

  // Groups beyond which the rollup is given up and the SQL answers alone:
  // client-chosen names could otherwise make every row a group of its own.
  static constexpr int64_t kMaxRollupGroups = 20'000;

  SqliteConnection db;
  // After the connection, so they are finalised before it closes.
  SqliteStatement insertTurnStatement;
  SqliteStatement insertEntityStatement;
  int64_t maxTurnRows = 200000;
  int64_t maxEntityRows = 200000;
  int64_t pruneCountdown = 0;
  // True while a pruning runs, including the commit of the insert that
  // triggers it; checkpoints wait until it is over.
  bool pruning = false;
  // Built by the first read that needs it, then kept up to date by this
  // connection's inserts and prunings. Writes by other connections show in
  // PRAGMA data_version, which then differs from rollupVersion.
  std::unique_ptr<MetricsRollup> rollup;
  int64_t rollupVersion = 0;
  // The last build failed (too many groups, a value SQL sums differently, a
  // failed read) at rollupVersion; it is tried again after a change.
  bool rollupRefused = false;
};

}  // namespace velmora
