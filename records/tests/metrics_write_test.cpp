/*
 * Exercises MetricsDb's write side against a real SQLite file in a fresh temporary directory. Turn
 * and entity records go in through the db object and are read back column by column through a
 * separate SqlProbe connection. The tests pin down the prune countdown. Only turn inserts
 * decrement it, it starts at zero so the first turn insert prunes, and a prune sets it back to
 * 1000. Other tests hold the write lock from a second connection, drop tables, or watch the WAL
 * index and a sync-counting VFS to show how failures, checkpoints and syncs behave around pruning.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <stdexcept>
#include <string>

#include "observe/clocks.h"
#include "records/metrics_db.h"
#include "records/tests/sql_probe.h"
#include "records/tests/sync_counting_vfs.h"
#include "records/tests/temp_dir.h"

namespace velmora {
namespace metrics_write_test {

using records_test::SqlProbe;
using records_test::SyncCountingVfs;
using records_test::TempDir;

// Members initialise in declaration order, and path is built from dir, so dir must stay declared
// above path.
class MetricsWrite : public ::testing::Test {
 protected:
  TempDir dir;
  std::string path = dir.path("metrics.sqlite");
};

// Fills `table` with rows whose ids run from 1 to `rows`, as a long-running
// daemon would have left it.
void fillRows(SqlProbe& probe, const std::string& table, int64_t rows) {
  const std::string n = std::to_string(rows);
  // Any table name other than "turns" fills entities.
  if (table == "turns") {
    // The recursive CTE counts i from 1 up to rows in one statement and inserts one row per i,
    // with the time column set to i; ids equal i only when the table starts empty.
    probe.exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " + n +
               ") INSERT INTO turns (started_at_ms, app, model, protocol, request_bytes, "
               "response_bytes, tool_call_count, tool_argument_bytes, duration_ms, cost_micros, "
               "cache_savings_micros, cost_complete, unprotected, input_includes_cached, "
               "entities_protected, pseudonyms_restored, blocked, detector_degraded) "
               "SELECT i, 'a', 'm', 'openai.chat', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0 "
               "FROM n");
  } else {
    probe.exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " + n +
               ") INSERT INTO entities (observed_at_ms, app, entity_type, tier, origin, lang, "
               "count) SELECT i, 'a', 'EMAIL', '', '', '', 1 FROM n");
  }
}

TEST_F(MetricsWrite, StoresTurnFieldsAsWritten) {
  MetricsDb db(path);
  TurnRecord full;
  full.started_at_ms = 1'700'000'000'123;
  full.app = std::string("cli\0x", 5);  // bound by length, not cut at the zero byte
  full.model = "gpt-5";
  full.protocol = Protocol::OpenAiResponses;
  full.request_bytes = 11;
  full.response_bytes = 12;
  full.message_count = 0;
  full.usage.input_tokens = 100;
  full.usage.output_tokens = 0;
  full.usage.cache_read_tokens = 30;
  full.usage.cache_write_tokens = 4;
  full.usage.reasoning_tokens = 5;
  full.usage.input_includes_cached = true;
  full.tool_call_count = 2;
  full.tool_argument_bytes = 77;
  full.ttft_ms = 0;
  full.duration_ms = 900;
  full.cost_micros = 1234;
  full.cache_savings_micros = 56;
  full.cost_complete = true;
  full.entities_protected = 3;
  full.pseudonyms_restored = 4;
  full.blocked = true;
  full.detector_degraded = true;
  full.degrade_reason = "";
  db.insertTurn(full);

  TurnRecord sparse;  // nothing reported, no first byte, no reason
  sparse.protocol = Protocol::AnthropicMessages;
  sparse.unprotected = true;
  db.insertTurn(sparse);

  SqlProbe probe(path);
  // A nullopt expectation means the column must read back as SQL NULL, which probe.integer reports
  // as an empty optional, so 0 and NULL are told apart.
  struct Case {
    const char* column;
    std::optional<int64_t> full;
    std::optional<int64_t> sparse;
  };
  // In the sparse row the token counts, message_count and ttft_ms come back NULL while the other
  // counters come back 0, so a default TurnRecord leaves those unset; the full row shows that an
  // explicit 0 in them is stored as 0, not NULL.
  const Case cases[] = {
      {"started_at_ms", 1'700'000'000'123, 0},
      {"request_bytes", 11, 0},
      {"response_bytes", 12, 0},
      {"message_count", 0, std::nullopt},
      {"input_tokens", 100, std::nullopt},
      {"output_tokens", 0, std::nullopt},
      {"cache_read_tokens", 30, std::nullopt},
      {"cache_write_tokens", 4, std::nullopt},
      {"reasoning_tokens", 5, std::nullopt},
      {"tool_call_count", 2, 0},
      {"tool_argument_bytes", 77, 0},
      {"ttft_ms", 0, std::nullopt},
      {"duration_ms", 900, 0},
      {"cost_micros", 1234, 0},
      {"cache_savings_micros", 56, 0},
      {"cost_complete", 1, 0},
      {"unprotected", 0, 1},
      {"input_includes_cached", 1, 0},
      {"entities_protected", 3, 0},
      {"pseudonyms_restored", 4, 0},
      {"blocked", 1, 0},
      {"detector_degraded", 1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.column);
    EXPECT_EQ(probe.integer(std::string("SELECT ") + c.column + " FROM turns WHERE id=1"), c.full);
    EXPECT_EQ(probe.integer(std::string("SELECT ") + c.column + " FROM turns WHERE id=2"),
              c.sparse);
  }
  // Comparing against a 5-byte string checks that the embedded zero and the byte after it both
  // reached the column.
  EXPECT_EQ(probe.text("SELECT app FROM turns WHERE id=1"), std::string("cli\0x", 5));
  EXPECT_EQ(probe.text("SELECT model FROM turns WHERE id=1"), "gpt-5");
  EXPECT_EQ(probe.text("SELECT protocol FROM turns WHERE id=1"), "openai.responses");
  EXPECT_EQ(probe.text("SELECT protocol FROM turns WHERE id=2"), "anthropic.messages");
  // Row 1 stores its empty degrade_reason as '' while row 2, which never set it, stores NULL.
  EXPECT_EQ(probe.text("SELECT degrade_reason FROM turns WHERE id=1"), "");
  EXPECT_EQ(probe.integer("SELECT degrade_reason IS NULL FROM turns WHERE id=2"), 1);
}

TEST_F(MetricsWrite, EntityTimeZeroMeansNow) {
  MetricsDb db(path);
  // Only an exact 0 is replaced by the wall clock, so the stored time must fall between the
  // readings taken before and after the insert; -5 and 42 are stored as given.
  const int64_t before = wallClockMs();
  db.insertEntity({0, "anthropic-client", "EMAIL", "t", "o", "en", 3});
  const int64_t after = wallClockMs();
  db.insertEntity({-5, "x", "IBAN", "", "", "", 1});
  db.insertEntity({42, "x", "PHONE", "", "", "", 2});

  SqlProbe probe(path);
  const auto stamped = probe.integer("SELECT observed_at_ms FROM entities WHERE id=1");
  ASSERT_TRUE(stamped);
  EXPECT_GE(*stamped, before);
  EXPECT_LE(*stamped, after);
  EXPECT_EQ(probe.text("SELECT app || '|' || entity_type || '|' || tier || '|' || origin || '|' "
                       "|| lang || '|' || count FROM entities WHERE id=1"),
            "anthropic-client|EMAIL|t|o|en|3");
  EXPECT_EQ(probe.integer("SELECT observed_at_ms FROM entities WHERE id=2"), -5);
  EXPECT_EQ(probe.integer("SELECT observed_at_ms FROM entities WHERE id=3"), 42);
}

TEST_F(MetricsWrite, FirstTurnInsertPrunesThenEveryThousandth) {
  MetricsDb db(path);
  // The countdown starts at 0, so the first turn insert prunes and sets it to 1000; the second
  // turn insert brings it to 999.
  EXPECT_EQ(db.insertsUntilPrune(), 0);
  db.insertTurn(TurnRecord{});
  EXPECT_EQ(db.insertsUntilPrune(), 1000);
  // The prune run by the first insert does not remove the row just written.
  EXPECT_EQ(SqlProbe(path).integer("SELECT COUNT(*) FROM turns"), 1);
  db.insertTurn(TurnRecord{});
  EXPECT_EQ(db.insertsUntilPrune(), 999);

  for (int i = 0; i < 20; ++i) db.insertEntity({1, "a", "EMAIL", "", "", "", 1});
  EXPECT_EQ(db.insertsUntilPrune(), 999) << "entity inserts never count down";
}

TEST_F(MetricsWrite, FailedInsertsThrowAndLeaveTheCountdown) {
  MetricsDb db(path);
  db.insertTurn(TurnRecord{});
  SqlProbe other(path);
  // The probe's immediate transaction takes the write lock, and the db does not wait on a busy
  // database, so each insert fails at once with SQLite's own error text.
  other.exec("BEGIN IMMEDIATE");  // another process holding the write lock; no busy wait here

  for (const bool turn : {true, false}) {
    SCOPED_TRACE(turn ? "turn" : "entity");
    try {
      if (turn) {
        db.insertTurn(TurnRecord{});
      } else {
        db.insertEntity({1, "a", "EMAIL", "", "", "", 1});
      }
      FAIL() << "insert should fail while the file is locked";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), "metrics: insert failed: database is locked");
    }
  }
  // Neither failure touched the countdown, still 1000 from the first insert; after COMMIT the next
  // turn insert succeeds and counts it down to 999.
  EXPECT_EQ(db.insertsUntilPrune(), 1000);

  other.exec("COMMIT");
  db.insertTurn(TurnRecord{});
  EXPECT_EQ(db.insertsUntilPrune(), 999);
}

TEST_F(MetricsWrite, MissingTableFailsToPrepare) {
  MetricsDb db(path);
  // execOrThrow runs both semicolon-separated statements; the inserts then fail while preparing,
  // and the message carries SQLite's error naming the table.
  db.execOrThrow("DROP TABLE turns; DROP TABLE entities");
  for (const bool turn : {true, false}) {
    SCOPED_TRACE(turn ? "turn" : "entity");
    try {
      if (turn) {
        db.insertTurn(TurnRecord{});
      } else {
        db.insertEntity({});
      }
      FAIL() << "insert should fail without its table";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), std::string("metrics: prepare failed: no such table: ") +
                                           (turn ? "turns" : "entities"));
    }
  }
}

TEST_F(MetricsWrite, PruningKeepsTheNewestRows) {
  MetricsDb db(path);
  SqlProbe probe(path);
  // Without setRowLimits each table keeps 200,000 rows: turn ids 1..200,500 lose the oldest 500,
  // leaving 501..200,500, and entity ids 1..200,010 lose ten, leaving a minimum of 11. pruneNow
  // also resets the countdown to 1000.
  fillRows(probe, "turns", 200'500);
  fillRows(probe, "entities", 200'010);

  db.pruneNow();
  EXPECT_EQ(probe.integer("SELECT COUNT(*) FROM turns"), 200'000);
  EXPECT_EQ(probe.integer("SELECT MIN(id) FROM turns"), 501);
  EXPECT_EQ(probe.integer("SELECT MAX(id) FROM turns"), 200'500);
  EXPECT_EQ(probe.integer("SELECT MIN(id) FROM entities"), 11);
  EXPECT_EQ(db.insertsUntilPrune(), 1000);
}

TEST_F(MetricsWrite, RowLimitsApplyFromTheNextTurnInsert) {
  MetricsDb db(path);
  for (int i = 0; i < 5; ++i) db.insertTurn(TurnRecord{});
  for (int i = 0; i < 4; ++i) db.insertEntity({1, "a", "EMAIL", "", "", "", 1});

  // setRowLimits(0, 2) zeroes the countdown, so the prune waits for the next turn insert rather
  // than running on the entity inserts that follow.
  db.setRowLimits(0, 2);
  EXPECT_EQ(db.insertsUntilPrune(), 0);
  for (int i = 0; i < 3; ++i) db.insertEntity({1, "a", "EMAIL", "", "", "", 1});
  SqlProbe probe(path);
  EXPECT_EQ(probe.integer("SELECT COUNT(*) FROM entities"), 7) << "entity inserts never prune";

  db.insertTurn(TurnRecord{});
  // That prune keeps all 6 turns because a turn limit of 0 means unlimited, and cuts entity ids
  // 1..7 down to the newest two, 6 and 7.
  EXPECT_EQ(probe.integer("SELECT COUNT(*) FROM turns"), 6) << "a limit of 0 keeps everything";
  EXPECT_EQ(probe.integer("SELECT COUNT(*) FROM entities"), 2);
  EXPECT_EQ(probe.integer("SELECT MIN(id) FROM entities"), 6);
  EXPECT_EQ(db.insertsUntilPrune(), 1000);
}

// Frames in the log and frames already copied back into the database, from
// the shared-memory index SQLite keeps beside a database in WAL mode.
struct WalState {
  uint32_t frames = 0;
  uint32_t backfilled = 0;
};

// Reads the first 100 bytes of the -shm file as 25 native-order 32-bit words. Word 4, byte 16 of
// the first header copy, is the count of valid frames in the log. Word 24, byte 96, is the first
// word after both 48-byte copies: the count of frames copied back. Throws if the file is missing
// or shorter than that.
WalState walState(const std::string& path) {
  std::ifstream shm(path + "-shm", std::ios::binary);
  uint32_t words[25] = {};  // two 48-byte header copies, then the checkpoint info
  shm.read(reinterpret_cast<char*>(words), sizeof words);
  if (!shm) throw std::runtime_error("cannot read the wal-index of " + path);
  return {words[4], words[24]};
}

TEST_F(MetricsWrite, CheckpointsWaitForThePruningToEnd) {
  MetricsDb db(path);
  // The rows go in through execOrThrow, not insertTurn, so the countdown's first-insert prune does
  // not run; one statement writes them without reaching 1000 log frames.
  db.execOrThrow(
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 40000) "
      "INSERT INTO turns (started_at_ms, app, model, protocol, request_bytes, response_bytes, "
      "tool_call_count, tool_argument_bytes, duration_ms, cost_micros, cache_savings_micros, "
      "cost_complete, unprotected, input_includes_cached, entities_protected, "
      "pseudonyms_restored, blocked, detector_degraded) "
      "SELECT i, 'a', 'm', 'openai.chat', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0 FROM n");
  const WalState filled = walState(path);
  ASSERT_LT(filled.frames, 1000u);
  ASSERT_EQ(filled.backfilled, 0u);

  // Limits of 1 and 1 make pruneNow delete all but one row of 40,000, writing enough pages to push
  // the log past 1000 frames while the backfill count stays 0.
  db.setRowLimits(1, 1);
  db.pruneNow();
  const WalState pruned = walState(path);
  ASSERT_GE(pruned.frames, 1000u) << "the pruning should take the log past the threshold";
  EXPECT_EQ(pruned.backfilled, 0u) << "no checkpoint inside the pruning";

  // An entity insert does not prune, so its commit alone is what copies every frame back, leaving
  // backfilled equal to frames.
  db.insertEntity({1, "a", "EMAIL", "", "", "", 1});
  const WalState next = walState(path);
  EXPECT_EQ(next.backfilled, next.frames) << "the next commit checkpoints";
}

// The pruning's commits leave the log unsynced; the next commit syncs it, so
// the connection's level is back afterwards.
TEST_F(MetricsWrite, PruningCommitsWithoutSyncingTheLog) {
  // Locals are destroyed in reverse order, so vfs outlives db.
  SyncCountingVfs vfs;
  MetricsDb db(path);
  db.insertTurn(TurnRecord{});
  // setRowLimits(2, 1) zeroes the countdown, so the first of the three turn inserts below prunes,
  // cutting entities from 3 to 1, and the turns end at 4. The entity insert then makes 2 entities,
  // and pruneNow cuts back to the 2 turns and 1 entity checked below.
  db.setRowLimits(2, 1);
  for (int i = 0; i < 3; ++i) db.insertEntity({1, "a", "EMAIL", "", "", "", 1});
  for (int i = 0; i < 3; ++i) db.insertTurn(TurnRecord{});

  int before = vfs.syncs();
  db.insertEntity({1, "a", "EMAIL", "", "", "", 1});
  ASSERT_GT(vfs.syncs(), before) << "an insert syncs";
  before = vfs.syncs();
  db.pruneNow();
  EXPECT_EQ(vfs.syncs(), before) << "the deletes commit unsynced";
  SqlProbe probe(path);
  EXPECT_EQ(probe.integer("SELECT COUNT(*) FROM turns"), 2);
  EXPECT_EQ(probe.integer("SELECT COUNT(*) FROM entities"), 1);
  db.insertTurn(TurnRecord{});
  EXPECT_GT(vfs.syncs(), before) << "the next insert syncs the log, deletes included";

  // Inside a transaction the caller opened, its commit syncs as before.
  db.execOrThrow("BEGIN");
  // Within the caller's BEGIN, the insert and pruneNow's deletes commit only with the caller's
  // COMMIT, which is the one that syncs.
  db.insertTurn(TurnRecord{});
  db.pruneNow();
  before = vfs.syncs();
  db.execOrThrow("COMMIT");
  EXPECT_GT(vfs.syncs(), before);
}

}  // namespace
}  // namespace velmora
