/*
 * Builds TLS client contexts for outgoing connections. A shared base sets client mode, refuses
 * SSLv2, SSLv3, TLS 1.0, TLS 1.1 and compression, and requires peer verification. The two public
 * makers then add trust anchors, either from the default verify paths or from a store passed in.
 * loadSystemTrustStore reads those default paths once into a reference-counted store that can be
 * handed to the second maker for each context.
 */
#include "detect/client_tls_context.h"

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <stdexcept>

namespace velmora {
namespace {

namespace ssl = boost::asio::ssl;

ssl::context makeContextWithoutTrust() {
  ssl::context context(ssl::context::tls_client);
  context.set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                      ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1 | ssl::context::no_compression);
  // Peer verification is required here, but this context has no trust anchors yet, so each caller
  // must add them before any handshake can succeed.
  context.set_verify_mode(ssl::verify_peer);
  return context;
}

}  // namespace

boost::asio::ssl::context makeClientTlsContext() {
  ssl::context context = makeContextWithoutTrust();
  context.set_default_verify_paths();
  return context;
}

boost::asio::ssl::context makeClientTlsContext(X509_STORE* trust) {
  ssl::context context = makeContextWithoutTrust();
  // The context takes a reference of its own.
  SSL_CTX_set1_cert_store(context.native_handle(), trust);
  return context;
}

std::shared_ptr<X509_STORE> loadSystemTrustStore() {
  std::shared_ptr<X509_STORE> store(X509_STORE_new(), X509_STORE_free);
  // A failed allocation and unreadable default paths end in the same exception.
  if (!store || X509_STORE_set_default_paths(store.get()) != 1) {
    throw std::runtime_error("tls: the system's trust store cannot be read");
  }
  return store;
}

}  // namespace velmora
