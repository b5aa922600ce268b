#include "detect/listener_owner.h"

#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string_view>
#include "observe/hex_word.h"

namespace velmora {
namespace {

namespace ip = boost::asio::ip;

// A TCP socket in the kernel's tables is listening in this state.
constexpr std::string_view kListenState = "0A";
constexpr uid_t kNobody = 65534;
constexpr uid_t kDefaultFirstLoginUid = 1000;

// An address and port of /proc/net/tcp or tcp6: native-endian 32-bit words
// in hexadecimal (their bytes in memory are the address in network order), a
// colon, the port in hexadecimal.
struct TableAddress {
  ip::address address;
  uint16_t port = 0;
};

std::optional<TableAddress> tableAddress(std::string_view text, bool v6) {
  const size_t words = v6 ? 4 : 1;
  const size_t colon = text.find(':');
  if (colon != words * 8) return std::nullopt;
  std::array<unsigned char, 16> bytes{};
  for (size_t word = 0; word < words; ++word) {
    uint32_t value = 0;
    if (!parseHexWord(text.substr(word * 8, 8), value)) return std::nullopt;
    std::memcpy(bytes.data() + word * 4, &value, 4);
  }
  uint32_t port = 0;
  if (!parseHexWord(text.substr(colon + 1), port) || port > 0xFFFF) return std::nullopt;
  TableAddress parsed;
  parsed.port = static_cast<uint16_t>(port);
  if (v6) {
    ip::address_v6::bytes_type raw;
    std::copy(bytes.begin(), bytes.end(), raw.begin());
    parsed.address = ip::address_v6(raw);
  } else {
    parsed.address = ip::address_v4(ip::address_v4::bytes_type{bytes[0], bytes[1], bytes[2], bytes[3]});
  }
  return parsed;
}

// An IPv4 address mapped into IPv6 as the IPv4 address it is.
ip::address unmapped(const ip::address& address) {
  if (address.is_v6() && address.to_v6().is_v4_mapped()) return ip::make_address_v4(ip::v4_mapped, address.to_v6());
  return address;
}

// Whether a socket listening on `listening` takes connections to `target`:
// the same address, or a wildcard of the family that reaches it. A dual-stack
// IPv6 wildcard takes IPv4 too; whether it is IPv6-only the table does not
// say, so it counts.
bool takesConnectionsTo(const ip::address& listening, const ip::address& target) {
  const ip::address own = unmapped(listening);
  if (own == target) return true;
  if (own.is_v4()) return own.to_v4().is_unspecified() && target.is_v4();
  return own.to_v6().is_unspecified();
}

bool isLoopbackAddress(const ip::address& address) {
  // The unspecified address reaches this machine as well.
  return address.is_loopback() || address.is_unspecified();
}

std::string accountName(uid_t uid) {
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(static_cast<size_t>(size > 0 ? size : 16384));
  passwd entry{};
  passwd* found = nullptr;
  if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr) return {};
  return found->pw_name;
}

std::string portText(const ip::tcp::endpoint& endpoint) {
  const ip::address address = unmapped(endpoint.address());
  const std::string host = address.is_v6() ? "[" + address.to_string() + "]" : address.to_string();
  return host + " port " + std::to_string(endpoint.port());
}

}  // namespace

std::optional<std::vector<uid_t>> listeningSocketOwners(const ip::tcp::endpoint& endpoint) {
  const ip::address target = unmapped(endpoint.address());
  std::vector<uid_t> owners;
  bool readOne = false;
  for (const bool v6 : {false, true}) {
    std::ifstream table(v6 ? "/proc/net/tcp6" : "/proc/net/tcp");
    if (!table) continue;
    readOne = true;
    std::string line;
    std::getline(table, line);  // column titles
    while (std::getline(table, line)) {
      // sl local_address rem_address st tx:rx tr:when retrnsmt uid ...
      std::istringstream fields(line);
      std::string slot, localText, remoteText, state, queues, timer, retransmits;
      long long uid = -1;
      if (!(fields >> slot >> localText >> remoteText >> state >> queues >> timer >> retransmits >> uid)) continue;
      if (state != kListenState || uid < 0) continue;
      const auto local = tableAddress(localText, v6);
      if (!local || local->port != endpoint.port() || !takesConnectionsTo(local->address, target)) continue;
      owners.push_back(static_cast<uid_t>(uid));
    }
  }
  if (!readOne) return std::nullopt;
  return owners;
}

uid_t firstLoginUid() {
  static const uid_t first = [] {
    std::ifstream defs("/etc/login.defs");
    std::string line;
    while (std::getline(defs, line)) {
      std::istringstream fields(line);
      std::string name;
      long long value = -1;
      if (fields >> name && name == "UID_MIN" && fields >> value && value > 0) return static_cast<uid_t>(value);
    }
    return kDefaultFirstLoginUid;
  }();
  return first;
}

bool isTrustedServiceAccount(uid_t uid) {
  if (uid == ::geteuid() || uid == 0) return true;
  return uid != kNobody && uid < firstLoginUid();
}

std::string untrustedLoopbackListener(const ip::tcp::endpoint& endpoint) {
  if (!isLoopbackAddress(unmapped(endpoint.address()))) return {};
  // While the service is down, anyone on this machine may take its port.
  const auto owners = listeningSocketOwners(endpoint);
  if (!owners || owners->empty()) {
    return "cannot tell which account listens on " + portText(endpoint) + "; nothing was sent to it";
  }
  for (const uid_t owner : *owners) {
    if (isTrustedServiceAccount(owner)) continue;
    const std::string name = accountName(owner);
    return portText(endpoint) + " is held by another account (uid " + std::to_string(owner) +
           (name.empty() ? "" : ", " + name) + "); nothing was sent to it";
  }
  return {};
}

}  // namespace velmora
