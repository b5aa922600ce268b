#include "proxy/splice_pipe.h"

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <climits>
#include <utility>

namespace velmora::proxy_detail {

namespace {

constexpr unsigned kSpliceFlags = SPLICE_F_NONBLOCK | SPLICE_F_MOVE;

SpliceResult resultOf(ssize_t moved) {
  if (moved < 0) return {0, errno};
  return {static_cast<int64_t>(moved), 0};
}

}  // namespace

SplicePipe::SplicePipe(UniqueFd readEnd, UniqueFd writeEnd, int64_t capacity)
    : readEnd_(std::move(readEnd)), writeEnd_(std::move(writeEnd)), capacity_(capacity) {}

std::optional<SplicePipe> SplicePipe::open(int64_t capacity) {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0) return std::nullopt;
  UniqueFd readEnd(ends[0]);
  UniqueFd writeEnd(ends[1]);
  // Refused above the system's pipe size limit or the user's pipe quota;
  // the default size still relays, in smaller steps.
  if (capacity > 0 && capacity <= INT_MAX) ::fcntl(writeEnd.get(), F_SETPIPE_SZ, static_cast<int>(capacity));
  const int granted = ::fcntl(writeEnd.get(), F_GETPIPE_SZ);
  if (granted <= 0) return std::nullopt;
  return SplicePipe(std::move(readEnd), std::move(writeEnd), granted);
}

SpliceResult SplicePipe::fill(int socket) {
  if (full()) return {0, EAGAIN};
  const SpliceResult result = resultOf(::splice(socket, nullptr, writeEnd_.get(), nullptr,
                                                static_cast<size_t>(capacity_ - buffered_), kSpliceFlags));
  buffered_ += result.bytes;
  return result;
}

SpliceResult SplicePipe::drain(int socket) {
  // splice(2) has no MSG_NOSIGNAL: writing to a reset peer raises SIGPIPE,
  // which would end the daemon. It is held back for the call and the one the
  // call raised is taken off again.
  sigset_t pipeOnly;
  sigemptyset(&pipeOnly);
  sigaddset(&pipeOnly, SIGPIPE);
  sigset_t previous;
  pthread_sigmask(SIG_BLOCK, &pipeOnly, &previous);
  const SpliceResult result = resultOf(
      ::splice(readEnd_.get(), nullptr, socket, nullptr, static_cast<size_t>(buffered_), kSpliceFlags));
  // A thread that blocks SIGPIPE itself keeps what it would have got anyway.
  if (result.error == EPIPE && sigismember(&previous, SIGPIPE) == 0) {
    const timespec noWait{0, 0};
    while (sigtimedwait(&pipeOnly, nullptr, &noWait) < 0 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  buffered_ -= result.bytes;
  return result;
}

std::optional<std::string> SplicePipe::takeBuffered() {
  std::string bytes(static_cast<size_t>(buffered_), '\0');
  size_t have = 0;
  while (have < bytes.size()) {
    const ssize_t got = ::read(readEnd_.get(), bytes.data() + have, bytes.size() - have);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return std::nullopt;
    have += static_cast<size_t>(got);
  }
  buffered_ = 0;
  return bytes;
}

}  // namespace velmora::proxy_detail
