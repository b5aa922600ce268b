/*
 * Takes and queries an exclusive POSIX record lock over the whole lock file in a state directory.
 * The constructor opens or creates that file at 0600, without following a link, and asks for a
 * non-blocking write lock. On refusal it uses F_GETLK to learn the holder, as stateDirLockHolder
 * does from a read-only descriptor.
 */
#include "records/state_dir_lock.h"

#include <fcntl.h>

#include <cerrno>
#include <system_error>

namespace velmora {
namespace {

struct flock wholeFileWriteLock() {
  struct flock lock{};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  lock.l_start = 0;
  // A start of 0 with a length of 0 covers the whole file, however far it grows.
  lock.l_len = 0;
  return lock;
}

std::optional<pid_t> holderOf(int fd) {
  struct flock lock = wholeFileWriteLock();
  // A holder that is reported without a positive pid gives nothing, the same as a free lock.
  if (::fcntl(fd, F_GETLK, &lock) != 0 || lock.l_type == F_UNLCK || lock.l_pid <= 0) return std::nullopt;
  return lock.l_pid;
}

}  // namespace

StateDirLock::StateDirLock(const std::filesystem::path& stateDir) {
  file_ = openFd((stateDir / kStateDirLockName).string(), O_RDWR | O_CREAT | O_NOFOLLOW, 0600);
  if (!file_) throw std::system_error(errno, std::generic_category(), "open");
  struct flock lock = wholeFileWriteLock();
  if (::fcntl(file_.get(), F_SETLK, &lock) == 0) return;
  if (errno != EACCES && errno != EAGAIN) throw std::system_error(errno, std::generic_category(), "lock");
  throw StateDirInUse(holderOf(file_.get()));
}

std::optional<pid_t> stateDirLockHolder(const std::filesystem::path& stateDir) {
  const UniqueFd file = openFd((stateDir / kStateDirLockName).string(), O_RDONLY | O_NOFOLLOW);
  if (!file) return std::nullopt;
  return holderOf(file.get());
}

}  // namespace velmora
