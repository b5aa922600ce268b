#pragma once

// Raw bytes to a port of the real daemon on 127.0.0.1 and everything it
// answers until it closes, for requests no HTTP library would write.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "proxy/tests/raw_socket_io.h"

namespace velmora::daemon_test {

// A blocking socket connected to the port on 127.0.0.1, its waits limited;
// -1 when that failed.
inline int connectTo(uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  proxy_test::limitWaits(fd);
  return fd;
}

// Sends `bytes` and gives every byte of the answer up to the daemon's
// close; "" when nothing came. A send cut short by the daemon's close still
// reads what it answered.
inline std::string exchangeRaw(uint16_t port, std::string_view bytes) {
  const int fd = connectTo(port);
  if (fd < 0) return {};
  proxy_test::sendAll(fd, bytes);
  const std::optional<std::string> answer = proxy_test::receiveToEnd(fd);
  ::close(fd);
  return answer.value_or(std::string());
}

// The status code of an answer's first line; 0 when there is none.
inline int statusOf(const std::string& answer) {
  if (!answer.starts_with("HTTP/1.") || answer.size() < 12) return 0;
  return std::stoi(answer.substr(9, 3));
}

// The body of a whole answer, after its head.
inline std::string bodyOf(const std::string& answer) {
  const size_t end = answer.find("\r\n\r\n");
  return end == std::string::npos ? std::string() : answer.substr(end + 4);
}

}  // namespace velmora::daemon_test
