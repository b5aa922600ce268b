#include "protect/vault_syncer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <stdexcept>
#include <system_error>
#include <utility>
#include <vector>

#include "records/unique_fd.h"

namespace velmora {

namespace {

constexpr const char* kNoLongerSynced = "vault: the log is no longer synced";

std::runtime_error syncFailure(int error) {
  return std::runtime_error("vault: cannot sync the log: " + std::generic_category().message(error));
}

}  // namespace

int VaultSyncer::dataSync(int fd) { return ::fdatasync(fd) == 0 ? 0 : errno; }

VaultSyncer::VaultSyncer(std::string databasePath, SyncFunction sync)
    : databasePath(std::move(databasePath)),
      logPath(this->databasePath + "-wal"),
      sync(sync ? std::move(sync) : SyncFunction(&VaultSyncer::dataSync)) {
  struct stat info {};
  if (::stat(logPath.c_str(), &info) == 0) {
    if (const int error = syncLog(); error != 0) {
      closeLog();
      throw syncFailure(error);
    }
  }
  // Opened now rather than at the first checkpoint, so the daemon's
  // descriptors at rest are the ones it keeps.
  openConnection();
  thread = std::thread([this] { run(); });
}

VaultSyncer::~VaultSyncer() { stop(); }

void VaultSyncer::stop() {
  {
    std::lock_guard<std::mutex> lock(mutex);
    stopping = true;
  }
  wake.notify_all();
  if (thread.joinable()) thread.join();
}

uint64_t VaultSyncer::noteCommit(int64_t frames) {
  uint64_t sequence = 0;
  {
    std::lock_guard<std::mutex> lock(mutex);
    sequence = ++committed;
    logFrames = frames;
    syncWanted = true;
  }
  wake.notify_one();
  return sequence;
}

uint64_t VaultSyncer::durable() const {
  std::lock_guard<std::mutex> lock(mutex);
  return durable_;
}

uint64_t VaultSyncer::checkpoints() const {
  std::lock_guard<std::mutex> lock(mutex);
  return checkpoints_;
}

void VaultSyncer::addWaiter(uint64_t sequence, Completion done) {
  std::exception_ptr failure;
  {
    std::unique_lock<std::mutex> lock(mutex);
    if (sequence > durable_ && !stopped) {
      waiters.emplace(sequence, std::move(done));
      // A sync under way covers it already; otherwise this is the retry after
      // a sync that failed, or the commit's own sync not yet begun.
      if (syncing < sequence) syncWanted = true;
      lock.unlock();
      wake.notify_one();
      return;
    }
    if (sequence > durable_) {
      failure = std::make_exception_ptr(std::runtime_error(kNoLongerSynced));
    }
  }
  done(failure);
}

boost::asio::awaitable<void> VaultSyncer::waitDurable(uint64_t sequence) {
  if (durable() >= sequence) co_return;
  // Completed on the syncer's thread, resumed by the loop.
  co_await handBack.await<bool>([this, sequence](auto deliver) {
    addWaiter(sequence, [deliver](std::exception_ptr failure) mutable {
      deliver([&failure] {
        if (failure) std::rethrow_exception(failure);
        return true;
      });
    });
  });
}

void VaultSyncer::run() {
  std::unique_lock<std::mutex> lock(mutex);
  for (;;) {
    wake.wait(lock, [this] { return syncWanted || stopping; });
    // Stopping ends the loop only once every commit noted has had its sync.
    if (!syncWanted) break;
    syncWanted = false;
    syncing = committed;
    const int64_t frames = logFrames;
    const bool rewrite = rewriteWanted;
    lock.unlock();

    int error = 0;
    if (rewrite) {
      const std::lock_guard<std::mutex> writes(logWrites);
      error = rewriteLog();
    }
    if (error == 0) error = syncLog();

    lock.lock();
    std::exception_ptr failure;
    if (error == 0) {
      durable_ = std::max(durable_, syncing);
      rewriteWanted = false;
    } else {
      failure = std::make_exception_ptr(syncFailure(error));
      rewriteWanted = true;
    }
    // On failure the waits this sync covered are refused; the rows stay
    // committed, and the next wait for them asks for another sync, which
    // writes the log again first.
    const uint64_t settled = error == 0 ? durable_ : syncing;
    std::vector<Completion> done;
    const auto end = waiters.upper_bound(settled);
    for (auto it = waiters.begin(); it != end; ++it) done.push_back(std::move(it->second));
    waiters.erase(waiters.begin(), end);
    syncing = 0;
    lock.unlock();

    for (Completion& completion : done) completion(failure);
    const bool checkpointed = error == 0 && frames >= kCheckpointFrames && checkpoint();
    lock.lock();
    if (checkpointed) ++checkpoints_;
  }
  stopped = true;
  std::multimap<uint64_t, Completion> left = std::move(waiters);
  waiters.clear();
  lock.unlock();
  // Only waits whose last sync failed are left.
  for (auto& [sequence, completion] : left) {
    completion(std::make_exception_ptr(std::runtime_error(kNoLongerSynced)));
  }
  closeLog();
  connection.reset();
}

int VaultSyncer::syncLog() {
  struct stat onDisk {};
  if (::stat(logPath.c_str(), &onDisk) != 0) {
    const int error = errno;
    closeLog();
    return error;
  }
  // A log removed and created again is another file: the open descriptor
  // would sync the old one.
  struct stat open {};
  if (logFd >= 0 && (::fstat(logFd, &open) != 0 || open.st_ino != onDisk.st_ino || open.st_dev != onDisk.st_dev)) {
    closeLog();
  }
  if (logFd < 0) {
    logFd = ::open(logPath.c_str(), O_RDONLY | O_CLOEXEC);
    if (logFd < 0) return errno;
  }
  return sync(logFd);
}

int VaultSyncer::rewriteLog() {
  const UniqueFd file = openFd(logPath, O_RDWR | O_CLOEXEC);
  if (!file) return errno;
  const int fd = file.get();
  std::vector<char> buffer(size_t{1} << 20);
  int error = 0;
  for (off_t offset = 0;;) {
    const ssize_t got = ::pread(fd, buffer.data(), buffer.size(), offset);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      if (got < 0) error = errno;
      break;
    }
    for (ssize_t put = 0; put < got;) {
      const ssize_t wrote = ::pwrite(fd, buffer.data() + put, static_cast<size_t>(got - put), offset + put);
      if (wrote < 0 && errno == EINTR) continue;
      if (wrote <= 0) {
        error = wrote < 0 ? errno : EIO;
        break;
      }
      put += wrote;
    }
    if (error != 0) break;
    offset += got;
  }
  return error;
}

bool VaultSyncer::openConnection() {
  if (connection) return true;
  sqlite3* raw = nullptr;
  const int rc = sqlite3_open_v2(databasePath.c_str(), &raw, SQLITE_OPEN_READWRITE, nullptr);
  SqliteConnection opened(raw);
  if (rc != SQLITE_OK) return false;  // the next checkpoint tries again
  // A checkpoint needs the connection to have read the database once.
  if (sqlite3_exec(opened.get(), "SELECT COUNT(*) FROM sqlite_master", nullptr, nullptr, nullptr) != SQLITE_OK) {
    return false;
  }
  connection = std::move(opened);
  return true;
}

bool VaultSyncer::checkpoint() {
  if (!openConnection()) return false;
  // Passive: never waits for the committer nor holds it up; what it cannot
  // copy now is copied by a later one.
  return sqlite3_wal_checkpoint_v2(connection.get(), nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr) ==
         SQLITE_OK;
}

void VaultSyncer::closeLog() {
  if (logFd >= 0) ::close(logFd);
  logFd = -1;
}

boost::asio::awaitable<void> waitDurable(PendingSync pending) {
  if (pending.syncer != nullptr) co_await pending.syncer->waitDurable(pending.sequence);
}

}  // namespace velmora
