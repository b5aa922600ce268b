#include "proxy/proxy_server.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/system/system_error.hpp>
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

#include "detect/client_tls_context.h"
#include "observe/request_info.h"
#include "protect/refusal.h"
#include "proxy/accept_connections.h"
#include "proxy/browser_access.h"
#include "proxy/lingering_close.h"
#include "proxy/peer_credentials.h"
#include "proxy/proxy_server_impl.h"
#include "proxy/request_framing.h"
#include "proxy/text_refusal.h"
#include "proxy/write_all.h"

namespace velmora {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using asio::ip::tcp;
using proxy_detail::ClientRequest;
using proxy_detail::PlainClient;
using proxy_detail::TlsClient;

constexpr size_t kReadSize = 65536;

constexpr std::string_view kOwnPortRefusal = "Velmora does not forward to its own ports.";
constexpr std::string_view kLocalRefusal = "Velmora does not forward to local addresses.";

constexpr std::string_view kUnsoundFraming =
    "Velmora cannot tell where this request's body ends: a Transfer-Encoding must be exactly \"chunked\", "
    "without a Content-Length.";

constexpr std::string_view kOtherUser = "Velmora serves only the user it runs as.";

constexpr std::string_view kApiClientsOnly =
    "This port of Velmora serves AI clients' API requests, not web browsers.\n";

constexpr std::string_view kHeaderTooLarge = "Velmora reads request headers of up to 8192 bytes; this one is larger.";
constexpr std::string_view kBadPort = "Velmora forwards only to a host with a port from 1 to 65535.";

constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";

// An HTTP/1.1 request that waits for a 100 Continue before sending its body.
bool expectsContinue(const http::request<http::string_body>& request) {
  return request.version() >= 11 && beast::iequals(request[http::field::expect], "100-continue");
}

// Answers with a refusal and ends the connection after it: the bytes that
// follow belong to no request this connection will serve.
template <typename ClientStream>
asio::awaitable<void> refuseAndEnd(ClientStream& stream, unsigned version, http::status status,
                                   std::string_view text) {
  co_await proxy_detail::writeTextRefusal(stream, version, status, text);
  if constexpr (std::is_same_v<ClientStream, PlainClient>) {
    boost::system::error_code ignored;
    stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
  }
}

// Answers a request that is not served with a 403 in its provider's error
// shape, and ends the connection after it.
template <typename ClientStream>
asio::awaitable<void> refuseInProviderShape(ClientStream& stream, const ClientRequest& request,
                                            std::string_view text) {
  http::response<http::string_body> answer;
  buildForbiddenResponse(answer, inspectRequest(request.target(), request.body()).protocol, request.version(), text);
  co_await http::async_write(stream, answer, asio::as_tuple(asio::use_awaitable));
  if constexpr (std::is_same_v<ClientStream, PlainClient>) {
    boost::system::error_code ignored;
    stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
  }
}

// Answers a request that could not be read as HTTP with a 4xx in its
// provider's shape, as far as its target tells, and ends the connection
// after it. The header may be as far as it was read.
template <typename ClientStream>
asio::awaitable<void> refuseMalformed(ClientStream& stream, const http::request_header<>& header,
                                      http::status status, std::string_view text) {
  http::response<http::string_body> answer;
  buildMalformedRequestResponse(answer, inspectRequest(header.target(), "").protocol,
                                header.version() == 10 ? 10 : 11, static_cast<unsigned>(status), text);
  co_await http::async_write(stream, answer, asio::as_tuple(asio::use_awaitable));
  if constexpr (std::is_same_v<ClientStream, PlainClient>) co_await proxy_detail::lingerBeforeClose(stream.socket());
}

// A browser's load of a page at a listener's own origin is answered here,
// never by the upstream: whatever the upstream serves would otherwise be a
// page of the listener's origin, free to replay conversations through it.
asio::awaitable<void> refuseDocumentLoad(PlainClient& stream, unsigned version) {
  http::response<http::string_body> reply(http::status::forbidden, version);
  reply.set(http::field::content_type, "text/plain; charset=utf-8");
  reply.set("Content-Security-Policy", kSandboxPolicy);
  reply.set("X-Content-Type-Options", kNoSniff);
  reply.body() = std::string(kApiClientsOnly);
  reply.prepare_payload();
  reply.keep_alive(false);
  co_await http::async_write(stream, reply, asio::as_tuple(asio::use_awaitable));
  boost::system::error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
}

// What a request the parser refused is told, if anything.
std::optional<std::pair<http::status, std::string>> malformedAnswer(const boost::system::error_code& error,
                                                                    const http::request_header<>& header) {
  const std::optional<http::status> status = malformedStatus(error);
  if (!status) return std::nullopt;
  if (*status == http::status::request_header_fields_too_large) return std::pair{*status, std::string(kHeaderTooLarge)};
  if (isFramingConflict(error, header)) return std::pair{*status, std::string(kUnsoundFraming)};
  return std::pair{*status, "Velmora could not read this request: " + error.message() + "."};
}

// A client of another user hears why its first request goes nowhere;
// nothing of it is forwarded or recorded.
asio::awaitable<void> refuseOtherUser(ProxyServer::Impl& server, PlainClient& stream, beast::flat_buffer& buffer,
                                      ConnectionPlace* place) {
  const std::optional<ClientRequest> request =
      co_await server.readRequest(stream, buffer, place, proxy_detail::firstRequestDeadline(server.config));
  if (!request) co_return;
  if (request->method() == http::verb::connect) {
    co_await refuseAndEnd(stream, request->version(), http::status::forbidden, kOtherUser);
  } else {
    co_await refuseInProviderShape(stream, *request, kOtherUser);
  }
}

}  // namespace

