#include <algorithm>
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
    "entities_protected, pseudonyms_restored, blocked, detector_degraded, degrade_reason, status, "
    "error_message) VALUES (?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?)";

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

// Steps a kept statement once and readies it for the next row; throws when
// the row was not written.
void stepInsert(sqlite3* db, sqlite3_stmt* statement) {
  const int rc = sqlite3_step(statement);
  std::string message = rc == SQLITE_DONE ? std::string() : "metrics: insert failed: " + connectionMessage(db);
  sqlite3_reset(statement);
  sqlite3_clear_bindings(statement);
  if (!message.empty()) throw std::runtime_error(message);
}

void bindTurn(sqlite3_stmt* s, const TurnRecord& turn) {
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
  bindInt(s, 27, turn.status);
  if (turn.error_message) {
    bindText(s, 28, *turn.error_message);
  } else {
    sqlite3_bind_null(s, 28);
  }
}

void bindEntity(sqlite3_stmt* s, const EntityRecord& entity, int64_t observedAt) {
  bindInt(s, 1, observedAt);
  bindText(s, 2, entity.app);
  bindText(s, 3, entity.entity_type);
  bindText(s, 4, entity.tier);
  bindText(s, 5, entity.origin);
  bindText(s, 6, entity.lang);
  bindInt(s, 7, entity.count);
}

// The rollup's view of a row as insertTurn writes it; empty when a sum would
// overflow, where SQL's arithmetic leaves integers.
std::optional<TurnFacts> turnFacts(const TurnRecord& turn) {
  const TokenUsage& usage = turn.usage;
  TurnFacts facts;
  facts.started_at_ms = turn.started_at_ms;
  facts.app = turn.app;
  facts.model = turn.model;
  TurnSums& sums = facts.sums;
  sums.requests = 1;
  if (usage.input_tokens) {
    int64_t fresh = *usage.input_tokens;
    if (usage.input_includes_cached) {
      if (__builtin_sub_overflow(fresh, usage.cache_read_tokens.value_or(0), &fresh)) {
        return std::nullopt;
      }
      fresh = std::max<int64_t>(fresh, 0);
    }
    sums.input_fresh = fresh;
  }
  sums.output_tokens = usage.output_tokens.value_or(0);
  sums.cache_read_tokens = usage.cache_read_tokens.value_or(0);
  sums.cost_micros = turn.cost_micros;
  sums.cache_savings_micros = turn.cache_savings_micros;
  sums.tool_calls = turn.tool_call_count;
  sums.unprotected = turn.unprotected ? 1 : 0;
  sums.entities_protected = turn.entities_protected;
  sums.pseudonyms_restored = turn.pseudonyms_restored;
  sums.blocked = turn.blocked ? 1 : 0;
  sums.degraded = turn.detector_degraded ? 1 : 0;
  // As the rollup's columns have it for a row with its status: an error
  // status is a failure, not an answer without usage.
  const bool failed = !turn.blocked && (turn.status >= 400 || turn.error_message.has_value());
  sums.failed = failed ? 1 : 0;
  sums.usage_unavailable = !turn.blocked && !failed && !usage.input_tokens && !usage.output_tokens ? 1 : 0;
  sums.unpriced =
      !turn.blocked && !failed && !turn.cost_complete && (usage.input_tokens || usage.output_tokens) ? 1 : 0;
  return facts;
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

// The pruning's commits skip the sync of the log: a pruning lost to a power
// cut only brings back rows that the next pruning deletes again, and the next
// insert's sync makes it durable. The insert that prunes then waits for one
// sync instead of two, the second a large one. Inside a transaction someone
// opened nothing is changed: that transaction commits later.
class UnsyncedPruning {
 public:
  explicit UnsyncedPruning(sqlite3* db) : db(db) {
    if (sqlite3_get_autocommit(db) == 0) return;
    const SqliteStatement query = prepareStatement(db, "PRAGMA synchronous");
    if (!query || sqlite3_step(query.get()) != SQLITE_ROW) return;
    const int level = sqlite3_column_int(query.get(), 0);
    if (level <= kNormal) return;
    if (sqlite3_exec(db, "PRAGMA synchronous=NORMAL", nullptr, nullptr, nullptr) == SQLITE_OK) {
      restore = level;
    }
  }
  ~UnsyncedPruning() {
    if (restore < 0) return;
    const std::string sql = "PRAGMA synchronous=" + std::to_string(restore);
    sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr);
  }
  UnsyncedPruning(const UnsyncedPruning&) = delete;
  UnsyncedPruning& operator=(const UnsyncedPruning&) = delete;

 private:
  static constexpr int kNormal = 1;
  sqlite3* db;
  int restore = -1;
};

}  // namespace

sqlite3_stmt* MetricsDb::kept(SqliteStatement& slot, std::string_view sql) {
  if (!slot) slot = prepareOrThrow(db.get(), sql);
  return slot.get();
}

int64_t MetricsDb::writeTurn(const TurnRecord& turn) {
  sqlite3_stmt* s = kept(insertTurnStatement, kInsertTurnSql);
  bindTurn(s, turn);
  stepInsert(db.get(), s);
  return sqlite3_last_insert_rowid(db.get());
}

int64_t MetricsDb::writeEntity(const EntityRecord& entity) {
  sqlite3_stmt* s = kept(insertEntityStatement, kInsertEntitySql);
  const int64_t observedAt = entity.observed_at_ms == 0 ? wallClockMs() : entity.observed_at_ms;
  bindEntity(s, entity, observedAt);
  stepInsert(db.get(), s);
  return observedAt;
}

