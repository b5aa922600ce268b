#pragma once

#include <boost/asio/ip/address.hpp>

namespace velmora {

// Whether a connection to the address stays on this machine: any loopback
// address (127.0.0.0/8, ::1), the unspecified ones (0.0.0.0, ::), those
// forms mapped into IPv6, and the addresses of this machine's interfaces.
bool isThisMachine(const boost::asio::ip::address& address);

// Whether a client of the proxy must not be connected there: this machine
// (above, with all of 0.0.0.0/8) and its link (169.254.0.0/16, fe80::/10),
// where services trust a caller for being near, also written as IPv4
// mapped into or embedded in IPv6.
bool isLocalDestination(const boost::asio::ip::address& address);

}  // namespace velmora
