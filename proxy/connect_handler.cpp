#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <utility>

#include "observe/clocks.h"
#include "proxy/cert_authority.h"
#include "proxy/proxy_server_impl.h"
#include "proxy/request_routing.h"
#include "proxy/text_refusal.h"
#include "proxy/tunnel.h"

namespace velmora {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using asio::ip::tcp;
using proxy_detail::TlsClient;
using proxy_detail::Tunnel;

// A refusal in the CONNECT's own version; the connection closes after it
// whether or not the write went through.
asio::awaitable<void> writeRefusal(tcp::socket& socket, unsigned version, http::status status, std::string text) {
  co_await proxy_detail::writeTextRefusal(socket, version, status, text);
  boost::system::error_code ignored;
  socket.shutdown(tcp::socket::shutdown_send, ignored);
  socket.close(ignored);
}

// The status line and the empty line, nothing else: what follows belongs to
// the tunnel, so no framing field may appear.
asio::awaitable<bool> writeConnectEstablished(unsigned version, tcp::socket& socket) {
  http::response<http::empty_body> reply(http::status::ok, version);
  reply.reason("Connection Established");
  http::response_serializer<http::empty_body> serializer(reply);
  auto [ec, bytes] = co_await http::async_write_header(socket, serializer, asio::as_tuple(asio::use_awaitable));
  co_return !ec;
}

// Whether a failed handshake ended with the client's fatal alert that it
// does not trust the certificate it was shown.
bool refusedTheCertificate(const boost::system::error_code& ec) {
  if (ec.category() != asio::error::get_ssl_category()) return false;
  switch (ERR_GET_REASON(static_cast<unsigned long>(ec.value())) - SSL_AD_REASON_OFFSET) {
    case SSL_AD_BAD_CERTIFICATE:
    case SSL_AD_UNSUPPORTED_CERTIFICATE:
    case SSL_AD_CERTIFICATE_REVOKED:
    case SSL_AD_CERTIFICATE_EXPIRED:
    case SSL_AD_CERTIFICATE_UNKNOWN:
    case SSL_AD_UNKNOWN_CA:
      return true;
    default:
      return false;
  }
}

// Serves the routed host's requests over TLS ended here with a certificate
// from the local authority.
asio::awaitable<void> terminateTls(ProxyServer::Impl& server, tcp::socket socket, std::string leftover,
                                   UpstreamTarget target, unsigned version, int64_t connectAtMs,
                                   ConnectionPlace& place) {
  if (!co_await writeConnectEstablished(version, socket)) co_return;
  // The handshake and the first request inside it must be done by then.
  const std::optional<proxy_detail::Deadline> firstBy = proxy_detail::firstRequestDeadline(server.config);
  std::shared_ptr<asio::ssl::context> context;
  try {
    context = server.config.interceptCa->leafContext(target.host);
  } catch (const std::exception&) {
    // Nothing to offer this client; it sees the connection close.
    co_return;
  }
  TlsClient stream(std::move(socket), *context);
  auto& lowest = beast::get_lowest_layer(stream);
  // A client that never starts its handshake is as idle as one that never
  // sends a request, and a full listener may close it to make room.
  const auto idleBy =
      std::chrono::steady_clock::now() + proxy_detail::configuredSeconds(server.config.clientIdleTimeoutSeconds);
  lowest.expires_at(firstBy ? std::min(*firstBy, idleBy) : idleBy);
  std::optional<WaitingOn> waiting(std::in_place, &place, lowest.socket());
  auto [ec, used] = co_await stream.async_handshake(asio::ssl::stream_base::server, asio::buffer(leftover),
                                                    asio::as_tuple(asio::use_awaitable));
  waiting.reset();
  lowest.expires_never();
  if (ec) {
    // A connection that never sent a request is no turn; only a client
    // that refused the local root, and said so, is recorded.
    if (refusedTheCertificate(ec)) {
      TurnRecord record;
      record.started_at_ms = connectAtMs;
      record.app = target.app;
      record.blocked = true;
      record.degrade_reason = "client rejected the local certificate";
      record.ttft_ms = -1;
      server.emitTurn(std::move(record));
    }
    co_return;
  }

  beast::flat_buffer buffer;
  co_await server.serveRequests(stream, buffer, std::move(target), &place, firstBy);
  // Bounded: a client that never answers the close must not hold the
  // connection.
  lowest.expires_after(proxy_detail::kTlsShutdownLimit);
  co_await stream.async_shutdown(asio::as_tuple(asio::use_awaitable));
}

// Copies bytes both ways between the client and the host, unread.
asio::awaitable<void> tunnelBlind(ProxyServer::Impl& server, tcp::socket client, tcp::resolver::results_type addresses,
                                  std::string leftover, std::string host, unsigned version, ConnectionPlace place) {
  tcp::socket upstream(server.loop);
  auto [connectError, endpoint] =
      co_await asio::async_connect(upstream, addresses, asio::as_tuple(asio::use_awaitable));
  if (connectError) {
    co_await writeRefusal(client, version, http::status::bad_gateway, "Velmora could not reach " + host + ".");
    co_return;
  }
  boost::system::error_code ignored;
  // The tunnel writes what it has just read; holding small writes back
  // would only delay the client's handshake and its answers.
  upstream.set_option(tcp::no_delay(true), ignored);
  if (!co_await writeConnectEstablished(version, client)) co_return;

  const auto idleLimit = proxy_detail::configuredSeconds(server.config.tunnelIdleTimeoutSeconds);
  auto tunnel = std::make_shared<Tunnel>(std::move(client), std::move(upstream), idleLimit, std::move(place));
  const auto executor = tunnel->client.get_executor();
  asio::co_spawn(executor, proxy_detail::watchIdle(tunnel), asio::detached);
  if (!leftover.empty()) {
    auto [writeError, written] =
        co_await asio::async_write(tunnel->upstream, asio::buffer(leftover), asio::as_tuple(asio::use_awaitable));
    if (writeError) co_return;
  }
  asio::co_spawn(executor, proxy_detail::tunnelTask(tunnel), asio::detached);
  co_await proxy_detail::pump(tunnel->upstream, tunnel->client, tunnel->lastActivity);
}

}  // namespace

