#pragma once

// A kernel pipe that a tunnel direction relays through with splice(2): the
// bytes go socket to pipe to socket and are never copied into this process.

#include <cstdint>
#include <optional>
#include <string>

#include "records/unique_fd.h"

namespace velmora::proxy_detail {

// One splice call: the bytes it moved (0 on the way in is the end of the
// stream), or the errno of its failure.
struct SpliceResult {
  int64_t bytes = 0;
  int error = 0;
};

class SplicePipe {
 public:
  // A non-blocking pipe of `capacity` bytes when the kernel grants that size,
  // of the kernel's default size when it does not; nothing when no pipe can
  // be made.
  static std::optional<SplicePipe> open(int64_t capacity);

  int64_t capacity() const { return capacity_; }
  int64_t buffered() const { return buffered_; }
  bool empty() const { return buffered_ == 0; }
  bool full() const { return buffered_ >= capacity_; }

  // Moves what the socket has, up to the pipe's free room, into the pipe.
  SpliceResult fill(int socket);
  // Moves buffered bytes into the socket. A reset peer fails with EPIPE and
  // never raises SIGPIPE.
  SpliceResult drain(int socket);
  // Reads every buffered byte back out; nothing when the pipe fails.
  std::optional<std::string> takeBuffered();

 private:
  SplicePipe(UniqueFd readEnd, UniqueFd writeEnd, int64_t capacity);

  UniqueFd readEnd_;
  UniqueFd writeEnd_;
  int64_t capacity_ = 0;
  int64_t buffered_ = 0;
};

}  // namespace velmora::proxy_detail
