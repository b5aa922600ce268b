#include "cli/small_file.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "records/unique_fd.h"

namespace velmora {

SmallFile readSmallFile(const std::string& path, size_t limit) {
  SmallFile result;
  // Non-blocking, so that opening a FIFO with no writer returns at once.
  const UniqueFd file = openFd(path, O_RDONLY | O_NONBLOCK);
  if (!file) {
    if (errno == ENOENT) {
      result.missing = true;
    } else {
      result.error = std::strerror(errno);
    }
    return result;
  }
  struct stat info{};
  if (::fstat(file.get(), &info) != 0) {
    result.error = std::strerror(errno);
    return result;
  }
  if (!S_ISREG(info.st_mode)) {
    result.error = "not a regular file";
    return result;
  }
  // One byte past the limit tells a file that grew since fstat.
  std::string text(limit + 1, '\0');
  size_t filled = 0;
  while (filled < text.size()) {
    const ssize_t got = ::read(file.get(), text.data() + filled, text.size() - filled);
    if (got == 0) break;
    if (got < 0) {
      if (errno == EINTR) continue;
      result.error = std::strerror(errno);
      return result;
    }
    filled += static_cast<size_t>(got);
  }
  if (filled > limit) {
    result.error = "larger than " + std::to_string(limit) + " bytes";
    return result;
  }
  text.resize(filled);
  result.text = std::move(text);
  return result;
}

}  // namespace velmora
