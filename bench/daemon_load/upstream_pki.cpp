#include "bench/daemon_load/upstream_pki.h"

#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "bench/daemon_load/daemon_child.h"
#include "detect/tests/test_pki.h"

namespace velmora::bench {

UpstreamPki::UpstreamPki() : dir_(makeTempDir()) {
  test_pki::TestAuthority authority("Velmora Bench CA");
  const test_pki::ServerIdentity leaf = authority.issue("127.0.0.1", "IP:127.0.0.1,DNS:localhost");
  const std::string caFile = dir_ + "/bench-ca.pem";
  // The stream is a temporary, so it is flushed and closed at the end of this statement, before
  // load_verify_file reads the same file.
  std::ofstream(caFile) << authority.certPem();
  if (const char* previous = std::getenv("SSL_CERT_FILE")) previousCertFile_ = previous;
  ::setenv("SSL_CERT_FILE", caFile.c_str(), 1);

  server_ = std::make_shared<boost::asio::ssl::context>(boost::asio::ssl::context::tls_server);
  server_->use_certificate_chain(boost::asio::buffer(leaf.certPem));
  server_->use_private_key(boost::asio::buffer(leaf.keyPem), boost::asio::ssl::context::pem);
  client_.set_verify_mode(boost::asio::ssl::verify_peer);
  client_.load_verify_file(caFile);
}

UpstreamPki::~UpstreamPki() {
  if (previousCertFile_) {
    ::setenv("SSL_CERT_FILE", previousCertFile_->c_str(), 1);
  } else {
    ::unsetenv("SSL_CERT_FILE");
  }
  std::error_code ignored;
  std::filesystem::remove_all(dir_, ignored);
}

}  // namespace velmora::bench
