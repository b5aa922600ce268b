/*
 * Tests how MetricsDb handles its SQLite schema, inspecting the file through a separate SqlProbe
 * connection. It covers the exact CREATE texts, and the WAL journal and indexes of a new file. It
 * covers reopening without losing rows or ids, and migrating older turns tables (message_count NOT
 * NULL, no status columns). It checks that a failed migration leaves the file unchanged, that the
 * database and its side files are owner-only, and that errors carry the "metrics: " prefix. Older
 * schemas are built by editing the text of turnsTableSql, so those helpers depend on its exact
 * wording.
 */
#include "records/metrics_db.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <stdexcept>
#include <string>

#include "records/tests/sql_probe.h"
#include "records/tests/temp_dir.h"

namespace velmora {
namespace metrics_db_test {

using records_test::SqlProbe;
using records_test::TempDir;

// The expected turns statement. Every integer column carries a typeof CHECK, so it stores only
// integers or NULL.
constexpr const char* kTurnsSql =
    "CREATE TABLE IF NOT EXISTS turns (  id INTEGER PRIMARY KEY AUTOINCREMENT,  started_at_ms "
    "INTEGER NOT NULL CHECK(typeof(started_at_ms) IN ('integer','null')),  app TEXT NOT NULL,  "
    "model TEXT NOT NULL,  protocol TEXT NOT NULL,  request_bytes INTEGER NOT NULL "
    "CHECK(typeof(request_bytes) IN ('integer','null')),  response_bytes INTEGER NOT NULL "
    "CHECK(typeof(response_bytes) IN ('integer','null')),  message_count INTEGER "
    "CHECK(typeof(message_count) IN ('integer','null')),  input_tokens INTEGER "
    "CHECK(typeof(input_tokens) IN ('integer','null')),  output_tokens INTEGER "
    "CHECK(typeof(output_tokens) IN ('integer','null')),  cache_read_tokens INTEGER "
    "CHECK(typeof(cache_read_tokens) IN ('integer','null')),  cache_write_tokens INTEGER "
    "CHECK(typeof(cache_write_tokens) IN ('integer','null')),  reasoning_tokens INTEGER "
    "CHECK(typeof(reasoning_tokens) IN ('integer','null')),  tool_call_count INTEGER NOT NULL "
    "CHECK(typeof(tool_call_count) IN ('integer','null')),  tool_argument_bytes INTEGER NOT "
    "NULL CHECK(typeof(tool_argument_bytes) IN ('integer','null')),  ttft_ms INTEGER "
    "CHECK(typeof(ttft_ms) IN ('integer','null')),  duration_ms INTEGER NOT NULL "
    "CHECK(typeof(duration_ms) IN ('integer','null')),  cost_micros INTEGER NOT NULL "
    "CHECK(typeof(cost_micros) IN ('integer','null')),  cache_savings_micros INTEGER NOT NULL "
    "CHECK(typeof(cache_savings_micros) IN ('integer','null')),  cost_complete INTEGER NOT "
    "NULL CHECK(typeof(cost_complete) IN ('integer','null')),  unprotected INTEGER NOT NULL "
    "CHECK(typeof(unprotected) IN ('integer','null')),  input_includes_cached INTEGER NOT NULL "
    "CHECK(typeof(input_includes_cached) IN ('integer','null')),  entities_protected INTEGER "
    "NOT NULL CHECK(typeof(entities_protected) IN ('integer','null')),  pseudonyms_restored "
    "INTEGER NOT NULL CHECK(typeof(pseudonyms_restored) IN ('integer','null')),  blocked "
    "INTEGER NOT NULL CHECK(typeof(blocked) IN ('integer','null')),  detector_degraded INTEGER "
    "NOT NULL CHECK(typeof(detector_degraded) IN ('integer','null')),  degrade_reason TEXT,  status "
    "INTEGER CHECK(typeof(status) IN ('integer','null')),  error_message TEXT)";

// The two columns files gained when turns began to keep the status their
// client was answered with.
constexpr const char* kAnswerColumnsSql =
    ",  status INTEGER CHECK(typeof(status) IN ('integer','null')),  error_message TEXT";

// Written as sqlite_master stores it, so it is compared as is, without the IF NOT EXISTS stripping
// that kTurnsSql needs.
constexpr const char* kEntitiesSql =
    "CREATE TABLE entities (  id INTEGER PRIMARY KEY AUTOINCREMENT,  observed_at_ms INTEGER NOT "
    "NULL CHECK(typeof(observed_at_ms) IN ('integer','null')),  app TEXT NOT NULL,  entity_type "
    "TEXT NOT NULL,  tier TEXT NOT NULL,  origin TEXT NOT NULL,  lang TEXT NOT NULL,  count "
    "INTEGER NOT NULL CHECK(typeof(count) IN ('integer','null')))";

// Throwing when `from` is absent makes a test fail loudly if the builder's wording changes,
// instead of quietly building an unchanged schema.
std::string replaceOnce(std::string text, const std::string& from, const std::string& to) {
  const size_t at = text.find(from);
  if (at == std::string::npos) throw std::logic_error("missing " + from);
  return text.replace(at, from.size(), to);
}

// The turns table before it kept the answer's status.
std::string turnsSqlBeforeStatus() { return replaceOnce(turnsTableSql("turns"), kAnswerColumnsSql, ""); }

// The turns table as older files declared it, with message_count NOT NULL.
std::string oldTurnsSql(std::string sql = turnsSqlBeforeStatus()) {
  // Defaults to the table before status; the failed-migration test passes in a statement with
  // degrade_reason already removed.
  return replaceOnce(std::move(sql), "message_count INTEGER CHECK",
                     "message_count INTEGER NOT NULL CHECK");
}

// The old table's NOT NULL columns, plus id and message_count; the nullable token counts,
// degrade_reason and the answer columns stay NULL.
constexpr const char* kOldRowColumns =
    "id, started_at_ms, app, model, protocol, request_bytes, response_bytes, message_count, "
    "tool_call_count, tool_argument_bytes, duration_ms, cost_micros, cache_savings_micros, "
    "cost_complete, unprotected, input_includes_cached, entities_protected, "
    "pseudonyms_restored, blocked, detector_degraded";

// Values follow kOldRowColumns in order, for example entities_protected 6 and pseudonyms_restored
// 7, which the migration test reads back.
std::string oldRow(int64_t id, int64_t messageCount) {
  return "INSERT INTO turns (" + std::string(kOldRowColumns) + ") VALUES (" + std::to_string(id) +
         ", 1000, 'app', 'model', 'openai.chat', 10, 20, " + std::to_string(messageCount) +
         ", 1, 2, 3, 4, 5, 1, 0, 1, 6, 7, 0, 1)";
}

// Building the statement under another name changes only the table name in its text.
TEST(MetricsSchema, StatementTextsAreExact) {
  EXPECT_EQ(turnsTableSql("turns"), kTurnsSql);
  EXPECT_EQ(turnsTableSql("turns_migrating"),
            replaceOnce(kTurnsSql, "EXISTS turns (", "EXISTS turns_migrating ("));
  EXPECT_EQ(integerColumnSql("count"),
            "count INTEGER NOT NULL CHECK(typeof(count) IN ('integer','null'))");
  EXPECT_EQ(nullableIntegerColumnSql("ttft_ms"),
            "ttft_ms INTEGER CHECK(typeof(ttft_ms) IN ('integer','null'))");
}

TEST(MetricsSchema, NewFileGetsTablesIndexesAndWal) {
  TempDir dir;
  const std::string path = dir.path("metrics.sqlite");
  MetricsDb db(path);

  SqlProbe probe(path);
  // The journal mode is read through a second connection, so WAL is a setting of the file, not
  // only of MetricsDb's own connection.
  EXPECT_EQ(probe.text("PRAGMA journal_mode"), "wal");
  EXPECT_EQ(probe.text("SELECT sql FROM sqlite_master WHERE name='turns'"),
            replaceOnce(kTurnsSql, "IF NOT EXISTS ", ""));
  EXPECT_EQ(probe.text("SELECT sql FROM sqlite_master WHERE name='entities'"), kEntitiesSql);
  for (const char* index : {"turns_started_at", "entities_observed_at"}) {
    SCOPED_TRACE(index);
    EXPECT_EQ(probe.integer(std::string("SELECT COUNT(*) FROM sqlite_master WHERE type='index' "
                                        "AND name='") +
                            index + "'"),
              1);
  }
  // message_count is nullable in a new file; in old files it was NOT NULL, and the migration test
  // checks that it changes.
  EXPECT_EQ(probe.integer("SELECT \"notnull\" FROM pragma_table_info('turns') "
                          "WHERE name='message_count'"),
            0);
  // The CHECKs refuse anything but integers in integer columns.
  EXPECT_THROW(probe.exec("INSERT INTO entities (observed_at_ms, app, entity_type, tier, origin, "
                          "lang, count) VALUES (1, 'a', 'EMAIL', '', '', '', 'three')"),
               std::runtime_error);
  // 1.5 is a real, so typeof refuses it, even though an INTEGER column would otherwise keep it as
  // a real.
  EXPECT_THROW(probe.exec("INSERT INTO entities (observed_at_ms, app, entity_type, tier, origin, "
                          "lang, count) VALUES (1, 'a', 'EMAIL', '', '', '', 1.5)"),
               std::runtime_error);
}

TEST(MetricsSchema, ReopeningKeepsRowsAndIds) {
  TempDir dir;
  const std::string path = dir.path("metrics.sqlite");
  {
    MetricsDb db(path);
    TurnRecord turn;
    turn.app = "a";
    db.insertTurn(turn);
    db.insertTurn(turn);
  }
  MetricsDb reopened(path);
  SqlProbe probe(path);
  EXPECT_EQ(probe.integer("SELECT COUNT(*) FROM turns"), 2);
  // Ids continuing from 2 show the second open used the existing rows rather than a recreated
  // table.
  EXPECT_EQ(probe.integer("SELECT MAX(id) FROM turns"), 2);
}

TEST(MetricsSchema, MigratesOldTurnsTableOnce) {
  TempDir dir;
  const std::string path = dir.path("metrics.sqlite");
  {
    SqlProbe old(path);
    // The old schema has message_count NOT NULL and no status columns, so MetricsDb must both
    // relax that column and add the two new ones.
    old.exec(oldTurnsSql());
    old.exec("CREATE INDEX turns_started_at ON turns(started_at_ms)");
    // Row 3's message_count of 0 comes back as NULL after the migration, while row 7's 5 is kept.
    old.exec(oldRow(3, 0));
    old.exec(oldRow(7, 5));
    // Columns outside kOldRowColumns are set afterwards, to show that nullable values survive the
    // copy too.
    old.exec("UPDATE turns SET degrade_reason='slow', input_tokens=40 WHERE id=7");
    // Left behind by an earlier attempt that died half-way.
    old.exec("CREATE TABLE turns_migrating (junk TEXT)");
  }

  {
    MetricsDb db(path);
    SqlProbe probe(path);
    EXPECT_EQ(probe.integer("SELECT \"notnull\" FROM pragma_table_info('turns') "
                            "WHERE name='message_count'"),
              0);
    EXPECT_EQ(probe.integer("SELECT COUNT(*) FROM turns"), 2);
    EXPECT_EQ(probe.integer("SELECT message_count FROM turns WHERE id=3"), std::nullopt);
    EXPECT_EQ(probe.integer("SELECT message_count FROM turns WHERE id=7"), 5);
    EXPECT_EQ(probe.integer("SELECT input_tokens FROM turns WHERE id=7"), 40);
    EXPECT_EQ(probe.text("SELECT degrade_reason FROM turns WHERE id=7"), "slow");
    EXPECT_EQ(probe.integer("SELECT pseudonyms_restored FROM turns WHERE id=3"), 7);
    // The started_at index still exists after the migration has replaced the table.
    EXPECT_EQ(probe.integer("SELECT COUNT(*) FROM sqlite_master WHERE name='turns_started_at'"), 1);
    // The leftover turns_migrating is gone once the migration succeeds.
    EXPECT_EQ(probe.integer("SELECT COUNT(*) FROM sqlite_master WHERE name='turns_migrating'"), 0);

    EXPECT_EQ(probe.integer("SELECT status FROM turns WHERE id=7"), std::nullopt);

    db.insertTurn(TurnRecord{});
    EXPECT_EQ(probe.integer("SELECT MAX(id) FROM turns"), 8) << "row ids must not be reused";
  }

  // A second start finds nothing to migrate: a table only the migration
  // would drop survives it.
  SqlProbe(path).exec("CREATE TABLE turns_migrating (junk TEXT)");
  MetricsDb again(path);
  EXPECT_EQ(
      SqlProbe(path).integer("SELECT COUNT(*) FROM sqlite_master WHERE name='turns_migrating'"), 1);
}

// A file from before turns kept their answer's status gains the two columns,
// NULL in its rows, which keep everything else; its failures (never
// answered, with the daemon's reason) still count as such. A second start
// changes nothing.
TEST(MetricsSchema, FileWithoutAnswerStatusGainsItsColumns) {
  TempDir dir;
  const std::string path = dir.path("metrics.sqlite");
  {
    SqlProbe old(path);
    old.exec(turnsSqlBeforeStatus());
    old.exec(oldRow(3, 2));
    old.exec(oldRow(5, 2));
    old.exec("UPDATE turns SET degrade_reason='velmora: could not reach api.example: timed out' WHERE id=5");
  }
  {
    MetricsDb db(path);
    SqlProbe probe(path);
    // The two added columns appear with one space after each comma, where a new file's statement
    // has two, so the stored texts differ.
    EXPECT_EQ(probe.text("SELECT sql FROM sqlite_master WHERE name='turns'"),
              replaceOnce(replaceOnce(kTurnsSql, "IF NOT EXISTS ", ""), kAnswerColumnsSql,
                          ", status INTEGER CHECK(typeof(status) IN ('integer','null')), error_message TEXT"));
    EXPECT_EQ(probe.integer("SELECT COUNT(*) FROM turns WHERE status IS NULL AND error_message IS NULL"), 2);
    EXPECT_EQ(probe.integer("SELECT message_count FROM turns WHERE id=3"), 2);
    // Rows 3 and 5 differ only in id and degrade_reason, and exactly one of them counts as failed.
    EXPECT_EQ(db.totalsSince(0).failed_requests, 1);

    TurnRecord answered;
    answered.status = 404;
    answered.error_message = "model: claude-x";
    db.insertTurn(answered);
    EXPECT_EQ(probe.integer("SELECT status FROM turns WHERE id=6"), 404);
    EXPECT_EQ(probe.text("SELECT error_message FROM turns WHERE id=6"), "model: claude-x");
    // The answered 404 counts as a failure too, which makes 2.
    EXPECT_EQ(db.totalsSince(0).failed_requests, 2);
    // A status cannot hold text, as no integer column can.
    EXPECT_THROW(probe.exec("UPDATE turns SET status='not found' WHERE id=6"), std::runtime_error);
  }
  // value_or("") lets a missing table compare as empty instead of throwing; the second open must
  // leave the stored statement unchanged byte for byte.
  const std::string schema = SqlProbe(path).text("SELECT sql FROM sqlite_master WHERE name='turns'").value_or("");
  MetricsDb again(path);
  EXPECT_EQ(SqlProbe(path).text("SELECT sql FROM sqlite_master WHERE name='turns'"), schema);
  // Three rows: the two old ones and the one inserted above.
  EXPECT_EQ(again.recentTurns(10, 0).size(), 3u);
}

TEST(MetricsSchema, FailedMigrationLeavesFileUnchanged) {
  TempDir dir;
  const std::string path = dir.path("metrics.sqlite");
  {
    SqlProbe old(path);
    // Too old to copy: it lacks degrade_reason.
    old.exec(oldTurnsSql(replaceOnce(turnsSqlBeforeStatus(), ",  degrade_reason TEXT)", ")")));
    old.exec(oldRow(4, 0));
  }

  // The error is SQLite's, about the column the copy needs. The checks that follow show nothing of
  // the attempt remains: message_count is still NOT NULL, row 4 is intact, and there is no
  // turns_migrating.
  try {
    MetricsDb db(path);
    FAIL() << "construction should fail";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), "metrics: no such column: degrade_reason");
  }

