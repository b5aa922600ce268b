#include "proxy/peer_credentials.h"

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "observe/hex_word.h"
#include "records/unique_fd.h"

namespace velmora {
namespace {

using boost::asio::ip::tcp;

// An address as the kernel keeps it: 4 or 16 bytes in network order.
struct RawAddress {
  bool v6 = false;
  std::array<unsigned char, 16> bytes{};
  size_t size() const { return v6 ? 16 : 4; }
};

RawAddress rawAddress(const boost::asio::ip::address& address) {
  RawAddress raw;
  if (address.is_v4()) {
    const auto bytes = address.to_v4().to_bytes();
    std::memcpy(raw.bytes.data(), bytes.data(), bytes.size());
  } else {
    raw.v6 = true;
    const auto bytes = address.to_v6().to_bytes();
    std::memcpy(raw.bytes.data(), bytes.data(), bytes.size());
  }
  return raw;
}

// An answer that never comes must not hold up the event loop for long.
constexpr suseconds_t kNetlinkTimeoutMicros = 200000;

struct DiagRequest {
  nlmsghdr header;
  inet_diag_req_v2 body;
};

// An address of /proc/net/tcp: native-endian 32-bit words in hexadecimal,
// a colon, the port in hexadecimal.
bool procAddressMatches(std::string_view text, const RawAddress& expected, uint16_t port) {
  const auto colon = text.find(':');
  if (colon == std::string_view::npos || colon != expected.size() * 2) return false;
  for (size_t word = 0; word < expected.size() / 4; ++word) {
    uint32_t value = 0;
    if (!parseHexWord(text.substr(word * 8, 8), value)) return false;
    if (std::memcmp(&value, expected.bytes.data() + word * 4, 4) != 0) return false;
  }
  uint32_t parsedPort = 0;
  return parseHexWord(text.substr(colon + 1), parsedPort) && parsedPort == port;
}

}  // namespace

std::optional<uid_t> tcpSocketOwnerBySockDiag(const tcp::endpoint& local, const tcp::endpoint& remote) {
  const RawAddress src = rawAddress(local.address());
  const RawAddress dst = rawAddress(remote.address());
  if (src.v6 != dst.v6) return std::nullopt;

  const UniqueFd fd(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  if (!fd.valid()) return std::nullopt;
  timeval timeout{0, kNetlinkTimeoutMicros};
  ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);

  DiagRequest request{};
  request.header.nlmsg_len = sizeof request;
  request.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  request.header.nlmsg_flags = NLM_F_REQUEST;
  request.header.nlmsg_seq = 1;
  request.body.sdiag_family = src.v6 ? AF_INET6 : AF_INET;
  request.body.sdiag_protocol = IPPROTO_TCP;
  request.body.idiag_states = ~0u;
  request.body.id.idiag_sport = htons(local.port());
  request.body.id.idiag_dport = htons(remote.port());
  std::memcpy(request.body.id.idiag_src, src.bytes.data(), src.size());
  std::memcpy(request.body.id.idiag_dst, dst.bytes.data(), dst.size());
  request.body.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  request.body.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;

  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(fd.get(), &request, sizeof request, 0, reinterpret_cast<const sockaddr*>(&kernel), sizeof kernel) !=
      static_cast<ssize_t>(sizeof request)) {
    return std::nullopt;
  }

  alignas(nlmsghdr) std::array<char, 8192> buffer;
  for (;;) {
    const ssize_t received = ::recv(fd.get(), buffer.data(), buffer.size(), 0);
    if (received < 0 && errno == EINTR) continue;
    if (received <= 0) return std::nullopt;
    int remaining = static_cast<int>(received);
    // NLMSG_OK compares the unsigned length with the int it is given; clang
    // warns about it inside the system macro, GCC does not.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wsign-compare"
    for (auto* message = reinterpret_cast<nlmsghdr*>(buffer.data()); NLMSG_OK(message, remaining);
         message = NLMSG_NEXT(message, remaining)) {
#pragma GCC diagnostic pop
      if (message->nlmsg_seq != request.header.nlmsg_seq) continue;
      if (message->nlmsg_type == NLMSG_ERROR || message->nlmsg_type == NLMSG_DONE) return std::nullopt;
      if (message->nlmsg_type != SOCK_DIAG_BY_FAMILY) continue;
      if (message->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) return std::nullopt;
      const auto* diag = static_cast<const inet_diag_msg*>(NLMSG_DATA(message));
      // The kernel looked the socket up by this exact tuple; check anyway.
      if (diag->id.idiag_sport != request.body.id.idiag_sport || diag->id.idiag_dport != request.body.id.idiag_dport ||
          std::memcmp(diag->id.idiag_src, src.bytes.data(), src.size()) != 0 ||
          std::memcmp(diag->id.idiag_dst, dst.bytes.data(), dst.size()) != 0) {
        return std::nullopt;
      }
      return static_cast<uid_t>(diag->idiag_uid);
    }
  }
}

std::optional<uid_t> tcpSocketOwnerByProcNet(const tcp::endpoint& local, const tcp::endpoint& remote) {
  const RawAddress src = rawAddress(local.address());
  const RawAddress dst = rawAddress(remote.address());
  if (src.v6 != dst.v6) return std::nullopt;
  std::ifstream table(src.v6 ? "/proc/net/tcp6" : "/proc/net/tcp");
  if (!table) return std::nullopt;
  std::string line;
  std::getline(table, line);  // column titles
  while (std::getline(table, line)) {
    // sl local_address rem_address st tx:rx tr:when retrnsmt uid ...
    std::istringstream fields(line);
    std::string slot, localText, remoteText, state, queues, timer, retransmits;
    long long uid = -1;
    if (!(fields >> slot >> localText >> remoteText >> state >> queues >> timer >> retransmits >> uid)) continue;
    if (uid < 0) continue;
    if (procAddressMatches(localText, src, local.port()) && procAddressMatches(remoteText, dst, remote.port())) {
      return static_cast<uid_t>(uid);
    }
  }
  return std::nullopt;
}

std::optional<uid_t> tcpSocketOwner(const tcp::endpoint& local, const tcp::endpoint& remote) {
  if (auto owner = tcpSocketOwnerBySockDiag(local, remote)) return owner;
  return tcpSocketOwnerByProcNet(local, remote);
}

bool peerIsSameUser(const tcp::endpoint& serverLocal, const tcp::endpoint& serverRemote) {
  // The client's socket sees the same tuple from the other side.
  const auto owner = tcpSocketOwner(serverRemote, serverLocal);
  return owner.has_value() && *owner == ::geteuid();
}

}  // namespace velmora
