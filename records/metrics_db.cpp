#include "records/metrics_db.h"

#include <algorithm>
#include <limits>
#include <stdexcept>

#include "records/private_file.h"

namespace velmora {

namespace {

constexpr const char* kEntitiesTableSql =
    "CREATE TABLE IF NOT EXISTS entities (  id INTEGER PRIMARY KEY AUTOINCREMENT,  ";

constexpr const char* kTurnColumns =
    "id, started_at_ms, app, model, protocol, request_bytes, response_bytes, message_count, "
    "input_tokens, output_tokens, cache_read_tokens, cache_write_tokens, reasoning_tokens, "
    "tool_call_count, tool_argument_bytes, ttft_ms, duration_ms, cost_micros, "
    "cache_savings_micros, cost_complete, unprotected, input_includes_cached, "
    "entities_protected, pseudonyms_restored, blocked, detector_degraded, degrade_reason";

constexpr const char* kTurnSelectColumns =
    "id, started_at_ms, app, model, protocol, request_bytes, response_bytes, "
    "NULLIF(message_count, 0), "
    "input_tokens, output_tokens, cache_read_tokens, cache_write_tokens, reasoning_tokens, "
    "tool_call_count, tool_argument_bytes, ttft_ms, duration_ms, cost_micros, "
    "cache_savings_micros, cost_complete, unprotected, input_includes_cached, "
    "entities_protected, pseudonyms_restored, blocked, detector_degraded, degrade_reason";

std::string entitiesTableSql() {
  return std::string(kEntitiesTableSql) + integerColumnSql("observed_at_ms") +
         ",  app TEXT NOT NULL,  entity_type TEXT NOT NULL,  tier TEXT NOT NULL,  "
         "origin TEXT NOT NULL,  lang TEXT NOT NULL,  " +
         integerColumnSql("count") + ")";
}

// What the turns table declares of one column: absent, or present and
// whether it is NOT NULL. Reading the table information never fails the
// start-up: when it cannot be read, every column is taken as current.
struct ColumnState {
  bool present = false;
  bool notNull = false;
};

ColumnState turnsColumn(sqlite3* db, std::string_view column) {
  const SqliteStatement info = prepareStatement(db, "PRAGMA table_info(turns)");
  if (!info) return {true, false};
  while (sqlite3_step(info.get()) == SQLITE_ROW) {
    const unsigned char* name = sqlite3_column_text(info.get(), 1);
    if (name == nullptr) continue;
    const std::string_view nameView(reinterpret_cast<const char*>(name),
                                    static_cast<size_t>(sqlite3_column_bytes(info.get(), 1)));
    if (nameView == column) return {true, sqlite3_column_int64(info.get(), 3) != 0};
  }
  return {};
}

// Whether the turns table still declares message_count NOT NULL.
bool messageCountIsNotNull(sqlite3* db) { return turnsColumn(db, "message_count").notNull; }

}  // namespace

void execOrThrow(sqlite3* db, const std::string& sql) {
  char* message = nullptr;
  if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &message) == SQLITE_OK) return;
  std::string text = "metrics: ";
  text += message != nullptr ? message : "unknown error";
  sqlite3_free(message);
  throw std::runtime_error(text);
}

std::string integerColumnSql(std::string_view name) {
  std::string sql(name);
  sql += " INTEGER NOT NULL CHECK(typeof(";
  sql += name;
  sql += ") IN ('integer','null'))";
  return sql;
}

std::string nullableIntegerColumnSql(std::string_view name) {
  std::string sql(name);
  sql += " INTEGER CHECK(typeof(";
  sql += name;
  sql += ") IN ('integer','null'))";
  return sql;
}

