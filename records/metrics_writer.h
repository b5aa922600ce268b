#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "observe/turn_record.h"
#include "records/entity_record.h"

namespace velmora {

class MetricsDb;

struct MetricsWriterLimits {
  // Records waiting beyond this are dropped and counted.
  size_t maxQueued = 20'000;
  // Records per transaction at most.
  size_t maxBatch = 1'000;
  // How long the writer waits for more records after a batch before it goes
  // to sleep. While it waits, handing in a record wakes nobody: under load
  // the event loop never stops for a wake-up, and records wait this long at
  // most.
  std::chrono::microseconds linger{1'000};
};

// Writes turn and entity records on a thread of its own, so that no commit
// holds up the event loop: records queue up and whatever has queued while
// the last batch was written goes in one transaction. The log is synced at
// checkpoints rather than at every commit, which loses nothing when the
// process dies. Reads go through readLock(), after the records handed in
// before them.
class MetricsWriter {
 public:
  using Limits = MetricsWriterLimits;
  using ErrorReport = std::function<void(const std::string&)>;

  // `db` is used by the writer's thread and, under the lock, by readers;
  // nobody else may touch it while the writer lives. A failed batch is
  // reported once until a batch succeeds again; the default writes one line
  // to standard error.
  explicit MetricsWriter(MetricsDb& db, Limits limits = Limits{}, ErrorReport report = nullptr);
  // Writes out everything queued, then stops the thread.
  ~MetricsWriter();
  MetricsWriter(const MetricsWriter&) = delete;
  MetricsWriter& operator=(const MetricsWriter&) = delete;

  // Never wait for the disk.
  void submitTurn(TurnRecord turn);
  void submitEntity(EntityRecord entity);

  // Waits until every record handed in before the call is written (or its
  // batch failed), then holds the database for the caller.
  std::unique_lock<std::mutex> readLock();
  // Waits until every record handed in before the call is written.
  void drain();
  // Runs `task` on the writer's thread, after the records queued before it.
  void post(std::function<void(MetricsDb&)> task);

  int64_t dropped() const;
  int64_t batchesWritten() const;

 private:
  struct Item;
  void run();
  void waitFor(uint64_t sequence, std::unique_lock<std::mutex>& lock);
  void enqueue(Item item);

  MetricsDb& db;
  Limits limits;
  ErrorReport report;

  mutable std::mutex queueMutex;
  std::condition_variable queued;
  std::condition_variable written;
  std::deque<Item> items;
  uint64_t submitted = 0;  // sequence of the last item handed in
  uint64_t done = 0;       // sequence of the last item written or given up
  int64_t droppedCount = 0;
  int64_t batches = 0;
  bool stopping = false;
  bool failing = false;
  // The writer waits for a wake-up: the next record hands it one.
  bool sleeping = false;
  // Someone waits for the records handed in so far: the writer stops
  // lingering.
  bool hurry = false;

  // Held while the writer writes a batch and while a reader reads.
  std::mutex dbMutex;
  std::thread thread;
};

}  // namespace velmora
