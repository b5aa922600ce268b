#pragma once

#include <boost/asio/ssl/context.hpp>
#include <memory>
#include <optional>
#include <string>

namespace velmora::bench {

// A CA made at run time and a certificate it issued for 127.0.0.1, so that a
// fake provider can be reached over TLS as real providers are. The CA's file
// becomes SSL_CERT_FILE, which velmorad reads as the system's trust store:
// build this before the first daemon is started.
class UpstreamPki {
 public:
  UpstreamPki();
  ~UpstreamPki();
  UpstreamPki(const UpstreamPki&) = delete;
  UpstreamPki& operator=(const UpstreamPki&) = delete;

  // For the fake provider.
  std::shared_ptr<boost::asio::ssl::context> serverContext() const { return server_; }
  // For a client that goes to the fake provider straight: trusts this CA alone.
  boost::asio::ssl::context& clientContext() { return client_; }

 private:
  std::string dir_;
  std::optional<std::string> previousCertFile_;
  std::shared_ptr<boost::asio::ssl::context> server_;
  boost::asio::ssl::context client_{boost::asio::ssl::context::tls_client};
};

}  // namespace velmora::bench