ProxyServer::Impl::Impl(asio::io_context& loop, ListenerConfig config, const PriceTable* prices, TurnSink turnSink,
                        ConversationStore* store, Detector* detector)
    : loop(loop),
      config(std::move(config)),
      prices(prices),
      turnSink("metrics", std::move(turnSink)),
      store(store),
      detector(detector),
      acceptor(loop),
      upstreamTls(this->config.trustStore ? makeClientTlsContext(this->config.trustStore) : makeClientTlsContext()) {}

asio::awaitable<void> ProxyServer::Impl::acceptLoop() {
  // Named, not a temporary in the co_await: GCC 12 mishandles those.
  std::function<void(tcp::socket, ConnectionPlace)> serve = [this](tcp::socket socket, ConnectionPlace place) {
    asio::co_spawn(loop, serveConnection(std::move(socket), std::move(place)), asio::detached);
  };
  // Agents keep pools of idle connections open; those give way to new
  // clients, as do connections that never say what they want.
  const auto maxOpen = static_cast<int64_t>(std::min<uint64_t>(config.maxConnections, INT64_MAX));
  co_await acceptConnections(acceptor, running, failedAccepts, maxOpen, std::move(serve));
}

asio::awaitable<void> ProxyServer::Impl::serveConnection(tcp::socket socket, ConnectionPlace place) {
  try {
    boost::system::error_code ignored;
    // Events are small writes that must leave at once.
    socket.set_option(tcp::no_delay(true), ignored);
    // Asked once per connection: the user at the other end cannot change.
    // Conversations, their pseudonyms and the values they restore belong to
    // the user the daemon runs as, and to no other account on this machine.
    const bool ownUser = peerIsSameUser(socket.local_endpoint(ignored), socket.remote_endpoint(ignored));
    PlainClient stream(std::move(socket));
    beast::flat_buffer buffer;
    if (!ownUser) {
      co_await refuseOtherUser(*this, stream, buffer, &place);
      co_return;
    }
    co_await serveRequests(stream, buffer, listenerTarget(), &place, proxy_detail::firstRequestDeadline(config));
  } catch (...) {
    // Whatever escaped an exchange ends only this connection, unanswered.
  }
}

