#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/write.hpp>
#include <string_view>
#include <utility>

#include "proxy/proxy_server_impl.h"

namespace velmora {

namespace asio = boost::asio;
namespace http = boost::beast::http;

asio::awaitable<void> ProxyServer::Impl::handleConnect(asio::ip::tcp::socket socket, std::string leftover,
                                                       std::string requestTarget, unsigned version) {
  // TLS termination and blind tunnels need the local authority; until this
  // listener has one, CONNECT is refused.
  (void)leftover;
  (void)requestTarget;
  constexpr std::string_view kText = "This Velmora listener does not proxy CONNECT.";
  http::response<http::string_body> reply(http::status::method_not_allowed, version);
  reply.set(http::field::content_type, "text/plain");
  reply.content_length(kText.size());
  if (version >= 11) reply.set(http::field::connection, "close");
  reply.body() = kText;
  co_await http::async_write(socket, reply, asio::as_tuple(asio::use_awaitable));
  boost::system::error_code ignored;
  socket.shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
  socket.close(ignored);
}

}  // namespace velmora
