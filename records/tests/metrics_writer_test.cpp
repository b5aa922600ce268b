#include "records/metrics_writer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "records/metrics_db.h"
#include "records/tests/sql_probe.h"
#include "records/tests/temp_dir.h"

namespace velmora {
namespace metrics_writer_test {

using records_test::SqlProbe;
using records_test::TempDir;

TurnRecord turnAt(int64_t ms) {
  TurnRecord turn;
  turn.started_at_ms = ms;
  turn.app = "agent";
  turn.model = "claude-sonnet-4-5";
  turn.protocol = Protocol::AnthropicMessages;
  turn.usage.input_tokens = 10;
  turn.usage.output_tokens = 2;
  turn.cost_micros = 7;
  return turn;
}

std::vector<int64_t> turnIds(const std::string& path) {
  SqlProbe probe(path);
  std::vector<int64_t> ids;
  const auto count = probe.integer("SELECT COUNT(*) FROM turns").value_or(0);
  if (count > 0) {
    ids.push_back(probe.integer("SELECT MIN(id) FROM turns").value_or(-1));
    ids.push_back(probe.integer("SELECT MAX(id) FROM turns").value_or(-1));
  }
  ids.push_back(count);
  return ids;
}

// Records queued while a batch is written go in one transaction, and the
// prunings cut exactly where single inserts would have cut: same rows kept,
// same statistics.
TEST(MetricsWriter, BatchesKeepThePruningCadenceOfSingleInserts) {
  TempDir dir;
  const std::string batched = dir.path("batched.sqlite");
  const std::string single = dir.path("single.sqlite");
  constexpr int kTurns = 2500;
  {
    MetricsDb reference(single);
    reference.execOrThrow("PRAGMA synchronous=OFF");
    reference.setRowLimits(700, 700);
    for (int i = 0; i < kTurns; ++i) reference.insertTurn(turnAt(1000 + i));
  }
  int64_t batches = 0;
  MetricsTotals totals;
  {
    MetricsDb db(batched);
    db.setRowLimits(700, 700);
    MetricsWriter writer(db);
    {
      // The writer waits for the lock, so the records pile up meanwhile.
      std::unique_lock<std::mutex> hold = writer.readLock();
      for (int i = 0; i < kTurns; ++i) writer.submitTurn(turnAt(1000 + i));
    }
    const auto lock = writer.readLock();
    totals = db.totalsSince(0);
    batches = writer.batchesWritten();
  }
  EXPECT_EQ(turnIds(batched), turnIds(single));
  EXPECT_LE(batches, 8);
  MetricsDb reopened(single);
  EXPECT_EQ(totals.requests, reopened.totalsSince(0).requests);
  EXPECT_EQ(totals.cost_micros, reopened.totalsSince(0).cost_micros);
}

// A read after an exchange sees its turn; nothing queued is lost on a clean
// stop.
TEST(MetricsWriter, ReadsSeeEverythingHandedInAndStoppingDrains) {
  TempDir dir;
  const std::string path = dir.path("metrics.sqlite");
  {
    MetricsDb db(path);
    MetricsWriter writer(db);
    for (int round = 1; round <= 50; ++round) {
      writer.submitTurn(turnAt(round));
      EntityRecord entity;
      entity.app = "agent";
      entity.entity_type = "EMAIL";
      entity.count = 1;
      writer.submitEntity(entity);
      const auto lock = writer.readLock();
      ASSERT_EQ(db.totalsSince(0).requests, round);
    }
    for (int i = 0; i < 300; ++i) writer.submitTurn(turnAt(100 + i));
  }
  SqlProbe probe(path);
  EXPECT_EQ(probe.integer("SELECT COUNT(*) FROM turns"), 350);
  EXPECT_EQ(probe.integer("SELECT COUNT(*) FROM entities"), 50);
}

// A writer far behind drops new records and counts them, instead of
// growing without bound or making the caller wait.
TEST(MetricsWriter, FullQueueDropsAndCounts) {
  TempDir dir;
  const std::string path = dir.path("metrics.sqlite");
  int64_t dropped = 0;
  {
    MetricsDb db(path);
    MetricsWriter writer(db, MetricsWriter::Limits{10, 1000});
    {
      std::unique_lock<std::mutex> hold = writer.readLock();
      for (int i = 0; i < 100; ++i) writer.submitTurn(turnAt(i));
      dropped = writer.dropped();
    }
    writer.drain();
    EXPECT_EQ(writer.dropped(), dropped);
  }
  // The writer may hold one batch, up to the queue's cap, while it waits
  // for the lock: ten queued and ten taken at most get through.
  EXPECT_GE(dropped, 80);
  SqlProbe probe(path);
  EXPECT_EQ(probe.integer("SELECT COUNT(*) FROM turns").value_or(0) + dropped, 100);
}

// A failing commit is told once, not once per batch, and so is the
// recovery; the records of the failed batches are written then.
TEST(MetricsWriter, FailuresAreReportedOnceAndTheirRecordsWrittenOnRecovery) {
  TempDir dir;
  const std::string path = dir.path("metrics.sqlite");
  std::vector<std::string> reports;
  std::mutex reportsMutex;
  MetricsDb db(path);
  MetricsWriter writer(db, MetricsWriter::Limits{}, [&](const std::string& line) {
    std::lock_guard<std::mutex> lock(reportsMutex);
    reports.push_back(line);
  });
  writer.post([](MetricsDb& metrics) { metrics.execOrThrow("ALTER TABLE turns RENAME TO turns_away"); });
  for (int i = 0; i < 5; ++i) {
    writer.submitTurn(turnAt(i));
    writer.drain();
  }
  EXPECT_EQ(writer.waiting(), 5);
  writer.post([](MetricsDb& metrics) { metrics.execOrThrow("ALTER TABLE turns_away RENAME TO turns"); });
  writer.submitTurn(turnAt(99));
  writer.drain();
  {
    std::lock_guard<std::mutex> lock(reportsMutex);
    ASSERT_EQ(reports.size(), 2u);
    EXPECT_EQ(reports[0].rfind("velmorad: metrics write failed: metrics: ", 0), 0u) << reports[0];
    EXPECT_EQ(reports[1], "velmorad: metrics writes resumed");
  }
  const auto lock = writer.readLock();
  EXPECT_EQ(db.totalsSince(0).requests, 6);
  EXPECT_EQ(writer.waiting(), 0);
  EXPECT_EQ(writer.dropped(), 0);
}

// Waits until the writer keeps nothing more, for ten seconds at most.
void waitUntilNothingKept(const MetricsWriter& writer) {
  for (int i = 0; i < 10'000 && writer.waiting() > 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// Another process holding the write lock (a shell left in a transaction, a
// backup) costs no record: readers go on, the records wait and are written
// once the lock is gone. Past the bound the oldest go, and are counted.
TEST(MetricsWriter, RecordsRefusedByALockedFileWaitUpToTheBound) {
  struct Case {
    size_t maxKept;
    int64_t written;
    int64_t dropped;
  };
  constexpr int kTurns = 100;
  for (const Case c : {Case{0, 2 * kTurns, 0}, Case{40, 40, 2 * kTurns - 40}}) {
    SCOPED_TRACE(c.maxKept);
    TempDir dir;
    const std::string path = dir.path("metrics.sqlite");
    MetricsDb db(path);
    MetricsWriterLimits limits;
    limits.maxKept = c.maxKept;
    limits.retry = std::chrono::milliseconds(5);
    MetricsWriter writer(db, limits, [](const std::string&) {});
    {
      SqlProbe other(path);
      other.exec("BEGIN IMMEDIATE");
      for (int i = 0; i < kTurns; ++i) {
        writer.submitTurn(turnAt(1000 + i));
        EntityRecord entity;
        entity.app = "agent";
        entity.entity_type = "EMAIL";
        entity.count = 1;
        writer.submitEntity(entity);
        const auto lock = writer.readLock();
        EXPECT_EQ(db.totalsSince(0).requests, 0);
      }
      EXPECT_EQ(writer.waiting(), 2 * kTurns - c.dropped);
      EXPECT_EQ(writer.dropped(), c.dropped);
      other.exec("COMMIT");
    }
    // Written by the next try, which nothing but the pause brings on.
    waitUntilNothingKept(writer);
    ASSERT_EQ(writer.waiting(), 0);
    const auto lock = writer.readLock();
    SqlProbe probe(path);
    EXPECT_EQ(probe.integer("SELECT COUNT(*) FROM turns").value_or(0) +
                  probe.integer("SELECT COUNT(*) FROM entities").value_or(0),
              c.written);
    EXPECT_EQ(writer.dropped(), c.dropped);
  }
}

// A batch that fails after some of its transactions committed keeps only
// the rest: every record is written once.
TEST(MetricsWriter, ABatchFailedHalfWayIsWrittenOnceEach) {
  TempDir dir;
  const std::string path = dir.path("metrics.sqlite");
  MetricsDb db(path);
  MetricsWriterLimits limits;
  limits.retry = std::chrono::milliseconds(5);
  MetricsWriter writer(db, limits, [](const std::string&) {});
  writer.post([](MetricsDb& metrics) {
    metrics.execOrThrow(
        "CREATE TRIGGER refuse BEFORE INSERT ON turns WHEN NEW.started_at_ms = 1500 "
        "BEGIN SELECT RAISE(ABORT, 'refused'); END");
  });
  constexpr int kTurns = 1500;
  {
    // One batch: the first insert prunes and commits alone, the second
    // transaction holds the refused turn.
    std::unique_lock<std::mutex> hold = writer.readLock();
    for (int i = 0; i < kTurns; ++i) writer.submitTurn(turnAt(1000 + i));
  }
  writer.drain();
  EXPECT_GT(writer.waiting(), 0);
  writer.post([](MetricsDb& metrics) { metrics.execOrThrow("DROP TRIGGER refuse"); });
  writer.drain();
  waitUntilNothingKept(writer);
  ASSERT_EQ(writer.waiting(), 0);
  const auto lock = writer.readLock();
  SqlProbe probe(path);
  EXPECT_EQ(probe.integer("SELECT COUNT(*) FROM turns"), kTurns);
  EXPECT_EQ(probe.integer("SELECT COUNT(DISTINCT started_at_ms) FROM turns"), kTurns);
  EXPECT_EQ(writer.dropped(), 0);
}

// Nobody is woken for a record while the writer lingers after a batch, so a
// record must still reach the disk by itself once the writer has gone to
// sleep, and a reader must not wait out a long linger.
TEST(MetricsWriter, RecordsArriveWithoutReadersAndReadersDoNotWaitOutTheLinger) {
  TempDir dir;
  const std::string path = dir.path("metrics.sqlite");
  MetricsDb db(path);
  MetricsWriterLimits limits;
  limits.linger = std::chrono::milliseconds(20);
  {
    MetricsWriter writer(db, limits);
    for (int round = 1; round <= 3; ++round) {
      // Long enough for the writer to have gone to sleep.
      std::this_thread::sleep_for(std::chrono::milliseconds(60));
      writer.submitTurn(turnAt(round));
      const auto start = std::chrono::steady_clock::now();
      while (turnIds(path).back() < round && std::chrono::steady_clock::now() - start < std::chrono::seconds(10)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
      ASSERT_EQ(turnIds(path).back(), round);
    }
  }
  limits.linger = std::chrono::seconds(30);
  MetricsWriter slow(db, limits);
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 5; ++i) {
    slow.submitTurn(turnAt(100 + i));
    const auto lock = slow.readLock();
    ASSERT_EQ(db.totalsSince(0).requests, 4 + i);
  }
  slow.post([](MetricsDb&) {});
  slow.drain();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}

}  // namespace
}  // namespace velmora