std::string turnsTableSql(std::string_view table) {
  struct Column {
    const char* name;
    bool required;
  };
  static constexpr Column kColumns[] = {
      {"request_bytes", true},
      {"response_bytes", true},
      {"message_count", false},
      {"input_tokens", false},
      {"output_tokens", false},
      {"cache_read_tokens", false},
      {"cache_write_tokens", false},
      {"reasoning_tokens", false},
      {"tool_call_count", true},
      {"tool_argument_bytes", true},
      {"ttft_ms", false},
      {"duration_ms", true},
      {"cost_micros", true},
      {"cache_savings_micros", true},
      {"cost_complete", true},
      {"unprotected", true},
      {"input_includes_cached", true},
      {"entities_protected", true},
      {"pseudonyms_restored", true},
      {"blocked", true},
      {"detector_degraded", true},
  };
  std::string sql = "CREATE TABLE IF NOT EXISTS ";
  sql += table;
  sql += " (  id INTEGER PRIMARY KEY AUTOINCREMENT,  ";
  sql += integerColumnSql("started_at_ms");
  sql += ",  app TEXT NOT NULL,  model TEXT NOT NULL,  protocol TEXT NOT NULL,  ";
  bool first = true;
  for (const Column& column : kColumns) {
    if (!first) sql += ",  ";
    first = false;
    sql += column.required ? integerColumnSql(column.name) : nullableIntegerColumnSql(column.name);
  }
  sql += ",  degrade_reason TEXT,  ";
  sql += nullableIntegerColumnSql("status");
  sql += ",  error_message TEXT)";
  return sql;
}

MetricsDb::MetricsDb(const std::string& path) {
  prepareOwnerOnlyDatabase(path);
  sqlite3* raw = nullptr;
  const int rc = sqlite3_open(path.c_str(), &raw);
  SqliteConnection opened(raw);
  if (rc != SQLITE_OK) {
    const char* message = raw != nullptr ? sqlite3_errmsg(raw) : nullptr;
    throw std::runtime_error("metrics: cannot open " + path + ": " +
                             (message != nullptr ? message : "unknown error"));
  }
  db = std::move(opened);

  velmora::execOrThrow(db.get(), "PRAGMA journal_mode=WAL");
  velmora::execOrThrow(db.get(), "PRAGMA secure_delete=ON");
  velmora::execOrThrow(db.get(), "PRAGMA foreign_keys=ON");
  sqlite3_wal_hook(db.get(), &MetricsDb::onWalCommit, this);
  velmora::execOrThrow(db.get(), turnsTableSql("turns"));
  migrateIfNeeded();
  addAnswerColumnsIfNeeded();
  velmora::execOrThrow(db.get(),
                       "CREATE INDEX IF NOT EXISTS turns_started_at ON turns(started_at_ms)");
  velmora::execOrThrow(db.get(), entitiesTableSql());
  velmora::execOrThrow(
      db.get(), "CREATE INDEX IF NOT EXISTS entities_observed_at ON entities(observed_at_ms)");
}

MetricsDb::~MetricsDb() = default;

