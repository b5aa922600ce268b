/*
 * Thin POSIX helpers for UniqueFd: opening with close-on-exec, plus write and read loops that
 * retry EINTR and short transfers until all data moves or a real error stops them.
 */
#include "records/unique_fd.h"

#include <fcntl.h>

#include <cerrno>

namespace velmora {

UniqueFd openFd(const std::string& path, int flags, mode_t mode) {
  int fd;
  do {
    // O_CLOEXEC is forced on so the descriptor never leaks into exec'd children.
    fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  return UniqueFd(fd);
}

bool writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t written = ::write(fd, data.data(), data.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<size_t>(written));
  }
  return true;
}

int readAll(int fd, std::string& out) {
  char buffer[65536];
  for (;;) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    // A zero-byte read means end of file; on error, out keeps whatever was already appended.
    if (got == 0) return 0;
    if (got < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    out.append(buffer, static_cast<size_t>(got));
  }
}

}  // namespace velmora
