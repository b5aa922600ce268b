// Where a client may not be taken: the daemon's own ports, and for a host
// that no route names, any address on this machine or its link.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <string>

#include "proxy/local_addresses.h"
#include "proxy/proxy_server_impl.h"
#include "proxy/request_routing.h"

namespace velmora {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

// An IPv4 address written into IPv6 as the IPv4 address, so that each
// address has one spelling to compare.
asio::ip::address unmapped(const asio::ip::address& address) {
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    return asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
  }
  return address;
}

}  // namespace

bool ProxyServer::Impl::isOwnPort(uint16_t port) const {
  boost::system::error_code ec;
  const tcp::endpoint own = acceptor.local_endpoint(ec);
  return (!ec && own.port() == port) || (config.ownPorts != nullptr && config.ownPorts->contains(port));
}

bool ProxyServer::Impl::mayReachLocally(const asio::ip::address& address) const {
  const asio::ip::address plain = unmapped(address);
  for (const asio::ip::address& allowed : config.reachableLocalAddresses) {
    if (unmapped(allowed) == plain) return true;
  }
  return false;
}

ProxyServer::Impl::Forbidden ProxyServer::Impl::forbiddenDestination(uint16_t port,
                                                                     const tcp::resolver::results_type& addresses,
                                                                     bool routed) const {
  // Every address is checked because the connection may end up at any of
  // them.
  if (isOwnPort(port)) {
    for (const auto& entry : addresses) {
      if (isThisMachine(entry.endpoint().address())) return Forbidden::ownPort;
    }
  }
  if (routed) return Forbidden::nothing;
  for (const auto& entry : addresses) {
    const asio::ip::address address = entry.endpoint().address();
    if (isLocalDestination(address) && !mayReachLocally(address)) return Forbidden::localAddress;
  }
  return Forbidden::nothing;
}

asio::awaitable<CheckedAddresses> ProxyServer::Impl::lookUp(const std::string& host, uint16_t port) {
  const std::string bare = bareHost(host);
  CheckedAddresses found;
  boost::system::error_code notAnAddress;
  const asio::ip::address address = asio::ip::make_address(bare, notAnAddress);
  if (!notAnAddress) {
    found.endpoints = tcp::resolver::results_type::create(tcp::endpoint(address, port), bare, std::to_string(port));
    co_return found;
  }
  // Everything else goes to the system's resolver, which also reads the
  // short, decimal and hexadecimal spellings of IPv4 addresses.
  tcp::resolver resolver(loop);
  auto [ec, endpoints] =
      co_await resolver.async_resolve(bare, std::to_string(port), asio::as_tuple(asio::use_awaitable));
  found.endpoints = std::move(endpoints);
  found.lookupError = ec;
  co_return found;
}

}  // namespace velmora
