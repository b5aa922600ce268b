#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <cstdint>
#include <memory>

#include "bench/daemon_load/http_client.h"

namespace velmora::bench {

// HttpConnection over TLS: one blocking keep-alive connection to 127.0.0.1
// that checks the server's certificate for that address under `context`'s
// trust; reconnects when the server has closed it.
class TlsHttpConnection {
 public:
  TlsHttpConnection(uint16_t port, boost::asio::ssl::context& context);
  ~TlsHttpConnection();
  // The whole answer; throws boost::system::system_error when it fails.
  HttpResponse exchange(const HttpRequest& request);
  void close();

 private:
  void connect();
  uint16_t port_;
  boost::asio::ssl::context& context_;
  boost::asio::io_context io_;
  std::unique_ptr<boost::asio::ssl::stream<boost::asio::ip::tcp::socket>> stream_;
  boost::beast::flat_buffer buffer_;
};

}  // namespace velmora::bench
