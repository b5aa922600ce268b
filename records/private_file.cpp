#include "records/private_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <stdexcept>

#include "records/unique_fd.h"

namespace velmora {

std::string octalMode(mode_t mode) {
  char text[8];
  std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
  return text;
}

namespace {

// Drops the group and other bits of a file of ours; anything else is left.
void narrowToOwner(int fd) {
  struct stat info {};
  if (::fstat(fd, &info) != 0 || info.st_uid != ::geteuid() || (info.st_mode & 077) == 0) return;
  ::fchmod(fd, info.st_mode & 0700);
}

}  // namespace

void requireOwnerOnlyFile(int fd, const std::string& path, std::string_view what) {
  struct stat info {};
  if (::fstat(fd, &info) != 0) {
    throw std::runtime_error(std::string(what) + " " + path + " cannot be inspected");
  }
  if (info.st_uid != ::geteuid()) {
    throw std::runtime_error(std::string(what) + " " + path + " is owned by another user (uid " +
                             std::to_string(info.st_uid) + ")");
  }
  // A key others can read is as good as theirs.
  if ((info.st_mode & 077) != 0) {
    throw std::runtime_error(std::string(what) + " " + path + " is open to group or others (mode " +
                             octalMode(info.st_mode) + "); make it owner-only with chmod 600");
  }
}

void prepareOwnerOnlyDatabase(const std::string& path) {
  if (const UniqueFd created = openFd(path, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW, 0600)) {
    // 0600 exactly, whatever the umask took away.
    ::fchmod(created.get(), 0600);
    return;
  }
  if (errno != EEXIST) return;
  for (const char* suffix : {"", "-wal", "-shm"}) {
    if (const UniqueFd existing = openFd(path + suffix, O_RDONLY | O_NOFOLLOW | O_NONBLOCK)) {
      narrowToOwner(existing.get());
    }
  }
}

}  // namespace velmora