template <typename ClientStream>
asio::awaitable<std::optional<ClientRequest>> ProxyServer::Impl::readRequest(ClientStream& stream,
                                                                             beast::flat_buffer& buffer,
                                                                             ConnectionPlace* place,
                                                                             std::optional<proxy_detail::Deadline> by) {
  http::request_parser<http::string_body> parser;
  parser.body_limit(config.bodyLimit);
  parser.eager(true);
  auto& lowest = beast::get_lowest_layer(stream);
  bool continueSent = false;
  // Parsing and reading are separate steps so that the idle limit counts
  // from the last bytes received: a request that keeps arriving, however
  // slowly, is never cut.
  while (!parser.is_done()) {
    if (buffer.size() > 0) {
      boost::system::error_code ec;
      const size_t used = parser.put(buffer.data(), ec);
      buffer.consume(used);
      if (ec && ec != http::error::need_more) {
        if (const auto answer = malformedAnswer(ec, parser.get())) {
          co_await refuseMalformed(stream, parser.get(), answer->first, answer->second);
        }
        co_return std::nullopt;
      }
      if (parser.is_done()) break;
      if (!continueSent && parser.is_header_done() && expectsContinue(parser.get())) {
        // The client holds its body back until it hears it may send it.
        continueSent = true;
        auto [writeError, written] = co_await proxy_detail::writeAll(stream, asio::buffer(kContinue));
        if (writeError) co_return std::nullopt;
      }
      if (!ec && used > 0) continue;
    }
    const auto idleBy =
        std::chrono::steady_clock::now() + proxy_detail::configuredSeconds(config.clientIdleTimeoutSeconds);
    lowest.expires_at(by ? std::min(*by, idleBy) : idleBy);
    // Until its header is in, a request is not under way: a full listener
    // may close the connection to make room; after it, once its body stalls.
    std::optional<WaitingOn> waiting(std::in_place, place, lowest.socket(), parser.is_header_done());
    auto [ec, bytes] = co_await stream.async_read_some(buffer.prepare(kReadSize), asio::as_tuple(asio::use_awaitable));
    waiting.reset();
    lowest.expires_never();
    buffer.commit(bytes);
    if (ec) co_return std::nullopt;
  }
  if (!hasSoundFraming(parser.get())) {
    co_await refuseMalformed(stream, parser.get(), http::status::bad_request, kUnsoundFraming);
    co_return std::nullopt;
  }
  co_return parser.release();
}

template <typename ClientStream>
asio::awaitable<void> ProxyServer::Impl::serveRequests(ClientStream& stream, beast::flat_buffer& buffer,
                                                       UpstreamTarget target, ConnectionPlace* place,
                                                       std::optional<proxy_detail::Deadline> firstBy) {
  constexpr bool plainConnection = std::is_same_v<ClientStream, PlainClient>;
  for (bool first = true;; first = false) {
    std::optional<ClientRequest> request =
        co_await readRequest(stream, buffer, place, first ? firstBy : std::nullopt);
    if (!request) co_return;

    UpstreamTarget requestTarget = target;
    // Served at the listener's own origin, where no browser may be shown
    // what the upstream answers, nor send it the cookies of 127.0.0.1; not
    // what an intercepted app asks of its own host.
    bool ownOrigin = false;
    if (config.checkHostAndOrigin && !(plainConnection && first && request->method() == http::verb::connect)) {
      // An absolute-form request to the intercepting listener names its
      // destination, and its Host that destination.
      const bool hostIsDestination =
          plainConnection && config.interceptCa != nullptr && request->target().starts_with("http://");
      const std::string_view host = (*request)[http::field::host];
      if (const auto refusal =
              browserAccessRefusal(host, (*request)[http::field::origin], boundPort, config.routes, hostIsDestination)) {
        co_await refuseInProviderShape(stream, *request, *refusal);
        co_return;
      }
      ownOrigin = plainConnection && !hostIsDestination && !namesRoutedHost(host, config.routes);
    }
    if constexpr (plainConnection) {
      if (ownOrigin) {
        if (isDocumentLoad((*request)["Sec-Fetch-Dest"], (*request)["Sec-Fetch-Mode"])) {
          co_await refuseDocumentLoad(stream, request->version());
          co_return;
        }
        request->erase(http::field::cookie);
      }
    }
    if constexpr (plainConnection) {
      if (first && request->method() == http::verb::connect) {
        std::string leftover = beast::buffers_to_string(buffer.data());
        buffer.consume(buffer.size());
        // Named, not a temporary in the co_await: GCC 12 destroys such a
        // temporary twice.
        ConnectionPlace tunnelPlace = place != nullptr ? std::move(*place) : ConnectionPlace();
        co_await handleConnect(stream.release_socket(), std::move(leftover), std::string(request->target()),
                               request->version(), std::move(tunnelPlace));
        co_return;
      }
      // Each request goes where its own authority says, so a connection
      // that named one host can never carry a request to another there.
      if (config.interceptCa != nullptr) {
        std::string requestTargetText(request->target());
        const AbsoluteForm form = routeAbsoluteForm(requestTargetText, requestTarget, config.routes);
        if (form == AbsoluteForm::badAuthority) {
          co_await refuseMalformed(stream, *request, http::status::bad_request, kBadPort);
          co_return;
        }
        if (form == AbsoluteForm::rewritten) {
          // As with CONNECT. A host that does not resolve reaches nothing;
          // the exchange says so.
          auto found = std::make_shared<CheckedAddresses>();
          *found = co_await lookUp(requestTarget.host, requestTarget.port);
          if (!found->lookupError) {
            const bool routed = routeFor(requestTarget.host) != nullptr;
            const Forbidden forbidden = forbiddenDestination(requestTarget.port, found->endpoints, routed);
            if (forbidden != Forbidden::nothing) {
              co_await refuseAndEnd(stream, request->version(), http::status::forbidden,
                                    forbidden == Forbidden::ownPort ? kOwnPortRefusal : kLocalRefusal);
              co_return;
            }
          }
          requestTarget.checkedAddresses = std::move(found);
          request->target(requestTargetText);
        }
      }
    }
    if (!co_await handleExchange(stream, *request, requestTarget, ownOrigin)) co_return;
  }
}

