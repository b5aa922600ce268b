#pragma once

#include <boost/asio/ssl/context.hpp>

namespace velmora {

// A TLS client context as every outgoing connection of the daemon uses it:
// TLS 1.2 or later, the peer's certificate checked against the system's
// trust store (SSL_CERT_FILE and SSL_CERT_DIR apply).
boost::asio::ssl::context makeClientTlsContext();

}  // namespace velmora
