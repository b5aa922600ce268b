#pragma once

#include <boost/asio/ip/address.hpp>

namespace velmora {

// Whether a connection to the address stays on this machine: any loopback
// address (127.0.0.0/8, ::1), the unspecified ones (0.0.0.0, ::), those
// forms mapped into IPv6, and the addresses of this machine's interfaces.
bool isThisMachine(const boost::asio::ip::address& address);

}  // namespace velmora
