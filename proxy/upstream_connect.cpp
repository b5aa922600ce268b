/*
 * Opens, reuses and closes upstream connections for one exchange; each plain/TLS pair of overloads
 * is chosen by the type of the null pointer passed as the last argument. A fresh connection first
 * gets its endpoints, either those recorded when the target was checked or from a lookup, and then
 * connects under the upstream wait. The TLS one also sets SNI and name verification before
 * connecting and handshakes afterwards. Idle connections come from the server's pool.
 */
#include "proxy/upstream_connect.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <string>

#include "proxy/request_routing.h"

namespace velmora::proxy_detail {

namespace asio = boost::asio;
namespace beast = boost::beast;
using asio::ip::tcp;

namespace {

bool isAddress(const std::string& host) {
  boost::system::error_code ec;
  asio::ip::make_address(host, ec);
  return !ec;
}

// The target's endpoints: those it was checked at, or a fresh lookup; an
// address needs none.
asio::awaitable<tcp::resolver::results_type> endpointsOf(asio::io_context& loop, const UpstreamTarget& target) {
  // A recorded lookup error is thrown as a failed lookup would be, and recorded endpoints are used
  // as they are, with no second lookup.
  if (const auto& checked = target.checkedAddresses) {
    if (checked->lookupError) throw boost::system::system_error(checked->lookupError);
    co_return checked->endpoints;
  }
  const std::string host = bareHost(target.host);
  boost::system::error_code ec;
  const asio::ip::address address = asio::ip::make_address(host, ec);
  // A literal address gets a one-entry result without any resolver.
  if (!ec) {
    co_return tcp::resolver::results_type::create(tcp::endpoint(address, target.port), host,
                                                  std::to_string(target.port));
  }
  tcp::resolver resolver(loop);
  co_return co_await resolver.async_resolve(host, std::to_string(target.port), asio::use_awaitable);
}

}  // namespace

std::chrono::seconds upstreamWait(const ProxyServer::Impl& server) {
  return configuredSeconds(server.config.upstreamTimeoutSeconds);
}

asio::awaitable<std::unique_ptr<PlainConnection>> connectFresh(ProxyServer::Impl& server,
                                                               const UpstreamTarget& target,
                                                               const PlainConnection*) {
  auto connection = std::make_unique<PlainConnection>(server.loop);
  const auto endpoints = co_await endpointsOf(server.loop, target);
  // The deadline covers the whole connect, across every endpoint that async_connect tries in turn.
  connection->stream.expires_after(upstreamWait(server));
  co_await connection->stream.async_connect(endpoints, asio::use_awaitable);
  boost::system::error_code ignored;
  // Turning off Nagle is best effort; a failure here is ignored.
  connection->stream.socket().set_option(tcp::no_delay(true), ignored);
  co_return connection;
}

asio::awaitable<std::unique_ptr<TlsConnection>> connectFresh(ProxyServer::Impl& server, const UpstreamTarget& target,
                                                             const TlsConnection*) {
  auto connection = std::make_unique<TlsConnection>(server.loop, server.upstreamTls);
  auto& upstream = connection->stream;
  const std::string host = bareHost(target.host);
  // An address gets no SNI; a name the library refuses ends in a null connection rather than a
  // throw.
  if (!isAddress(host) && !SSL_set_tlsext_host_name(upstream.native_handle(), host.c_str())) co_return nullptr;
  upstream.set_verify_callback(asio::ssl::host_name_verification(host));
  const auto endpoints = co_await endpointsOf(server.loop, target);
  auto& tcpStream = beast::get_lowest_layer(upstream);
  tcpStream.expires_after(upstreamWait(server));
  co_await tcpStream.async_connect(endpoints, asio::use_awaitable);
  boost::system::error_code ignored;
  tcpStream.socket().set_option(tcp::no_delay(true), ignored);
  // Re-armed so the handshake gets a full wait of its own, not whatever the connect left over.
  tcpStream.expires_after(upstreamWait(server));
  co_await upstream.async_handshake(asio::ssl::stream_base::client, asio::use_awaitable);
  co_return connection;
}

std::unique_ptr<PlainConnection> takeIdle(ProxyServer::Impl& server, const UpstreamTarget& target,
                                          const PlainConnection*) {
  return server.upstreamPool.takePlain(target);
}
std::unique_ptr<TlsConnection> takeIdle(ProxyServer::Impl& server, const UpstreamTarget& target,
                                        const TlsConnection*) {
  return server.upstreamPool.takeTls(target);
}

asio::awaitable<void> closeUpstream(std::unique_ptr<PlainConnection> connection) {
  boost::system::error_code ignored;
  connection->stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
  connection->stream.close();
  co_return;
}

asio::awaitable<void> closeUpstream(std::unique_ptr<TlsConnection> connection) {
  beast::get_lowest_layer(connection->stream).expires_after(kTlsShutdownLimit);
  // as_tuple keeps a failed or timed-out goodbye from throwing; the connection is destroyed when
  // the coroutine returns either way.
  co_await connection->stream.async_shutdown(asio::as_tuple(asio::use_awaitable));
}

}  // namespace velmora::proxy_detail
