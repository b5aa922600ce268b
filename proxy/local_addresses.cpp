/*
 * Decides whether an IP address lies on this machine or on its link. IPv4 carried inside IPv6 (the
 * mapped form, or the old compatible form for destinations) is unwrapped first and judged as IPv4.
 * Fixed ranges such as loopback and unspecified are tested next. Only then is the system asked for
 * every interface address through getifaddrs, and each such call reads a fresh list.
 */
#include "proxy/local_addresses.h"

#include <ifaddrs.h>
#include <netinet/in.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>

namespace velmora {

namespace {

namespace ip = boost::asio::ip;

// Lets the unique_ptr give the list back to freeifaddrs on every return, including the early
// returns inside the loop.
struct IfaddrsFree {
  void operator()(ifaddrs* list) const noexcept { ::freeifaddrs(list); }
};

bool isInterfaceAddress(const ip::address& address) {
  ifaddrs* raw = nullptr;
  // If the list cannot be read, the address counts as on no interface.
  if (::getifaddrs(&raw) != 0) return false;
  const std::unique_ptr<ifaddrs, IfaddrsFree> list(raw);
  for (const ifaddrs* entry = raw; entry != nullptr; entry = entry->ifa_next) {
    // Entries without an address are skipped before their family is read.
    if (entry->ifa_addr == nullptr) continue;
    if (entry->ifa_addr->sa_family == AF_INET && address.is_v4()) {
      ip::address_v4::bytes_type bytes;
      // Copies the network-order bytes as they are, so the comparison does not depend on host byte
      // order.
      std::memcpy(bytes.data(), &reinterpret_cast<const sockaddr_in*>(entry->ifa_addr)->sin_addr, bytes.size());
      if (ip::address_v4(bytes) == address.to_v4()) return true;
    } else if (entry->ifa_addr->sa_family == AF_INET6 && address.is_v6()) {
      ip::address_v6::bytes_type bytes;
      std::memcpy(bytes.data(), &reinterpret_cast<const sockaddr_in6*>(entry->ifa_addr)->sin6_addr, bytes.size());
      if (ip::address_v6(bytes) == address.to_v6()) return true;
    }
  }
  return false;
}

// ::a.b.c.d, the old IPv4-compatible form, as the IPv4 address it names.
std::optional<ip::address_v4> embeddedV4(const ip::address_v6& v6) {
  const ip::address_v6::bytes_type bytes = v6.to_bytes();
  for (size_t i = 0; i < 12; ++i) {
    if (bytes[i] != 0) return std::nullopt;
  }
  // ::1 and :: also begin with twelve zero bytes; they are left to the IPv6 loopback and
  // unspecified tests.
  if (v6.is_loopback() || v6.is_unspecified()) return std::nullopt;
  return ip::address_v4(ip::address_v4::bytes_type{bytes[12], bytes[13], bytes[14], bytes[15]});
}

}  // namespace

bool isThisMachine(const ip::address& address) {
  if (address.is_v6()) {
    const ip::address_v6 v6 = address.to_v6();
    if (v6.is_v4_mapped()) return isThisMachine(ip::make_address_v4(ip::v4_mapped, v6));
    if (v6.is_loopback() || v6.is_unspecified()) return true;
    // Scope ids do not matter here: the address is on an interface or not.
    return isInterfaceAddress(ip::address_v6(v6.to_bytes()));
  }
  const ip::address_v4 v4 = address.to_v4();
  if (v4.is_loopback() || v4.is_unspecified()) return true;
  return isInterfaceAddress(v4);
}

bool isLocalDestination(const ip::address& address) {
  if (address.is_v6()) {
    const ip::address_v6 v6 = address.to_v6();
    if (v6.is_v4_mapped()) return isLocalDestination(ip::make_address_v4(ip::v4_mapped, v6));
    if (const auto v4 = embeddedV4(v6)) return isLocalDestination(*v4);
    return v6.is_link_local() || isThisMachine(v6);
  }
  const uint32_t bits = address.to_v4().to_uint();
  const bool thisNetwork = (bits >> 24) == 0;
  const bool linkLocal = (bits >> 16) == 0xA9FE;
  return thisNetwork || linkLocal || isThisMachine(address);
}

}  // namespace velmora
