#include "protect/surrogate_secret_file.h"

#include <fcntl.h>
#include <openssl/rand.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <string_view>

#include "records/private_file.h"
#include "records/unique_fd.h"

namespace velmora {

namespace {

std::string errorText(int error) { return std::strerror(error); }

SurrogateSecret::Bytes readSecretFile(const std::string& path) {
  // No link followed and no wait on a pipe put in its place.
  const UniqueFd file = openFd(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
  if (!file) {
    throw std::runtime_error("cannot open the surrogate secret file " + path + ": " + errorText(errno));
  }
  struct stat info {};
  if (::fstat(file.get(), &info) != 0 || !S_ISREG(info.st_mode)) {
    throw std::runtime_error("surrogate secret file " + path + " is not a regular file");
  }
  // A secret someone else could have read or written may be one they know.
  requireOwnerOnlyFile(file.get(), path, "surrogate secret file");
  // Another secret would give every new value other pseudonyms than before:
  // a damaged file stops the start instead.
  if (info.st_size != static_cast<off_t>(SurrogateSecret::kBytes)) {
    throw std::runtime_error("surrogate secret file " + path + " is damaged (" + std::to_string(info.st_size) +
                             " bytes, not " + std::to_string(SurrogateSecret::kBytes) +
                             "); restore it from a backup, or remove it to make a new one");
  }
  SurrogateSecret::Bytes secret{};
  size_t got = 0;
  while (got < secret.size()) {
    const ssize_t n = ::read(file.get(), secret.data() + got, secret.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw std::runtime_error("cannot read the surrogate secret file " + path + ": " + errorText(errno));
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  if (got != secret.size()) throw std::runtime_error("surrogate secret file " + path + " changed while read");
  return secret;
}

SurrogateSecret::Bytes createSecretFile(const std::filesystem::path& dir, const std::string& path) {
  SurrogateSecret::Bytes secret{};
  if (RAND_bytes(secret.data(), static_cast<int>(secret.size())) != 1) {
    throw std::runtime_error("could not generate a surrogate secret from the system CSPRNG");
  }
  std::error_code ignored;
  std::filesystem::create_directories(dir, ignored);

  // Written whole under a name of its own first (owner-only from the start),
  // then linked to the real name.
  std::string temp = (dir / ".surrogate.key.XXXXXX").string();
  UniqueFd file(::mkostemp(temp.data(), O_CLOEXEC));
  if (!file) throw std::runtime_error("could not write the surrogate secret to " + path + ": " + errorText(errno));
  const std::string_view bytes(reinterpret_cast<const char*>(secret.data()), secret.size());
  bool written = ::fchmod(file.get(), 0600) == 0 && writeAll(file.get(), bytes) && ::fsync(file.get()) == 0;
  int error = errno;
  // A delayed write error can surface only at close.
  if (::close(file.release()) != 0 && written) {
    written = false;
    error = errno;
  }
  if (!written) {
    ::unlink(temp.c_str());
    throw std::runtime_error("could not write the surrogate secret to " + path + ": " + errorText(error));
  }
  // link never replaces: a secret that some other start put there first
  // is the one to use.
  const bool linked = ::link(temp.c_str(), path.c_str()) == 0;
  error = errno;
  ::unlink(temp.c_str());
  if (!linked) {
    if (error == EEXIST) return readSecretFile(path);
    throw std::runtime_error("could not write the surrogate secret to " + path + ": " + errorText(error));
  }
  // The name made durable before any pseudonym derived under it is stored.
  if (const UniqueFd parent = openFd(dir.empty() ? "." : dir.string(), O_RDONLY | O_DIRECTORY)) {
    ::fsync(parent.get());
  }
  return secret;
}

}  // namespace

SurrogateSecret::Bytes loadSurrogateSecret(const std::string& directory) {
  const std::filesystem::path dir(directory);
  const std::string path = (dir / kSurrogateSecretFileName).string();
  struct stat info {};
  if (::lstat(path.c_str(), &info) == 0) return readSecretFile(path);
  // Only absence makes a new secret; a directory that cannot be searched
  // is no reason to derive under another one.
  if (errno != ENOENT) {
    throw std::runtime_error("cannot inspect the surrogate secret file " + path + ": " + errorText(errno));
  }
  return createSecretFile(dir, path);
}

}  // namespace velmora