  SqlProbe probe(path);
  EXPECT_EQ(probe.integer("SELECT \"notnull\" FROM pragma_table_info('turns') "
                          "WHERE name='message_count'"),
            1);
  EXPECT_EQ(probe.integer("SELECT message_count FROM turns WHERE id=4"), 0);
  EXPECT_EQ(probe.integer("SELECT COUNT(*) FROM sqlite_master WHERE name='turns_migrating'"), 0);
}

// Keeps only the permission and special bits of st_mode, not the file type; a failed stat fails
// the test and gives 0.
unsigned fileMode(const std::string& path) {
  struct stat info {};
  EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
  return info.st_mode & 07777;
}

// The turns name apps and models the user ran; no other user reads them,
// from the database, its log or its shared memory, whatever the umask.
TEST(MetricsSchema, DatabaseLogAndSharedMemoryAreOwnerOnly) {
  TempDir dir;
  const std::string path = dir.path("metrics.sqlite");
  // With umask 0 nothing narrows new files, so the 0600 checked below must come from MetricsDb
  // itself.
  const mode_t previous = ::umask(0);
  {
    MetricsDb db(path);
    db.insertTurn(TurnRecord{});
    for (const char* suffix : {"", "-wal", "-shm"}) {
      SCOPED_TRACE(suffix);
      EXPECT_EQ(fileMode(path + suffix), 0600u);
    }
  }
  ::umask(previous);

  // Files an older build left wider are narrowed when the database opens.
  const std::string older = dir.path("older.sqlite");
  { SqlProbe(older).exec("PRAGMA journal_mode=WAL; CREATE TABLE t(x); INSERT INTO t VALUES (1)"); }
  ::chmod(older.c_str(), 0664);
  // The file was widened to 0664; after this open and one write, the database and its -wal and
  // -shm must all be 0600.
  MetricsDb reopened(older);
  reopened.insertTurn(TurnRecord{});
  for (const char* suffix : {"", "-wal", "-shm"}) {
    SCOPED_TRACE(suffix);
    EXPECT_EQ(fileMode(older + suffix), 0600u);
  }
}