void MetricsDb::insertTurn(const TurnRecord& turn) {
  const FlagScope prunes(pruning, pruneCountdown <= 1);
  const int64_t id = writeTurn(turn);
  if (rollup) {
    // Inside a transaction someone opened, the row may still be rolled back.
    auto facts = turnFacts(turn);
    if (facts) facts->id = id;
    if (sqlite3_get_autocommit(db.get()) == 0 || !facts || !rollup->addTurn(*facts)) dropRollup();
  }

  if (--pruneCountdown <= 0) pruneNow();
}

void MetricsDb::insertEntity(const EntityRecord& entity) {
  const int64_t observedAt = writeEntity(entity);
  if (rollup && (sqlite3_get_autocommit(db.get()) == 0 ||
                 !rollup->addEntity({observedAt, entity.entity_type, entity.count}))) {
    dropRollup();
  }
}

// Each transaction ends where a pruning is due, so the prunings cut where
// they would after single inserts and the rollup's blocks stay aligned.
void MetricsDb::insertBatch(const std::vector<TurnRecord>& turns, const std::vector<EntityRecord>& entities,
                            BatchProgress* written) {
  BatchProgress committed;
  if (written != nullptr) *written = committed;
  size_t nextTurn = 0;
  bool entitiesWritten = entities.empty();
  while (!entitiesWritten || nextTurn < turns.size()) {
    std::vector<std::optional<TurnFacts>> turnRows;
    std::vector<EntityFacts> entityRows;
    velmora::execOrThrow(db.get(), "BEGIN");
    try {
      if (!entitiesWritten) {
        for (const EntityRecord& entity : entities) {
          entityRows.push_back({writeEntity(entity), entity.entity_type, entity.count});
        }
        entitiesWritten = true;
      }
      while (nextTurn < turns.size()) {
        const TurnRecord& turn = turns[nextTurn++];
        const int64_t id = writeTurn(turn);
        if (rollup) {
          turnRows.push_back(turnFacts(turn));
          if (turnRows.back()) turnRows.back()->id = id;
        }
        if (--pruneCountdown <= 0) break;
      }
      velmora::execOrThrow(db.get(), "COMMIT");
    } catch (...) {
      sqlite3_exec(db.get(), "ROLLBACK", nullptr, nullptr, nullptr);
      dropRollup();
      throw;
    }
    committed = {nextTurn, entitiesWritten};
    if (written != nullptr) *written = committed;
    if (rollup) {
      bool followed = true;
      for (const auto& facts : turnRows) followed = followed && facts && rollup->addTurn(*facts);
      for (const EntityFacts& facts : entityRows) followed = followed && rollup->addEntity(facts);
      if (!followed) dropRollup();
    }
    if (pruneCountdown <= 0) pruneNow();
  }
}

void MetricsDb::pruneNow() {
  const FlagScope prunes(pruning, true);
  const UnsyncedPruning unsynced(db.get());
  pruneTable("turns", maxTurnRows);
  pruneTable("entities", maxEntityRows);
  pruneCountdown = 1000;
  // Fewer rows may now fit the rollup's bound.
  rollupRefused = false;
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
  if (!rollup) {
    char* message = nullptr;
    sqlite3_exec(db.get(), sql.c_str(), nullptr, nullptr, &message);
    sqlite3_free(message);
  } else if (table == "turns") {
    pruneTurnsWithRollup(sql, keepRows);
  } else {
    pruneEntitiesWithRollup(sql);
  }
  if (rollup && sqlite3_get_autocommit(db.get()) == 0) dropRollup();
}

// The rollup's turn blocks end where the prunings cut, so the rows deleted are
// whole blocks and the DELETE needs to return nothing: the pruning costs what
// it cost without a rollup. Any other cut (new limits, a pruning out of turn)
// leaves the rollup to be built again.
void MetricsDb::pruneTurnsWithRollup(const std::string& sql, int64_t keepRows) {
  const SqliteStatement newest = prepareStatement(db.get(), "SELECT MAX(id) FROM turns");
  if (!newest || sqlite3_step(newest.get()) != SQLITE_ROW) {
    dropRollup();
    return;
  }
  const bool empty = sqlite3_column_type(newest.get(), 0) == SQLITE_NULL;
  int64_t bound = 0;
  const bool boundInRange = !__builtin_sub_overflow(sqlite3_column_int64(newest.get(), 0),
                                                    keepRows, &bound);
  char* message = nullptr;
  const bool deleted = sqlite3_exec(db.get(), sql.c_str(), nullptr, nullptr, &message) == SQLITE_OK;
  sqlite3_free(message);
  if (empty) return;
  if (!deleted || !boundInRange || !rollup->dropTurnsThrough(bound)) dropRollup();
}

// Entity rows are few per turn and not cut in step with the turns; the DELETE
// returns the three values the rollup needs of each.
void MetricsDb::pruneEntitiesWithRollup(const std::string& sql) {
  const SqliteStatement statement =
      prepareStatement(db.get(), sql + " RETURNING " + std::string(kRollupEntityColumns));
  if (!statement) {
    dropRollup();
    return;
  }
  bool followed = true;
  int rc = SQLITE_ROW;
  // Stepped to the end whatever happens to the rollup: the rows go either way.
  while ((rc = sqlite3_step(statement.get())) == SQLITE_ROW) {
    if (!followed) continue;
    const auto facts = readEntityFacts(statement.get());
    followed = facts && rollup->removeEntity(*facts);
  }
  if (rc != SQLITE_DONE || !followed) dropRollup();
}

}  // namespace velmora
