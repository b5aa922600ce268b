/*
 * Keeps one blocking loopback connection per HttpConnection: exchange opens it lazily through
 * connect and leaves the write and read to exchangeOver, which closes the socket when the exchange
 * fails or the answer ends keep-alive, so the next exchange reconnects.
 */
#include "bench/daemon_load/http_client.h"

#include <boost/asio/ip/address_v4.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>

namespace velmora::bench {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using asio::ip::tcp;

HttpConnection::HttpConnection(uint16_t port) : port_(port), socket_(io_) {}

void HttpConnection::connect() {
  // A fresh socket and an emptied buffer, so no bytes left over from a closed connection are
  // parsed as part of the next answer.
  socket_ = tcp::socket(io_);
  buffer_.clear();
  socket_.connect(tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), port_));
  socket_.set_option(tcp::no_delay(true));
}

HttpResponse HttpConnection::exchange(const HttpRequest& request) {
  if (!socket_.is_open()) connect();
  return exchangeOver(socket_, buffer_, request, [this] { close(); });
}

void HttpConnection::close() {
  boost::system::error_code ignored;
  socket_.close(ignored);
}

HttpRequest getRequest(const std::string& target, uint16_t port, const std::string& token) {
  HttpRequest request(http::verb::get, target, 11);
  request.set(http::field::host, "127.0.0.1:" + std::to_string(port));
  if (!token.empty()) request.set(http::field::authorization, "Bearer " + token);
  request.prepare_payload();
  return request;
}

}  // namespace velmora::bench
