/*
 * Tests VaultSyncer, which syncs the vault's write-ahead log off the calling thread, and
 * VaultStore's Background durability, which hands out PendingSync values built on it. A SyncGate
 * or a recording lambda stands in for the sync call, so a test can hold a sync, fail it with an
 * errno or record what descriptor it got. noteCommit returns a sequence, syncOutcome waits until
 * that sequence is durable or refused, and durable() reports the highest synced sequence. Waits
 * run as coroutines on a local io_context.
 */
#include "protect/vault_syncer.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "protect/key_provider.h"
#include "protect/tests/run_awaitable.h"
#include "protect/tests/sync_gate.h"
#include "protect/vault_store.h"
#include "records/tests/temp_dir.h"

namespace velmora {
namespace vault_syncer_test {

namespace asio = boost::asio;
using records_test::TempDir;
using test_support::runAwaitable;
using test_support::runUntil;
using test_support::SyncGate;
using test_support::syncOutcome;

// Appends rather than truncates, so the file exists and is non-empty whether or not it was there
// before.
void touch(const std::string& path) { std::ofstream(path, std::ios::app) << "frames"; }

// Runs the wait on io until it finishes; the result is the error text, empty on success.
std::string waitFor(asio::io_context& io, VaultSyncer& syncer, uint64_t sequence) {
  return runAwaitable(io, syncOutcome({&syncer, sequence}));
}

// What a background store's saves wait for, awaited.
std::string waitFor(asio::io_context& io, PendingSync pending) { return runAwaitable(io, syncOutcome(pending)); }

// Sync one is the constructor's, sync two is held with commit 1 in it, and commits 2 and 3 arrive
// meanwhile, so a single third sync must cover both.
TEST(VaultSyncer, OneSyncCoversEveryCommitNotedBeforeIt) {
  TempDir dir;
  touch(dir.path("vault.sqlite-wal"));
  SyncGate gate;
  VaultSyncer syncer(dir.path("vault.sqlite"), gate.function());
  ASSERT_EQ(gate.entered(), 1);  // what an earlier run left

  gate.hold();
  ASSERT_EQ(syncer.noteCommit(1), 1u);
  // Waiting for the second entry makes sure commit 1's sync has started before 2 and 3 are noted,
  // so neither can ride in it.
  ASSERT_TRUE(gate.waitEntered(2));
  ASSERT_EQ(syncer.noteCommit(2), 2u);
  ASSERT_EQ(syncer.noteCommit(3), 3u);

  asio::io_context io;
  std::map<uint64_t, std::optional<std::string>> outcomes;
  for (const uint64_t sequence : {uint64_t{1}, uint64_t{3}}) {
    asio::co_spawn(io, syncOutcome({&syncer, sequence}),
                   [&outcomes, sequence](std::exception_ptr, std::string error) { outcomes[sequence] = error; });
  }
  // Fifty milliseconds of running shows that neither wait completes while the gate holds the sync.
  io.run_for(std::chrono::milliseconds(50));
  EXPECT_TRUE(outcomes.empty()) << "a wait completed before its sync";
  EXPECT_EQ(syncer.durable(), 0u);

  gate.release();
  ASSERT_TRUE(runUntil(io, [&] { return outcomes.size() == 2; }));
  EXPECT_EQ(outcomes[1], "");
  EXPECT_EQ(outcomes[3], "");
  EXPECT_EQ(syncer.durable(), 3u);
  // The first sync, then one for the two commits that came while it ran.
  EXPECT_EQ(gate.entered(), 3);
  // Sequence 2 is at or below durable() of 3, so this wait completes without a fourth sync.
  EXPECT_EQ(waitFor(io, syncer, 2), "");
  EXPECT_EQ(gate.entered(), 3);
}

// The error text carries the errno's message, durable() stays put, and a new wait on the same
// sequence starts another sync rather than repeating the failure.
TEST(VaultSyncer, AFailedSyncRefusesItsWaitsAndTheNextWaitSyncsAgain) {
  TempDir dir;
  touch(dir.path("vault.sqlite-wal"));
  SyncGate gate;
  VaultSyncer syncer(dir.path("vault.sqlite"), gate.function());
  asio::io_context io;

  gate.failWith(EIO);
  const uint64_t sequence = syncer.noteCommit(1);
  EXPECT_EQ(waitFor(io, syncer, sequence), "vault: cannot sync the log: Input/output error");
  EXPECT_EQ(syncer.durable(), 0u);

  gate.failWith(0);
  EXPECT_EQ(waitFor(io, syncer, sequence), "");
  EXPECT_EQ(syncer.durable(), sequence);
}

// After a failed write-back the kernel may count the log's pages as written
// while the disk lacks them, so a later sync that succeeds proves nothing
// until every byte of the log was written again; a commit noted after the
// failure does not cover the earlier ones without that either.
TEST(VaultSyncer, AfterAFailedSyncTheLogIsWrittenAgainBeforeAnythingCounts) {
  TempDir dir;
  const std::string log = dir.path("vault.sqlite-wal");
  // A 3 MiB log (3 << 20 = 3,145,728 bytes), so writing it again is real work; the size is checked
  // unchanged at the end.
  std::ofstream(log) << std::string(3 << 20, 'f');
  std::mutex mutex;
  int failure = 0;
  std::vector<std::pair<timespec, int>> syncs;  // the log's modification time, the result given
  // The sync callback returns 0 for success or an errno; each call records the log's modification
  // time and its result under the mutex, since it runs on the syncer's thread.
  VaultSyncer syncer(dir.path("vault.sqlite"), [&](int fd) {
    struct stat info {};
    ::fstat(fd, &info);
    std::lock_guard<std::mutex> lock(mutex);
    syncs.emplace_back(info.st_mtim, failure);
    return failure;
  });
  asio::io_context io;
  // Strictly later: equal seconds fall back to nanoseconds, and equal times are not later.
  const auto later = [](const timespec& a, const timespec& b) {
    return a.tv_sec != b.tv_sec ? a.tv_sec > b.tv_sec : a.tv_nsec > b.tv_nsec;
  };

  {
    std::lock_guard<std::mutex> lock(mutex);
    failure = EIO;
  }
  const uint64_t lost = syncer.noteCommit(1);
  EXPECT_EQ(waitFor(io, syncer, lost), "vault: cannot sync the log: Input/output error");

  // The sleep lets a log written again after the failure get a modification time the comparison
  // below can tell apart.
  std::this_thread::sleep_for(std::chrono::milliseconds(30));  // past the clock's tick
  {
    std::lock_guard<std::mutex> lock(mutex);
    failure = 0;
  }
  const uint64_t next = syncer.noteCommit(2);
  // The lost commit now succeeds too, but only because the sync that follows the failure sees a
  // rewritten log.
  EXPECT_EQ(waitFor(io, syncer, lost), "");
  EXPECT_EQ(waitFor(io, syncer, next), "");
  EXPECT_EQ(syncer.durable(), next);

  std::lock_guard<std::mutex> lock(mutex);
  // The start-up sync may run before or after the failure is armed: the
  // last failed sync is the one every later sync must follow.
  size_t lastFailed = syncs.size();
  for (size_t i = 0; i < syncs.size(); ++i) {
    if (syncs[i].second == EIO) lastFailed = i;
  }
  ASSERT_LT(lastFailed + 1, syncs.size());
  const auto failed = syncs[lastFailed];
  for (size_t i = lastFailed + 1; i < syncs.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(syncs[i].second, 0);
    // Every successful sync after the last failure must see a modification time strictly after the
    // failed one's.
    EXPECT_TRUE(later(syncs[i].first, failed.first)) << "a sync after the failure found the log not written again";
  }
  // Writing the log again leaves its length as it was.
  EXPECT_EQ(std::filesystem::file_size(log), size_t{3} << 20);
}

// After the gate is released, stop() still syncs commit 2. Later waits up to sequence 2 succeed,
// and any beyond it get the "no longer synced" error.
TEST(VaultSyncer, StopSyncsEveryCommitNotedAndRefusesWaitsBeyondThem) {
  TempDir dir;
  touch(dir.path("vault.sqlite-wal"));
  SyncGate gate;
  VaultSyncer syncer(dir.path("vault.sqlite"), gate.function());
  gate.hold();
  syncer.noteCommit(1);
  // Entry two is commit 1's sync, so commit 2 is noted while it is held and stop() must sync it.
  ASSERT_TRUE(gate.waitEntered(2));
  syncer.noteCommit(2);
  gate.release();
  syncer.stop();
  EXPECT_EQ(syncer.durable(), 2u);

  asio::io_context io;
  EXPECT_EQ(waitFor(io, syncer, 2), "");
  EXPECT_EQ(waitFor(io, syncer, 3), "vault: the log is no longer synced");
}

// The log's descriptor is the syncer's own: a log removed and created again
// is opened again, and one that is gone cannot be synced.
TEST(VaultSyncer, SyncsTheLogAsItIsNowOnDisk) {
  // The recorded inodes show which file each sync reached: the start-up sync and the first commit
  // use the original log, and the sync after it is removed and created again uses the new one.
  TempDir dir;
  const std::string log = dir.path("vault.sqlite-wal");
  touch(log);
  std::mutex mutex;
  std::vector<ino_t> synced;
  VaultSyncer syncer(dir.path("vault.sqlite"), [&](int fd) {
    struct stat info {};
    ::fstat(fd, &info);
    std::lock_guard<std::mutex> lock(mutex);
    synced.push_back(info.st_ino);
    return 0;
  });
  const auto inode = [](const std::string& path) {
    struct stat info {};
    EXPECT_EQ(::stat(path.c_str(), &info), 0);
    return info.st_ino;
  };
  asio::io_context io;
  const ino_t first = inode(log);
  EXPECT_EQ(waitFor(io, syncer, syncer.noteCommit(1)), "");

  std::filesystem::remove(log);
  touch(log);
  const ino_t second = inode(log);
  // Guards the test itself: if the filesystem reused the inode, the check below could not tell the
  // files apart.
  ASSERT_NE(first, second);
  EXPECT_EQ(waitFor(io, syncer, syncer.noteCommit(1)), "");
  {
    std::lock_guard<std::mutex> lock(mutex);
    EXPECT_EQ(synced, (std::vector<ino_t>{first, first, second}));
  }

  std::filesystem::remove(log);
  // With the log gone the sync fails with ENOENT's message instead of reaching a stale descriptor.
  EXPECT_EQ(waitFor(io, syncer, syncer.noteCommit(1)), "vault: cannot sync the log: No such file or directory");
}

class BackgroundVaultStore : public ::testing::Test {
 protected:
  // Each store gets the fixture's gate as its sync function, so store tests can hold syncs just as
  // the VaultSyncer tests do.
  std::unique_ptr<VaultStore> open(VaultDurability durability = VaultDurability::Background) {
    return std::make_unique<VaultStore>(dir.path("vault.sqlite"), keys, durability, gate.function());
  }

