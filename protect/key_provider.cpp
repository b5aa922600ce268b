#include "protect/key_provider.h"

#include <fcntl.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <stdexcept>
#include <utility>

#include "records/private_file.h"
#include "records/unique_fd.h"

namespace velmora {

namespace {

// Reads the first 32 bytes of an existing key file; anything less is an
// error, never a reason to make a new key.
VaultKey readKeyFile(const std::string& path) {
  VaultKey key{};
  const UniqueFd file = openFd(path, O_RDONLY | O_NOFOLLOW);
  size_t got = 0;
  if (file) {
    while (got < key.size()) {
      const ssize_t n = ::read(file.get(), key.data() + got, key.size() - got);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
  }
  if (got < key.size()) throw std::runtime_error("vault key file is truncated: " + path);
  // A key someone else could have written or read may be one they know.
  requireOwnerOnlyFile(file.get(), path, "vault key file");
  return key;
}

}  // namespace

FileKeyProvider::FileKeyProvider(std::string directory) : directory(std::move(directory)) {}

std::string FileKeyProvider::keyFileName(std::string_view purpose) {
  std::string name = "vault-";
  if (purpose.empty()) {
    name += "default";
  } else {
    for (const char c : purpose) {
      const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                        c == '-' || c == '_';
      name += keep ? c : '_';
    }
  }
  name += ".key";
  return name;
}

VaultKey FileKeyProvider::key(std::string_view purpose) {
  const std::filesystem::path dir(directory);
  const std::string path = (dir / keyFileName(purpose)).string();

  // Throws for anything but absence, e.g. a directory that cannot be searched.
  if (std::filesystem::exists(std::filesystem::status(path))) return readKeyFile(path);

  VaultKey key{};
  if (RAND_bytes(key.data(), static_cast<int>(key.size())) != 1) {
    throw std::runtime_error("could not generate a vault key from the system CSPRNG");
  }
  std::error_code ignored;
  std::filesystem::create_directories(dir, ignored);

  // Created owner-only in one step, and only if nobody else made it first.
  UniqueFd file = openFd(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
  if (!file) {
    // Something took the name meanwhile (another provider, or a dangling
    // link): use it if it is a key, never replace it.
    if (errno == EEXIST) return readKeyFile(path);
    throw std::runtime_error("could not write the vault key to " + path);
  }
  // Exactly 0600 even under a umask that strips owner bits; the mode never
  // was wider, so there is no window.
  const std::string_view bytes(reinterpret_cast<const char*>(key.data()), key.size());
  const bool written = ::fchmod(file.get(), 0600) == 0 && writeAll(file.get(), bytes) &&
                       ::fsync(file.get()) == 0;
  // A delayed write error can surface only at close.
  const bool closed = ::close(file.release()) == 0;
  if (!written || !closed) {
    // A partial key must not survive to be read as a short file next time.
    ::unlink(path.c_str());
    throw std::runtime_error("could not write the vault key to " + path);
  }
  // Make the new name durable before anything is sealed under the key.
  if (const UniqueFd parent = openFd(dir.empty() ? "." : dir.string(), O_RDONLY | O_DIRECTORY)) {
    ::fsync(parent.get());
  }
  return key;
}

}  // namespace velmora
