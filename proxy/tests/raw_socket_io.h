#pragma once

// Blocking reads and writes on a raw test socket, for tests that drive the
// proxy byte by byte.

#include <sys/socket.h>
#include <sys/time.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::proxy_test {

// Every later wait on the socket gives up after 15 s.
inline void limitWaits(int fd) {
  const timeval limit{15, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
}

inline bool sendAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(sent));
  }
  return true;
}

// Up to `count` bytes; fewer when the stream ends or fails first.
inline std::string receiveUpTo(int fd, size_t count) {
  std::string bytes(count, '\0');
  size_t have = 0;
  while (have < count) {
    const ssize_t got = ::recv(fd, bytes.data() + have, count - have, 0);
    if (got <= 0) break;
    have += static_cast<size_t>(got);
  }
  bytes.resize(have);
  return bytes;
}

// Every byte up to the end of the stream; nothing when the stream fails or
// the wait runs out first.
inline std::optional<std::string> receiveToEnd(int fd) {
  std::string all;
  std::vector<char> chunk(1 << 16);
  for (;;) {
    const ssize_t got = ::recv(fd, chunk.data(), chunk.size(), 0);
    if (got == 0) return all;
    if (got < 0) return std::nullopt;
    all.append(chunk.data(), static_cast<size_t>(got));
  }
}

}  // namespace velmora::proxy_test
