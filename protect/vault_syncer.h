#pragma once

#include <boost/asio/awaitable.hpp>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "protect/loop_hand_back.h"
#include "records/sqlite_handle.h"

namespace velmora {

// Makes the vault's committed transactions durable off the committing
// thread. The committer commits without syncing and takes a sequence number
// per commit; the syncer's thread syncs the write-ahead log once for every
// commit noted so far and publishes "durable up to N". It also checkpoints
// the log from a connection of its own, so the committer never syncs at all.
class VaultSyncer {
 public:
  // Makes what was written to the descriptor durable; 0 or an errno value.
  using SyncFunction = std::function<int(int fd)>;

  // fdatasync.
  static int dataSync(int fd);

  // Log frames past which the syncer checkpoints (SQLite's own default).
  static constexpr int64_t kCheckpointFrames = 1000;

  // Syncs the log once before anything is served from it (an earlier run
  // may have left commits unsynced), opens the checkpoint connection (again
  // at a checkpoint when that fails) and starts the thread. Throws
  // std::runtime_error ("vault: ...") when that sync fails.
  VaultSyncer(std::string databasePath, SyncFunction sync);
  // stop().
  ~VaultSyncer();
  VaultSyncer(const VaultSyncer&) = delete;
  VaultSyncer& operator=(const VaultSyncer&) = delete;

  // Syncs every commit noted so far, completes every wait, closes what it
  // opened and joins the thread. Idempotent.
  void stop();

  // A commit that wrote rows is done; logFrames is the log's size after it.
  // Returns the commit's sequence number (from 1). Any thread.
  uint64_t noteCommit(int64_t logFrames);

  // Every commit up to this sequence number is durable.
  uint64_t durable() const;

  // Completes once every commit up to sequence is durable, at once when
  // it already is; throws std::runtime_error ("vault: ...") when the sync
  // that covered it failed (a later wait tries again). Resumes on the
  // awaiting coroutine's executor; every waiter awaits from one loop at a
  // time.
  boost::asio::awaitable<void> waitDurable(uint64_t sequence);

  // Checkpoints run so far, for tests.
  uint64_t checkpoints() const;

  // Held by the committer around each of its transactions: after a failed
  // sync the syncer writes the log's bytes again, which must never overlap
  // a write to the log.
  std::unique_lock<std::mutex> holdLogWrites() { return std::unique_lock<std::mutex>(logWrites); }

 private:
  using Completion = std::function<void(std::exception_ptr)>;

  void addWaiter(uint64_t sequence, Completion done);
  void run();
  // 0 or an errno value; reopens the log when it was replaced.
  int syncLog();
  // Writes every byte of the log again where it stands: after a failed
  // write-back the kernel may have dropped the dirty pages as if written,
  // and a later sync that succeeds would not cover them. 0 or an errno value.
  int rewriteLog();
  // False when it could not run.
  bool checkpoint();
  // False when the connection could not be opened.
  bool openConnection();
  void closeLog();

  const std::string databasePath;
  const std::string logPath;
  const SyncFunction sync;

  mutable std::mutex mutex;
  std::condition_variable wake;
  uint64_t committed = 0;
  uint64_t durable_ = 0;
  int64_t logFrames = 0;
  bool syncWanted = false;
  // A sync failed: no later sync counts until the log was written again.
  bool rewriteWanted = false;
  bool stopping = false;
  bool stopped = false;
  std::multimap<uint64_t, Completion> waiters;
  uint64_t checkpoints_ = 0;

  uint64_t syncing = 0;  // the target of the sync under way, 0 when none

  std::mutex logWrites;

  // Syncer thread only (and the constructor, before it starts).
  int logFd = -1;
  SqliteConnection connection;

  // Takes completed waits to the loop; stop() has delivered them all before
  // it goes.
  LoopHandBack handBack;
  std::thread thread;
};

// A vault commit an answer depends on: the answer may leave once `syncer`
// has made `sequence` durable. Empty (null syncer) when there is nothing to
// wait for.
struct PendingSync {
  VaultSyncer* syncer = nullptr;
  uint64_t sequence = 0;
};

// Completes once the commit is durable (at once for an empty one); what
// waitDurable throws passes through.
boost::asio::awaitable<void> waitDurable(PendingSync pending);

}  // namespace velmora
