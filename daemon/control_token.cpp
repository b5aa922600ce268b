#include "daemon/control_token.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <random>
#include <stdexcept>

#include "records/unique_fd.h"

namespace velmora {
namespace {

[[noreturn]] void fail(const std::string& path, const std::string& reason) {
  throw std::runtime_error("control: cannot write token file " + path + ": " + reason);
}

}  // namespace

std::string generateToken() {
  static constexpr char kHex[] = "0123456789abcdef";
  std::random_device random("default");
  std::string token;
  token.reserve(64);
  for (int i = 0; i < 32; ++i) {
    const unsigned byte = random() & 0xffu;
    token += kHex[byte >> 4];
    token += kHex[byte & 0x0fu];
  }
  return token;
}

void writeTokenFile(const std::string& path, const std::string& token) {
  // mkostemp creates the file exclusively with mode 0600 whatever the umask,
  // so the token is never readable by anyone else, not even briefly.
  std::string temp = path + ".XXXXXX";
  const UniqueFd file(::mkostemp(temp.data(), O_CLOEXEC));
  if (!file.valid()) fail(path, std::strerror(errno));
  const int fd = file.get();
  auto abandon = [&](const char* step) {
    const std::string reason = std::string(step) + ": " + std::strerror(errno);
    ::unlink(temp.c_str());
    fail(path, reason);
  };

  if (::fchmod(fd, S_IRUSR | S_IWUSR) != 0) abandon("fchmod");
  if (!writeAll(fd, token)) abandon("write");
  if (::fsync(fd) != 0) abandon("fsync");
  // rename replaces a link at `path` rather than writing through it.
  if (::rename(temp.c_str(), path.c_str()) != 0) abandon("rename");
}

}  // namespace velmora
