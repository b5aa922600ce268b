#pragma once

#include <openssl/types.h>

#include <boost/asio/ssl/context.hpp>
#include <memory>

namespace velmora {

// A TLS client context as every outgoing connection of the daemon uses it:
// TLS 1.2 or later, the peer's certificate checked against the system's
// trust store (SSL_CERT_FILE and SSL_CERT_DIR apply).
boost::asio::ssl::context makeClientTlsContext();
// The same, checking against `trust` (see loadSystemTrustStore) instead of
// reading the system's trust store again.
boost::asio::ssl::context makeClientTlsContext(X509_STORE* trust);

// The system's trust store, read once for several contexts to share: reading
// the CA bundle is most of what building a context costs. Throws when it
// cannot be set up.
std::shared_ptr<X509_STORE> loadSystemTrustStore();

}  // namespace velmora
