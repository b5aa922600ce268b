/*
 * Queues turn records, entity records and tasks for one writer thread, which writes them to the
 * database in batches. Callers append items under queueMutex and bump the `submitted` sequence;
 * run() takes a batch of queued items, adds records kept from earlier failed writes, and writes
 * them under dbMutex. It then advances `done`, so drain() and readLock() can wait for every item
 * handed in before them. Records the database refuses go into `kept` and are offered again. At the
 * stop they are counted as lost instead.
 */
#include "records/metrics_writer.h"

#include <unistd.h>

#include <exception>
#include <utility>
#include <variant>

#include "records/metrics_db.h"

namespace velmora {

// One queued unit: a record for the next batch, or a task that runs alone on the writer's thread.
struct MetricsWriter::Item {
  std::variant<TurnRecord, EntityRecord, std::function<void(MetricsDb&)>> what;
};

namespace {

// The default error report: writes the line to standard error, following partial writes, and gives
// up silently on an error or a zero-byte write.
void writeLine(const std::string& line) {
  const std::string text = line + "\n";
  size_t at = 0;
  while (at < text.size()) {
    const ssize_t n = ::write(STDERR_FILENO, text.data() + at, text.size() - at);
    if (n <= 0) return;
    at += static_cast<size_t>(n);
  }
}

}  // namespace

// The size charged against maxKeptBytes: the record's struct plus the bytes of its strings.
size_t MetricsWriter::keptSize(const KeptRecord& record) {
  if (const auto* turn = std::get_if<TurnRecord>(&record)) {
    return sizeof(TurnRecord) + turn->app.size() + turn->model.size() +
           (turn->degrade_reason ? turn->degrade_reason->size() : 0) +
           (turn->error_message ? turn->error_message->size() : 0);
  }
  const auto& entity = std::get<EntityRecord>(record);
  return sizeof(EntityRecord) + entity.app.size() + entity.entity_type.size() + entity.tier.size() +
         entity.origin.size() + entity.lang.size();
}

MetricsWriter::MetricsWriter(MetricsDb& db, Limits limits, ErrorReport report)
    : db(db),
      limits(limits),
      report(report ? std::move(report) : ErrorReport(writeLine)),
      kept(limits.maxKept, limits.maxKeptBytes, &MetricsWriter::keptSize) {
  // WAL keeps every commit through a crash of the process; the sync at each
  // checkpoint covers the machine's.
  db.execOrThrow("PRAGMA synchronous=NORMAL");
  // Started last, so run() sees every member already built.
  thread = std::thread([this] { run(); });
}

// Setting `stopping` makes run() write out whatever is queued and kept, then return. Records that
// fail during that last pass are counted in lostAtStop rather than kept.
MetricsWriter::~MetricsWriter() {
  {
    std::lock_guard<std::mutex> lock(queueMutex);
    stopping = true;
  }
  queued.notify_all();
  thread.join();
  if (lostAtStop > 0) {
    report("velmorad: " + std::to_string(lostAtStop) + " metrics records could not be written before the stop");
  }
}

void MetricsWriter::enqueue(Item item) {
  {
    std::lock_guard<std::mutex> lock(queueMutex);
    // Only records are bounded here; post() queues tasks without this check.
    if (items.size() >= limits.maxQueued) {
      ++droppedCount;
      return;
    }
    items.push_back(std::move(item));
    ++submitted;
    // A writer that is lingering checks the queue on its own within `linger`, so only a sleeping
    // writer needs a wake-up.
    if (!sleeping) return;
    sleeping = false;
  }
  queued.notify_one();
}

void MetricsWriter::submitTurn(TurnRecord turn) { enqueue(Item{std::move(turn)}); }

void MetricsWriter::submitEntity(EntityRecord entity) { enqueue(Item{std::move(entity)}); }

void MetricsWriter::post(std::function<void(MetricsDb&)> task) {
  std::lock_guard<std::mutex> lock(queueMutex);
  items.push_back(Item{std::move(task)});
  ++submitted;
  // Tasks carry `hurry` so the writer does not linger before running them.
  hurry = true;
  queued.notify_one();
}

// `done` moves forward only after a whole batch or task has finished, so a caller that passes
// `submitted` waits for everything it handed in.
void MetricsWriter::waitFor(uint64_t sequence, std::unique_lock<std::mutex>& lock) {
  if (done >= sequence) return;
  hurry = true;
  queued.notify_one();
  written.wait(lock, [&] { return done >= sequence; });
}

void MetricsWriter::drain() {
  std::unique_lock<std::mutex> lock(queueMutex);
  waitFor(submitted, lock);
}

// drain() releases queueMutex before dbMutex is taken, so the two locks are never held together
// here.
std::unique_lock<std::mutex> MetricsWriter::readLock() {
  drain();
  return std::unique_lock<std::mutex>(dbMutex);
}

int64_t MetricsWriter::dropped() const {
  std::lock_guard<std::mutex> lock(queueMutex);
  return droppedCount + kept.dropped();
}

int64_t MetricsWriter::waiting() const {
  std::lock_guard<std::mutex> lock(queueMutex);
  return static_cast<int64_t>(kept.size());
}

int64_t MetricsWriter::batchesWritten() const {
  std::lock_guard<std::mutex> lock(queueMutex);
  return batches;
}

void MetricsWriter::run() {
  std::vector<TurnRecord> turns;
  std::vector<EntityRecord> entities;
  for (;;) {
    std::function<void(MetricsDb&)> task;
    uint64_t upTo = 0;
    bool last = false;
    {
      std::unique_lock<std::mutex> lock(queueMutex);
      // While records are kept the database refused, the writer offers them
      // again after a pause, or sooner with new records.
      const std::chrono::microseconds pause =
          failing ? std::chrono::duration_cast<std::chrono::microseconds>(limits.retry) : limits.linger;
      queued.wait_for(lock, pause,
                      [&] { return stopping || hurry || items.size() >= limits.maxBatch; });
      // Sleeps without a timeout only when there is nothing to write. The stop is the only case
      // that gets past this with nothing to do.
      while (!stopping && items.empty() && kept.empty()) {
        sleeping = true;
        queued.wait(lock);
      }
      sleeping = false;
      if (items.empty() && kept.empty()) return;
      last = stopping;
      // A batch of records up to the first task; a task runs alone.
      while (!items.empty() && turns.size() + entities.size() < limits.maxBatch) {
        Item& front = items.front();
        if (auto* turn = std::get_if<TurnRecord>(&front.what)) {
          turns.push_back(std::move(*turn));
        } else if (auto* entity = std::get_if<EntityRecord>(&front.what)) {
          entities.push_back(std::move(*entity));
        } else if (turns.empty() && entities.empty()) {
          task = std::move(std::get<std::function<void(MetricsDb&)>>(front.what));
          items.pop_front();
          ++upTo;
          break;
        } else {
          break;
        }
        items.pop_front();
        ++upTo;
      }
      // The kept records ride along with the new ones, a batch's worth at a
      // time, so that a long wait never holds up the readers.
      for (size_t taken = 0; !task && !kept.empty() && taken < limits.maxBatch; ++taken) {
        KeptRecord record = kept.pop();
        if (auto* turn = std::get_if<TurnRecord>(&record)) {
          turns.push_back(std::move(*turn));
        } else {
          entities.push_back(std::move(std::get<EntityRecord>(record)));
        }
      }
      // Kept records were already counted when they were first taken, so only new queue items
      // advance the sequence. For example, done=5 with 3 items taken gives upTo=8.
      upTo += done;
      // Whoever hurried the writer waits for records left for the next batch.
      if (items.empty()) hurry = false;
    }

    std::string failure;
    BatchProgress committed;
    {
      std::lock_guard<std::mutex> hold(dbMutex);
      try {
        if (task) {
          task(db);
        } else {
          db.insertBatch(turns, entities, &committed);
        }
      } catch (const std::exception& e) {
        failure = e.what();
      }
    }
    const bool wasRecords = !task;
    std::string tell;
    {
      std::lock_guard<std::mutex> lock(queueMutex);
      if (wasRecords && !failure.empty()) {
        // What did not reach the file waits for the next try; at the stop
        // there is none.
        const int64_t before = kept.dropped();
        // insertBatch reports how far it got: whether the entities committed, and how many turns
        // did. With 10 turns and committed.turns=4, turns 4 through 9 are kept.
        if (!committed.entities) {
          for (EntityRecord& entity : entities) keep(KeptRecord(std::move(entity)), last);
        }
        for (size_t i = committed.turns; i < turns.size(); ++i) keep(KeptRecord(std::move(turns[i])), last);
        lostInFailure += kept.dropped() - before;
      }
      if (wasRecords) {
        if (failure.empty()) ++batches;
        // Only the change between failing and working is reported. A task's failure leaves
        // `failing` as it was and is not reported.
        if (!failure.empty() && !failing) tell = "velmorad: metrics write failed: " + failure;
        if (failure.empty() && failing) {
          tell = "velmorad: metrics writes resumed";
          if (lostInFailure > 0) tell += "; " + std::to_string(lostInFailure) + " records were lost meanwhile";
          lostInFailure = 0;
        }
        failing = !failure.empty();
      }
    }
    turns.clear();
    entities.clear();
    // Told before the batch counts as done: whoever drained sees the report.
    if (!tell.empty()) report(tell);
    {
      std::lock_guard<std::mutex> lock(queueMutex);
      done = upTo;
    }
    written.notify_all();
  }
}

void MetricsWriter::keep(KeptRecord&& record, bool last) {
  if (last) {
    ++droppedCount;
    ++lostAtStop;
    return;
  }
  kept.push(std::move(record));
}

}  // namespace velmora
