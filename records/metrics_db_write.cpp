#include <optional>
#include <stdexcept>
#include <string>

#include "observe/clocks.h"
#include "observe/protocol.h"
#include "records/metrics_db.h"

namespace velmora {

namespace {

constexpr std::string_view kInsertTurnSql =
    "INSERT INTO turns (started_at_ms, app, model, protocol, request_bytes, response_bytes, "
    "message_count, input_tokens, output_tokens, cache_read_tokens, cache_write_tokens, "
    "reasoning_tokens, tool_call_count, tool_argument_bytes, ttft_ms, duration_ms, cost_micros, "
    "cache_savings_micros, cost_complete, unprotected, input_includes_cached, "
    "entities_protected, pseudonyms_restored, blocked, detector_degraded, degrade_reason) "
    "VALUES (?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?)";

constexpr std::string_view kInsertEntitySql =
    "INSERT INTO entities (observed_at_ms, app, entity_type, tier, origin, lang, count) "
    "VALUES (?,?,?,?,?,?,?)";

std::string connectionMessage(sqlite3* db) {
  const char* message = sqlite3_errmsg(db);
  return message != nullptr ? message : "unknown error";
}

SqliteStatement prepareOrThrow(sqlite3* db, std::string_view sql) {
  SqliteStatement statement = prepareStatement(db, sql);
  if (!statement) throw std::runtime_error("metrics: prepare failed: " + connectionMessage(db));
  return statement;
}

// Binding only fails on an out-of-range index or out of memory; the step then
// reports it, so bind results are not checked one by one.
void bindInt(sqlite3_stmt* s, int index, int64_t value) { sqlite3_bind_int64(s, index, value); }

void bindFlag(sqlite3_stmt* s, int index, bool value) { sqlite3_bind_int(s, index, value ? 1 : 0); }

void bindText(sqlite3_stmt* s, int index, std::string_view text) {
  sqlite3_bind_text64(s, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
}

void bindOptional(sqlite3_stmt* s, int index, const std::optional<int64_t>& value) {
  if (value) {
    sqlite3_bind_int64(s, index, *value);
  } else {
    sqlite3_bind_null(s, index);
  }
}

// Steps once and releases the statement; throws when the row was not written.
void stepInsert(sqlite3* db, SqliteStatement statement) {
  if (sqlite3_step(statement.get()) == SQLITE_DONE) return;
  std::string message = "metrics: insert failed: " + connectionMessage(db);
  throw std::runtime_error(message);
}

// Sets a flag for the length of a scope.
class FlagScope {
 public:
  FlagScope(bool& flag, bool value) : flag(flag) { flag = value; }
  ~FlagScope() { flag = false; }
  FlagScope(const FlagScope&) = delete;
  FlagScope& operator=(const FlagScope&) = delete;

 private:
  bool& flag;
};

}  // namespace

void MetricsDb::insertTurn(const TurnRecord& turn) {
  const FlagScope prunes(pruning, pruneCountdown <= 1);
  SqliteStatement statement = prepareOrThrow(db.get(), kInsertTurnSql);
  sqlite3_stmt* s = statement.get();
  const TokenUsage& usage = turn.usage;
  bindInt(s, 1, turn.started_at_ms);
  bindText(s, 2, turn.app);
  bindText(s, 3, turn.model);
  bindText(s, 4, protocolName(turn.protocol));
  bindInt(s, 5, turn.request_bytes);
  bindInt(s, 6, turn.response_bytes);
  bindOptional(s, 7, turn.message_count);
  bindOptional(s, 8, usage.input_tokens);
  bindOptional(s, 9, usage.output_tokens);
  bindOptional(s, 10, usage.cache_read_tokens);
  bindOptional(s, 11, usage.cache_write_tokens);
  bindOptional(s, 12, usage.reasoning_tokens);
  bindInt(s, 13, turn.tool_call_count);
  bindInt(s, 14, turn.tool_argument_bytes);
  bindOptional(s, 15, turn.ttft_ms < 0 ? std::nullopt : std::optional<int64_t>(turn.ttft_ms));
  bindInt(s, 16, turn.duration_ms);
  bindInt(s, 17, turn.cost_micros);
  bindInt(s, 18, turn.cache_savings_micros);
  bindFlag(s, 19, turn.cost_complete);
  bindFlag(s, 20, turn.unprotected);
  bindFlag(s, 21, usage.input_includes_cached);
  bindInt(s, 22, turn.entities_protected);
  bindInt(s, 23, turn.pseudonyms_restored);
  bindFlag(s, 24, turn.blocked);
  bindFlag(s, 25, turn.detector_degraded);
  if (turn.degrade_reason) {
    bindText(s, 26, *turn.degrade_reason);
  } else {
    sqlite3_bind_null(s, 26);
  }
  stepInsert(db.get(), std::move(statement));

  if (--pruneCountdown <= 0) pruneNow();
}

void MetricsDb::insertEntity(const EntityRecord& entity) {
  SqliteStatement statement = prepareOrThrow(db.get(), kInsertEntitySql);
  sqlite3_stmt* s = statement.get();
  bindInt(s, 1, entity.observed_at_ms == 0 ? wallClockMs() : entity.observed_at_ms);
  bindText(s, 2, entity.app);
  bindText(s, 3, entity.entity_type);
  bindText(s, 4, entity.tier);
  bindText(s, 5, entity.origin);
  bindText(s, 6, entity.lang);
  bindInt(s, 7, entity.count);
  stepInsert(db.get(), std::move(statement));
}

void MetricsDb::pruneNow() {
  const FlagScope prunes(pruning, true);
  pruneTable("turns", maxTurnRows);
  pruneTable("entities", maxEntityRows);
  pruneCountdown = 1000;
}

void MetricsDb::setRowLimits(int64_t turnRows, int64_t entityRows) {
  maxTurnRows = turnRows;
  maxEntityRows = entityRows;
  pruneCountdown = 0;
}

// Row ids only grow, so everything at or below MAX(id) - keepRows is older
// than the rows kept. A failure is left for the next pruning.
void MetricsDb::pruneTable(const std::string& table, int64_t keepRows) {
  if (keepRows <= 0) return;
  const std::string sql = "DELETE FROM " + table + " WHERE id <= (SELECT MAX(id) FROM " + table +
                          ") - " + std::to_string(keepRows);
  char* message = nullptr;
  sqlite3_exec(db.get(), sql.c_str(), nullptr, nullptr, &message);
  sqlite3_free(message);
}

}  // namespace velmora
