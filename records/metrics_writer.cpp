#include "records/metrics_writer.h"

#include <unistd.h>

#include <exception>
#include <utility>
#include <variant>

#include "records/metrics_db.h"

namespace velmora {

struct MetricsWriter::Item {
  std::variant<TurnRecord, EntityRecord, std::function<void(MetricsDb&)>> what;
};

namespace {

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

MetricsWriter::MetricsWriter(MetricsDb& db, Limits limits, ErrorReport report)
    : db(db), limits(limits), report(report ? std::move(report) : ErrorReport(writeLine)) {
  // WAL keeps every commit through a crash of the process; the sync at each
  // checkpoint covers the machine's.
  db.execOrThrow("PRAGMA synchronous=NORMAL");
  thread = std::thread([this] { run(); });
}

MetricsWriter::~MetricsWriter() {
  {
    std::lock_guard<std::mutex> lock(queueMutex);
    stopping = true;
  }
  queued.notify_all();
  thread.join();
}

void MetricsWriter::enqueue(Item item) {
  {
    std::lock_guard<std::mutex> lock(queueMutex);
    if (items.size() >= limits.maxQueued) {
      ++droppedCount;
      return;
    }
    items.push_back(std::move(item));
    ++submitted;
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
  hurry = true;
  queued.notify_one();
}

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

std::unique_lock<std::mutex> MetricsWriter::readLock() {
  drain();
  return std::unique_lock<std::mutex>(dbMutex);
}

int64_t MetricsWriter::dropped() const {
  std::lock_guard<std::mutex> lock(queueMutex);
  return droppedCount;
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
    {
      std::unique_lock<std::mutex> lock(queueMutex);
      queued.wait_for(lock, limits.linger,
                      [&] { return stopping || hurry || items.size() >= limits.maxBatch; });
      while (!stopping && items.empty()) {
        sleeping = true;
        queued.wait(lock);
      }
      sleeping = false;
      if (items.empty()) return;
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
      upTo += done;
      // Whoever hurried the writer waits for records left for the next batch.
      if (items.empty()) hurry = false;
    }

    std::string failure;
    {
      std::lock_guard<std::mutex> hold(dbMutex);
      try {
        if (task) {
          task(db);
        } else {
          db.insertBatch(turns, entities);
        }
      } catch (const std::exception& e) {
        failure = e.what();
      }
    }
    const bool wasRecords = !task;
    turns.clear();
    entities.clear();
    bool tell = false;
    {
      std::lock_guard<std::mutex> lock(queueMutex);
      done = upTo;
      if (wasRecords) {
        if (failure.empty()) ++batches;
        tell = !failure.empty() && !failing;
        failing = !failure.empty();
      }
    }
    written.notify_all();
    if (tell) report("velmorad: metrics write failed: " + failure);
  }
}

}  // namespace velmora