template asio::awaitable<void> ProxyServer::Impl::serveRequests<PlainClient>(PlainClient&, beast::flat_buffer&,
                                                                              UpstreamTarget, ConnectionPlace*,
                                                                              std::optional<proxy_detail::Deadline>);
template asio::awaitable<void> ProxyServer::Impl::serveRequests<TlsClient>(TlsClient&, beast::flat_buffer&,
                                                                            UpstreamTarget, ConnectionPlace*,
                                                                            std::optional<proxy_detail::Deadline>);

ProxyServer::ProxyServer(asio::io_context& loop, ListenerConfig config, const PriceTable* prices,
                         TurnSink turnSink, ConversationStore* store, Detector* detector)
    : impl(std::make_unique<Impl>(loop, std::move(config), prices, std::move(turnSink), store, detector)) {}

ProxyServer::~ProxyServer() { stop(); }

void ProxyServer::start() {
  const tcp::endpoint endpoint(asio::ip::make_address_v4("127.0.0.1"), impl->config.listenPort);
  try {
    impl->acceptor.open(endpoint.protocol());
    impl->acceptor.set_option(tcp::acceptor::reuse_address(true));
    impl->acceptor.bind(endpoint);
    impl->acceptor.listen(4096);
    impl->boundPort = impl->acceptor.local_endpoint().port();
  } catch (const boost::system::system_error&) {
    boost::system::error_code ignored;
    impl->acceptor.close(ignored);
    throw;
  }
  impl->running = true;
  asio::co_spawn(impl->loop, impl->acceptLoop(), asio::detached);
}

void ProxyServer::stop() {
  if (!impl->running) return;
  impl->running = false;
  boost::system::error_code ignored;
  impl->acceptor.close(ignored);
}

uint16_t ProxyServer::port() const {
  if (!impl->acceptor.is_open()) return 0;
  boost::system::error_code ec;
  const tcp::endpoint endpoint = impl->acceptor.local_endpoint(ec);
  return ec ? 0 : endpoint.port();
}

int64_t ProxyServer::failedAccepts() const { return impl->failedAccepts.load(); }

size_t ProxyServer::unfinishedExchanges() const { return impl->unfinished->size(); }

void ProxyServer::recordUnfinishedExchanges() {
  // Taken out first: recording an exchange takes it off the list.
  const proxy_detail::UnfinishedExchanges left = std::move(*impl->unfinished);
  impl->unfinished->clear();
  for (const auto& [id, exchange] : left) exchange.record();
}

void ProxyServer::stopUnfinishedExchanges() {
  // By id: a stop may end an exchange, which takes it off the list.
  std::vector<uint64_t> ids;
  for (const auto& [id, exchange] : *impl->unfinished) ids.push_back(id);
  for (const uint64_t id : ids) {
    const auto it = impl->unfinished->find(id);
    if (it != impl->unfinished->end()) it->second.stop();
  }
}

void ProxyServer::setEntitySink(EntitySink sink) { impl->entitySink.set(std::move(sink)); }

void ProxyServer::setTranscriptSink(TranscriptSink sink) { impl->transcriptSink.set(std::move(sink)); }

}  // namespace velmora
