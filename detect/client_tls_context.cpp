#include "detect/client_tls_context.h"

namespace velmora {

boost::asio::ssl::context makeClientTlsContext() {
  namespace ssl = boost::asio::ssl;
  ssl::context context(ssl::context::tls_client);
  context.set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                      ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1 | ssl::context::no_compression);
  context.set_verify_mode(ssl::verify_peer);
  context.set_default_verify_paths();
  return context;
}

}  // namespace velmora
