#pragma once

// What the kernel holds for the TCP sockets of one port on 127.0.0.1, as
// /proc/net/tcp shows it: for tests that wait until a server in another
// thread or process has taken what its clients sent.

#include <arpa/inet.h>
#include <netinet/in.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

namespace velmora::proxy_test {

struct PortQueues {
  int64_t unaccepted = 0;      // connections waiting for the listener to accept them
  int64_t unread = 0;          // bytes its connections received that the server has not read
  int64_t unacknowledged = 0;  // bytes sent to it that its side has not taken in yet
  int64_t open = 0;            // connections to it whose own end has not heard it close
};

inline PortQueues portQueues(uint16_t port) {
  // The kernel writes an address as the number its network-order bytes
  // make on this machine.
  char ownAddress[16];
  std::snprintf(ownAddress, sizeof ownAddress, "%08X:%04X", static_cast<unsigned>(htonl(INADDR_LOOPBACK)),
                static_cast<unsigned>(port));
  PortQueues queues;
  std::ifstream table("/proc/net/tcp");
  std::string line;
  std::getline(table, line);  // the column names
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, sizes;
    if (!(fields >> slot >> local >> remote >> state >> sizes)) continue;
    const size_t colon = sizes.find(':');
    if (colon == std::string::npos) continue;
    const int64_t sent = std::stoll(sizes.substr(0, colon), nullptr, 16);
    const int64_t received = std::stoll(sizes.substr(colon + 1), nullptr, 16);
    if (local == ownAddress) {
      // A listener's receive queue is its accept queue.
      (state == "0A" ? queues.unaccepted : queues.unread) += received;
    } else if (remote == ownAddress) {
      queues.unacknowledged += sent;
      if (state == "01") ++queues.open;
    }
  }
  return queues;
}

// Waits until `done` holds for the queues of `port`; false when 30 s were
// not enough.
template <typename Done>
bool waitForQueues(uint16_t port, Done done) {
  const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  for (;;) {
    if (done(portQueues(port))) return true;
    if (std::chrono::steady_clock::now() >= giveUp) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// Until the server on `port` has accepted every connection made to it and
// read every byte sent to it.
inline bool waitUntilTaken(uint16_t port) {
  return waitForQueues(port, [](const PortQueues& queues) {
    return queues.unaccepted == 0 && queues.unread == 0 && queues.unacknowledged == 0;
  });
}

// Until every connection made to the server on `port` has heard it close.
inline bool waitUntilClosedBy(uint16_t port) {
  return waitForQueues(port, [](const PortQueues& queues) { return queues.open == 0; });
}

}  // namespace velmora::proxy_test
