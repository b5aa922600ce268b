/*
 * Holds one blocking TLS keep-alive connection to a local port. It is opened lazily on the first
 * exchange and dropped on any failure, so the next exchange starts a fresh connection and
 * handshake.
 */
#include "bench/daemon_load/tls_http_client.h"

#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>

namespace velmora::bench {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using asio::ip::tcp;

TlsHttpConnection::TlsHttpConnection(uint16_t port, asio::ssl::context& context) : port_(port), context_(context) {}

TlsHttpConnection::~TlsHttpConnection() { close(); }

void TlsHttpConnection::connect() {
  // A new stream is made for each connection because the old one's TLS state cannot carry over.
  // Clearing the buffer keeps stale bytes of the last connection from being read as an answer.
  stream_ = std::make_unique<asio::ssl::stream<tcp::socket>>(io_, context_);
  buffer_.clear();
  stream_->next_layer().connect(tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), port_));
  stream_->next_layer().set_option(tcp::no_delay(true));
  stream_->set_verify_callback(asio::ssl::host_name_verification("127.0.0.1"));
  stream_->handshake(asio::ssl::stream_base::client);
}

HttpResponse TlsHttpConnection::exchange(const HttpRequest& request) {
  try {
    if (!stream_) connect();
  } catch (...) {
    close();
    throw;
  }
  return exchangeOver(*stream_, buffer_, request, [this] { close(); });
}

// No TLS goodbye: the fake provider's side needs none.
void TlsHttpConnection::close() {
  if (!stream_) return;
  boost::system::error_code ignored;
  stream_->next_layer().close(ignored);
  stream_.reset();
}

}  // namespace velmora::bench