TEST(MetricsSchema, OpenFailuresCarryThePrefix) {
  TempDir dir;
  // The parent directory does not exist, so the open fails; only the prefix and path are fixed,
  // and SQLite's reason follows them.
  const std::string missing = dir.path("no-such-dir/metrics.sqlite");
  try {
    MetricsDb db(missing);
    FAIL() << "construction should fail";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()).rfind("metrics: cannot open " + missing + ": ", 0), 0u)
        << e.what();
  }

  const std::string garbage = dir.path("garbage.sqlite");
  {
    std::FILE* f = std::fopen(garbage.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    // Plain text where SQLite expects a database makes construction fail with SQLite's message
    // under the prefix.
    std::fputs("this is not a database, just some text that is long enough to be a header", f);
    std::fclose(f);
  }
  try {
    MetricsDb db(garbage);
    FAIL() << "construction should fail";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), "metrics: file is not a database");
  }
}

TEST(MetricsSchema, ExecOrThrowReportsSqliteMessage) {
  TempDir dir;
  MetricsDb db(dir.path("metrics.sqlite"));
  // Several statements in one string run in turn without error.
  EXPECT_NO_THROW(db.execOrThrow("SELECT 1; SELECT 2"));
  try {
    db.execOrThrow("SELECT * FROM nowhere");
    FAIL() << "should throw";
  } catch (const std::runtime_error& e) {
    // The message is SQLite's own, after the prefix.
    EXPECT_EQ(std::string(e.what()), "metrics: no such table: nowhere");
  }
}

}  // namespace
}  // namespace velmora
