#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <cstdint>
#include <string>

namespace velmora::bench {

using HttpRequest = boost::beast::http::request<boost::beast::http::string_body>;
using HttpResponse = boost::beast::http::response<boost::beast::http::string_body>;

// One exchange over a connected stream, plain or TLS; `close` drops the
// connection when the exchange fails or the answer ends it.
template <typename Stream, typename Close>
HttpResponse exchangeOver(Stream& stream, boost::beast::flat_buffer& buffer, const HttpRequest& request, Close close) {
  boost::beast::http::response_parser<boost::beast::http::string_body> parser;
  parser.body_limit(64 * 1024 * 1024);
  try {
    boost::beast::http::write(stream, request);
    boost::beast::http::read(stream, buffer, parser);
  } catch (...) {
    close();
    throw;
  }
  HttpResponse response = parser.release();
  if (!response.keep_alive()) close();
  return response;
}

// One blocking keep-alive connection to 127.0.0.1; reconnects when the
// server has closed it.
class HttpConnection {
 public:
  explicit HttpConnection(uint16_t port);
  // The whole answer; throws boost::system::system_error when it fails.
  HttpResponse exchange(const HttpRequest& request);
  void close();

 private:
  void connect();
  uint16_t port_;
  boost::asio::io_context io_;
  boost::asio::ip::tcp::socket socket_;
  boost::beast::flat_buffer buffer_;
};

// GET with the bearer token (empty: none).
HttpRequest getRequest(const std::string& target, uint16_t port, const std::string& token);

}  // namespace velmora::bench