// SQLite's automatic checkpoint (passive, once the log holds 1000 frames),
// except that it never runs inside a pruning: the checkpoint's copy and syncs
// on top of the pruning's deletes would make one insert stall the event loop
// for both. It runs at the next commit instead.
int MetricsDb::onWalCommit(void* self, sqlite3* connection, const char* schema, int frames) {
  constexpr int kCheckpointFrames = 1000;
  if (frames >= kCheckpointFrames && !static_cast<MetricsDb*>(self)->pruning) {
    sqlite3_wal_checkpoint_v2(connection, schema, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
  }
  return SQLITE_OK;
}

// The statement may change the tables in any way, or open a transaction that
// is later rolled back; the rollup is built again from what the file holds.
void MetricsDb::execOrThrow(const std::string& sql) {
  dropRollup();
  velmora::execOrThrow(db.get(), sql);
}

void MetricsDb::dropRollup() {
  rollup.reset();
  rollupRefused = false;
}

const MetricsRollup* MetricsDb::currentRollup() {
  // Changes only when another connection committed, which this connection's
  // own upkeep of the rollup cannot have seen.
  const SqliteStatement versionQuery = prepareStatement(db.get(), "PRAGMA data_version");
  if (!versionQuery || sqlite3_step(versionQuery.get()) != SQLITE_ROW) {
    dropRollup();
    return nullptr;
  }
  const int64_t version = sqlite3_column_int64(versionQuery.get(), 0);
  if (version == rollupVersion && (rollup || rollupRefused)) return rollup.get();

  dropRollup();
  rollupVersion = version;
  // The id the last row before the next pruning will get (ids follow the
  // AUTOINCREMENT sequence, which may be past the largest id left), less the
  // rows that pruning keeps: where it will cut.
  const SqliteStatement lastId = prepareStatement(
      db.get(),
      "SELECT MAX(COALESCE((SELECT MAX(id) FROM turns), 0), "
      "COALESCE((SELECT seq FROM sqlite_sequence WHERE name = 'turns'), 0))");
  if (!lastId || sqlite3_step(lastId.get()) != SQLITE_ROW) {
    rollupRefused = true;
    return nullptr;
  }
  const __int128 nextPruneBound = static_cast<__int128>(sqlite3_column_int64(lastId.get(), 0)) +
                                  std::max<int64_t>(pruneCountdown, 1) - maxTurnRows;
  auto built = std::make_unique<MetricsRollup>(
      kMaxRollupGroups,
      static_cast<int64_t>(std::clamp<__int128>(nextPruneBound,
                                                std::numeric_limits<int64_t>::min(),
                                                std::numeric_limits<int64_t>::max())));
  const SqliteStatement turns =
      prepareStatement(db.get(), "SELECT " + std::string(kRollupTurnColumns) + " FROM turns");
  const SqliteStatement entities = prepareStatement(
      db.get(), "SELECT " + std::string(kRollupEntityColumns) + " FROM entities");
  if (!turns || !entities || !built->addTurnRows(turns.get()) ||
      !built->addEntityRows(entities.get())) {
    rollupRefused = true;
    return nullptr;
  }
  rollup = std::move(built);
  return rollup.get();
}

// Older files declared message_count NOT NULL and stored 0 for "unknown";
// rebuild the table once so that the column takes NULL.
void MetricsDb::migrateIfNeeded() {
  if (!messageCountIsNotNull(db.get())) return;
  velmora::execOrThrow(db.get(), "BEGIN IMMEDIATE");
  try {
    velmora::execOrThrow(db.get(), "DROP TABLE IF EXISTS turns_migrating");
    velmora::execOrThrow(db.get(), turnsTableSql("turns_migrating"));
    velmora::execOrThrow(db.get(), std::string("INSERT INTO turns_migrating (") + kTurnColumns +
                                       ") SELECT " + kTurnSelectColumns + " FROM turns");
    velmora::execOrThrow(db.get(), "DROP TABLE turns");
    velmora::execOrThrow(db.get(), "ALTER TABLE turns_migrating RENAME TO turns");
  } catch (...) {
    sqlite3_exec(db.get(), "ROLLBACK", nullptr, nullptr, nullptr);
    throw;
  }
  velmora::execOrThrow(db.get(), "COMMIT");
}

// Files written before turns kept the status their client was answered with
// and an error answer's message gain both columns, NULL in every old row; the
// rows and everything else stay as they were.
void MetricsDb::addAnswerColumnsIfNeeded() {
  const bool status = turnsColumn(db.get(), "status").present;
  const bool message = turnsColumn(db.get(), "error_message").present;
  if (status && message) return;
  velmora::execOrThrow(db.get(), "BEGIN IMMEDIATE");
  try {
    if (!status) velmora::execOrThrow(db.get(), "ALTER TABLE turns ADD COLUMN " + nullableIntegerColumnSql("status"));
    if (!message) velmora::execOrThrow(db.get(), "ALTER TABLE turns ADD COLUMN error_message TEXT");
  } catch (...) {
    sqlite3_exec(db.get(), "ROLLBACK", nullptr, nullptr, nullptr);
    throw;
  }
  velmora::execOrThrow(db.get(), "COMMIT");
}

}  // namespace velmora
