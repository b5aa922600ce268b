#include "records/state_dir_check.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "records/private_file.h"
#include "records/unique_fd.h"

namespace velmora {

namespace {

// What a message calls an entry: the key files by the names their own
// checks use, everything else by its kind.
std::string describe(std::string_view name, const struct stat& info) {
  if (name == "vault-vault.key") return "vault key file";
  if (name == "mitm-root.key") return "root key file";
  return S_ISDIR(info.st_mode) ? "state folder" : "state file";
}

// Owner and write bits of one stat; throws with `what` and `path` when wrong.
void requireOwnedAndClosed(const struct stat& info, const std::string& what, const std::string& path) {
  if (info.st_uid != ::geteuid()) {
    throw std::runtime_error(what + " " + path + " is owned by another user (uid " + std::to_string(info.st_uid) + ")");
  }
  // Whoever can write here can put their own settings, links or databases
  // where the daemon looks for its own.
  if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    throw std::runtime_error(what + " " + path + " is open to group or others (mode " + octalMode(info.st_mode) +
                             "); make it owner-only with chmod " + (S_ISDIR(info.st_mode) ? "700" : "600"));
  }
}

std::vector<std::string> entryNames(int dirFd, const std::string& dir) {
  // A second descriptor: closedir closes the one it is given.
  DIR* listing = ::fdopendir(::fcntl(dirFd, F_DUPFD_CLOEXEC, 0));
  if (listing == nullptr) {
    throw std::runtime_error("state directory " + dir + " cannot be listed: " + std::strerror(errno));
  }
  std::vector<std::string> names;
  while (const dirent* entry = ::readdir(listing)) {
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  ::closedir(listing);
  // The same entry is named first on every run.
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace

void requirePrivateStateDir(const std::filesystem::path& dir) {
  const std::string dirText = dir.string();
  const UniqueFd dirFd = openFd(dirText, O_RDONLY | O_DIRECTORY);
  struct stat info {};
  if (!dirFd || ::fstat(dirFd.get(), &info) != 0) {
    throw std::runtime_error("state directory " + dirText + " cannot be inspected: " + std::strerror(errno));
  }
  requireOwnedAndClosed(info, "state directory", dirText);
  for (const std::string& name : entryNames(dirFd.get(), dirText)) {
    const std::string path = (dir / name).string();
    struct stat entry {};
    if (::fstatat(dirFd.get(), name.c_str(), &entry, AT_SYMLINK_NOFOLLOW) != 0) {
      // Gone since the listing: nothing left to open.
      if (errno == ENOENT) continue;
      throw std::runtime_error("state file " + path + " cannot be inspected: " + std::strerror(errno));
    }
    const std::string what = describe(name, entry);
    if (S_ISLNK(entry.st_mode)) {
      throw std::runtime_error(what + " " + path + " is a symbolic link; the daemon opens no file through a link, "
                               "remove it");
    }
    requireOwnedAndClosed(entry, what, path);
  }
}

}  // namespace velmora