  TempDir dir;
  // Keys live in the same temporary directory as the vault.
  FileKeyProvider keys{dir.path("")};
  SyncGate gate;
  asio::io_context io;
};

TEST_F(BackgroundVaultStore, SavesOfNewPairsWaitForTheirSyncAndSurviveReopening) {
  auto store = open();
  Vault vault;
  vault.insert("Alice Smith", "Dana Doe");
  const PendingSync first = store->save("conv", vault, 1000);
  ASSERT_NE(first.syncer, nullptr);
  EXPECT_GT(first.sequence, 0u);
  // Nothing new: the last-seen time is committed, but nothing waits for it.
  EXPECT_EQ(store->save("conv", vault, 2000).syncer, nullptr);

  gate.hold();
  const PendingSync second = store->saveAdded("conv", {{"Bob Jones", "Eve Roe"}}, 3000);
  // Every save of a store shares one syncer, and sequences grow from save to save.
  ASSERT_EQ(second.syncer, first.syncer);
  EXPECT_GT(second.sequence, first.sequence);
  std::optional<std::string> outcome;
  asio::co_spawn(io, syncOutcome(second), [&](std::exception_ptr, std::string error) { outcome = error; });
  io.run_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(outcome) << "the wait ended before the sync";
  gate.release();
  ASSERT_TRUE(runUntil(io, [&] { return outcome.has_value(); }));
  EXPECT_EQ(*outcome, "");
  // The first save's sequence is below the second's, so the sync that released the second already
  // covers it.
  EXPECT_EQ(waitFor(io, first), "");

  store.reset();
  // Reopening with OnCommit reads back what the Background store committed.
  store = open(VaultDurability::OnCommit);
  Vault loaded;
  store->load("conv", loaded);
  EXPECT_EQ(loaded.originalFor("Dana Doe"), "Alice Smith");
  EXPECT_EQ(loaded.originalFor("Eve Roe"), "Bob Jones");
}

// Commits that nobody waits for are synced when the store closes.
TEST_F(BackgroundVaultStore, ClosingSyncsWhatIsStillPending) {
  auto store = open();
  gate.hold();
  const PendingSync pending = store->saveAdded("conv", {{"Alice Smith", "Dana Doe"}}, 1000);
  ASSERT_NE(pending.syncer, nullptr);
  // Entry two is the sync for the first pair; the second pair is saved while it is held.
  ASSERT_TRUE(gate.waitEntered(2));
  store->saveAdded("conv", {{"Bob Jones", "Eve Roe"}}, 2000);
  const int64_t before = gate.entered();
  gate.release();
  store.reset();
  // Destroying the store ran at least one more sync for the second pair, which nothing waited for.
  EXPECT_GT(gate.entered(), before);
}

TEST_F(BackgroundVaultStore, TheLogIsCheckpointedByTheSyncer) {
  auto store = open();
  PendingSync last;
  VaultSyncer* syncer = nullptr;
  // Up to 600 waited saves, stopping as soon as the syncer reports a checkpoint.
  for (int i = 0; i < 600 && (syncer == nullptr || syncer->checkpoints() == 0); ++i) {
    last = store->saveAdded("conv", {{"Person " + std::to_string(i), "Pseudo " + std::to_string(i)}}, i);
    syncer = last.syncer;
    ASSERT_EQ(waitFor(io, last), "");
  }
  ASSERT_NE(syncer, nullptr);
  EXPECT_GE(syncer->checkpoints(), 1u);
}

}  // namespace
}  // namespace velmora
