#pragma once

// A service on 127.0.0.1 run by a child process under a chosen account, for
// the checks of whom the user's texts may be sent: it answers every request
// 503 and reports what each connection brought.

#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace velmora::detect_test {

class AccountListener {
 public:
  // Listens as `uid`, with the group of the same number; this process's own
  // user changes nothing. Throws when the child does not come up.
  explicit AccountListener(uid_t uid) {
    int ports[2];
    int reports[2];
    if (::pipe2(ports, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    if (::pipe2(reports, O_CLOEXEC) != 0) {
      ::close(ports[0]);
      ::close(ports[1]);
      throw std::runtime_error("pipe failed");
    }
    pid_ = ::fork();
    if (pid_ == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      serve(uid, ports[1], reports[1]);
    }
    ::close(ports[1]);
    ::close(reports[1]);
    reports_ = reports[0];
    uint16_t port = 0;
    const bool told = readExactly(ports[0], &port, sizeof port);
    ::close(ports[0]);
    if (pid_ < 0 || !told) {
      stop();
      throw std::runtime_error("the listener of uid " + std::to_string(uid) + " did not start");
    }
    port_ = port;
  }

  ~AccountListener() { stop(); }
  AccountListener(const AccountListener&) = delete;
  AccountListener& operator=(const AccountListener&) = delete;

  uint16_t port() const { return port_; }

  // The bytes the next connection brought before it ended; nothing when no
  // connection ends within 30 s.
  std::optional<std::string> nextConnection() {
    uint32_t length = 0;
    if (!readExactly(reports_, &length, sizeof length)) return std::nullopt;
    std::string bytes(length, '\0');
    if (!readExactly(reports_, bytes.data(), length)) return std::nullopt;
    return bytes;
  }

 private:
  static constexpr size_t kRequestLimit = 16384;
  static constexpr std::string_view kAnswer =
      "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";

  void stop() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
    if (reports_ >= 0) ::close(reports_);
    reports_ = -1;
  }

  static bool readExactly(int fd, void* into, size_t size) {
    auto* bytes = static_cast<char*>(into);
    size_t got = 0;
    while (got < size) {
      pollfd ready{fd, POLLIN, 0};
      if (::poll(&ready, 1, 30000) <= 0) return false;
      const ssize_t n = ::read(fd, bytes + got, size - got);
      if (n <= 0) return false;
      got += static_cast<size_t>(n);
    }
    return true;
  }

  // A request whose head and Content-Length body are all in `text`.
  static bool wholeRequest(const char* text, size_t size) {
    const std::string_view request(text, size);
    const size_t headEnd = request.find("\r\n\r\n");
    if (headEnd == std::string_view::npos) return false;
    constexpr std::string_view kLength = "\r\nContent-Length: ";
    const size_t field = request.substr(0, headEnd).find(kLength);
    if (field == std::string_view::npos) return true;
    size_t length = 0;
    for (size_t i = field + kLength.size(); i < headEnd && request[i] >= '0' && request[i] <= '9'; ++i) {
      length = length * 10 + static_cast<size_t>(request[i] - '0');
    }
    return size >= headEnd + 4 + length;
  }

  // The child: system calls only, no allocation (the parent has threads).
  [[noreturn]] static void serve(uid_t uid, int portPipe, int reportPipe) {
    if (uid != ::geteuid()) {
      const gid_t gid = static_cast<gid_t>(uid);
      if (::setgroups(0, nullptr) != 0 || ::setresgid(gid, gid, gid) != 0 || ::setresuid(uid, uid, uid) != 0) {
        ::_exit(1);
      }
    }
    // Made after the switch: a socket belongs to the account that made it.
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener, 16) != 0 || ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
      ::_exit(1);
    }
    const uint16_t port = ntohs(address.sin_port);
    if (::write(portPipe, &port, sizeof port) != static_cast<ssize_t>(sizeof port)) ::_exit(1);
    ::close(portPipe);
    char request[kRequestLimit];
    for (;;) {
      const int client = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      uint32_t used = 0;
      while (used < sizeof request) {
        const ssize_t n = ::read(client, request + used, sizeof request - used);
        if (n <= 0) break;
        used += static_cast<uint32_t>(n);
        if (wholeRequest(request, used)) {
          [[maybe_unused]] const ssize_t sent = ::write(client, kAnswer.data(), kAnswer.size());
          break;
        }
      }
      ::close(client);
      if (::write(reportPipe, &used, sizeof used) != static_cast<ssize_t>(sizeof used) ||
          ::write(reportPipe, request, used) != static_cast<ssize_t>(used)) {
        ::_exit(1);
      }
    }
  }

  pid_t pid_ = -1;
  int reports_ = -1;
  uint16_t port_ = 0;
};

}  // namespace velmora::detect_test
