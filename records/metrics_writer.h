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
#include <variant>
#include <vector>

#include "observe/turn_record.h"
#include "records/bounded_record_buffer.h"
#include "records/entity_record.h"

namespace velmora {

class MetricsDb;

struct MetricsWriterLimits {
  // Records waiting beyond this are dropped and counted.
  size_t maxQueued = 20'000;
  // Records the database refused (held by another process, full, failing)
  // are kept for the next try, this many and this many bytes at most; the
  // oldest beyond that are dropped and counted.
  size_t maxKept = 100'000;
  size_t maxKeptBytes = size_t{64} << 20;
  // How long the writer waits before it offers the kept records again.
  std::chrono::milliseconds retry{200};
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
// before them. A batch the database refuses is kept and written once it takes
// records again.
class MetricsWriter {
 public:
  using Limits = MetricsWriterLimits;
  using ErrorReport = std::function<void(const std::string&)>;

  // `db` is used by the writer's thread and, under the lock, by readers;
  // nobody else may touch it while the writer lives. A failed batch is
  // reported once until a batch succeeds again, and so is the recovery; the
  // default writes one line to standard error.
  explicit MetricsWriter(MetricsDb& db, Limits limits = Limits{}, ErrorReport report = nullptr);
  // Writes out everything queued and kept, then stops the thread; what the
  // database still refuses then is lost, and told.
  ~MetricsWriter();
  MetricsWriter(const MetricsWriter&) = delete;
  MetricsWriter& operator=(const MetricsWriter&) = delete;

  // Never wait for the disk.
  void submitTurn(TurnRecord turn);
  void submitEntity(EntityRecord entity);

  // Waits until every record handed in before the call is written (or its
  // batch failed and was kept), then holds the database for the caller.
  std::unique_lock<std::mutex> readLock();
  // Waits until every record handed in before the call is written.
  void drain();
  // Runs `task` on the writer's thread, after the records queued before it.
  void post(std::function<void(MetricsDb&)> task);

  // Records lost for good: refused by a full queue, or pushed out of the
  // kept ones.
  int64_t dropped() const;
  // Records kept after a failed write, waiting for the database.
  int64_t waiting() const;
  int64_t batchesWritten() const;

 private:
  struct Item;
  using KeptRecord = std::variant<TurnRecord, EntityRecord>;
  static size_t keptSize(const KeptRecord& record);
  void run();
  void waitFor(uint64_t sequence, std::unique_lock<std::mutex>& lock);
  void enqueue(Item item);
  // Keeps a record the database refused; at the stop it is lost instead.
  void keep(KeptRecord&& record, bool last);

  MetricsDb& db;
  Limits limits;
  ErrorReport report;

  mutable std::mutex queueMutex;
  std::condition_variable queued;
  std::condition_variable written;
  std::deque<Item> items;
  BoundedQueue<KeptRecord> kept;
  uint64_t submitted = 0;  // sequence of the last item handed in
  uint64_t done = 0;       // sequence of the last item written or given up
  int64_t droppedCount = 0;
  int64_t lostInFailure = 0;  // pushed out of the kept records since writes last failed
  int64_t lostAtStop = 0;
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