asio::awaitable<void> ProxyServer::Impl::handleConnect(tcp::socket socket, std::string leftover,
                                                       std::string requestTarget, unsigned version,
                                                       ConnectionPlace place) {
  const int64_t connectAtMs = wallClockMs();
  if (config.interceptCa == nullptr) {
    co_await writeRefusal(socket, version, http::status::method_not_allowed,
                          "This Velmora listener does not proxy CONNECT.");
    co_return;
  }

  // A CONNECT names its port; one read leniently could wrap round to
  // another than the client meant.
  std::optional<HostPort> named = splitHostPort(requestTarget, std::nullopt);
  if (!named || named->host.empty()) {
    co_await writeRefusal(socket, version, http::status::bad_request,
                          "Velmora tunnels only to a host and a port from 1 to 65535.");
    co_return;
  }
  HostPort authority = std::move(*named);
  // Copied: the route must not be borrowed across the waits below.
  std::optional<InterceptRoute> route;
  if (const InterceptRoute* found = routeFor(authority.host)) {
    route = *found;
    // The route's own spelling, which the certificate names and the
    // provider's name check expects.
    authority.host = dnsName(authority.host);
  }

  // A routed host must resolve too, although its requests are forwarded
  // later, one by one. A tunnel goes to exactly the addresses checked here.
  CheckedAddresses found = co_await lookUp(authority.host, authority.port);
  if (found.lookupError) {
    co_await writeRefusal(socket, version, http::status::bad_gateway,
                          "Velmora could not resolve " + authority.host + ".");
    co_return;
  }

  // A tunnel to the daemon itself would also nest tunnels without end.
  switch (forbiddenDestination(authority.port, found.endpoints, route.has_value())) {
    case Forbidden::ownPort:
      co_await writeRefusal(socket, version, http::status::forbidden, "Velmora does not tunnel to its own ports.");
      co_return;
    case Forbidden::localAddress:
      co_await writeRefusal(socket, version, http::status::forbidden, "Velmora does not tunnel to local addresses.");
      co_return;
    case Forbidden::nothing:
      break;
  }

  if (route) {
    UpstreamTarget target{authority.host, authority.port, true, route->app, route->canProtect};
    co_await terminateTls(*this, std::move(socket), std::move(leftover), std::move(target), version, connectAtMs,
                          place);
    co_return;
  }
  co_await tunnelBlind(*this, std::move(socket), std::move(found.endpoints), std::move(leftover),
                       std::move(authority.host), version, std::move(place));
}

}  // namespace velmora
