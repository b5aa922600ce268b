#include "daemon/control_server.h"

#include <algorithm>
#include <list>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/system/system_error.hpp>
#include <nlohmann/json.hpp>
#include <string_view>
#include <tuple>
#include <utility>

#include "daemon/control_server_impl.h"
#include "daemon/control_token.h"
#include "protect/reason_phrase.h"
#include "proxy/accept_connections.h"
#include "proxy/browser_access.h"
#include "proxy/lingering_close.h"
#include "proxy/request_framing.h"
#include "proxy/peer_credentials.h"

namespace velmora {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using asio::ip::tcp;

// Headers are limited to 8 KiB and bodies to 1 MiB; a request past either limit fails its read.
constexpr uint32_t kHeaderLimit = 8192;
constexpr uint64_t kBodyLimit = 1048576;

// Tests only the six ASCII whitespace characters, independent of the locale.
bool isAsciiSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

std::string_view trimAscii(std::string_view text) {
  while (!text.empty() && isAsciiSpace(text.front())) text.remove_prefix(1);
  while (!text.empty() && isAsciiSpace(text.back())) text.remove_suffix(1);
  return text;
}

// The JSON replies are never cached, and browsers must not sniff them as another content type.
void setJsonHeaders(ControlResponse& response) {
  response.set(http::field::content_type, "application/json");
  response.set(http::field::cache_control, "no-store");
  response.set("X-Content-Type-Options", "nosniff");
}

// Keeps a connection's socket in the server's table while its coroutine
// runs, and removes it however the coroutine ends.
class ConnectionEntry {
 public:
  // Each connection appends a pointer to its socket and keeps the iterator. Erasing other list
  // elements leaves that iterator valid, so each entry removes exactly its own socket.
  ConnectionEntry(ControlServer::Impl& impl, tcp::socket& socket)
      : impl(impl), at(impl.connections.insert(impl.connections.end(), &socket)) {}
  ~ConnectionEntry() { impl.connections.erase(at); }
  ConnectionEntry(const ConnectionEntry&) = delete;
  ConnectionEntry& operator=(const ConnectionEntry&) = delete;

 private:
  ControlServer::Impl& impl;
  std::list<tcp::socket*>::iterator at;
};

}  // namespace

// ---- Replies and access checks ----

ControlResponse jsonResponse(const ControlRequest& request, http::status status, const nlohmann::json& document) {
  // The reply uses the request's HTTP version, so an HTTP/1.0 client gets an HTTP/1.0 answer.
  ControlResponse response(status, request.version());
  setJsonHeaders(response);
  response.body() = document.dump();
  return response;
}

ControlResponse errorResponse(const ControlRequest& request, http::status status, std::string_view code,
                              std::optional<std::string_view> detail) {
  nlohmann::json document = {{"error", code}};
  if (detail) document["detail"] = *detail;
  return jsonResponse(request, status, document);
}

ControlResponse unauthorizedResponse(const ControlRequest& request) {
  ControlResponse response = errorResponse(request, http::status::unauthorized, "unauthorized");
  // A 401 carries "WWW-Authenticate: Bearer", telling the client which scheme the API expects.
  response.set(http::field::www_authenticate, "Bearer");
  return response;
}

namespace {

// Host and port text of a Host header or an Origin's authority.
std::pair<std::string, std::string> splitAuthority(std::string_view text) {
  // "[::1]:8080" splits into "::1" and "8080", and "localhost:8080" into "localhost" and "8080".
  // An unbracketed "::1" splits at its last colon into ":" and "1", and so fails the loopback
  // test. A '[' without ']' returns the whole text as the host.
  if (text.empty()) return {};
  if (text.front() == '[') {
    const auto close = text.find(']');
    if (close == std::string_view::npos) return {std::string(text), ""};
    std::string host(text.substr(1, close - 1));
    if (close + 1 < text.size() && text[close + 1] == ':')
      return {std::move(host), std::string(text.substr(close + 2))};
    return {std::move(host), ""};
  }
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return {std::string(text), ""};
  return {std::string(text.substr(0, colon)), std::string(text.substr(colon + 1))};
}

bool isLoopbackHost(std::string_view host) {
  return beast::iequals(host, "127.0.0.1") || beast::iequals(host, "::1") ||
         beast::iequals(host, "localhost");
}

}  // namespace

bool isAllowedHost(std::string_view hostHeader, uint16_t boundPort) {
  if (hostHeader.empty()) return false;
  const auto [host, port] = splitAuthority(hostHeader);
  if (!isLoopbackHost(host)) return false;
  // A Host without a port implies HTTP's default of 80. Otherwise the port text must match
  // exactly, so "0080" fails for port 80.
  if (port.empty()) return boundPort == 80;
  return port == std::to_string(boundPort);
}

bool isAllowedOrigin(std::string_view originHeader, uint16_t boundPort) {
  // Only the dashboard's own pages; a page on any other port, scheme or
  // name is another origin, however local.
  return originHeader.empty() || isLoopbackOrigin(originHeader, boundPort);
}

std::string extractBearer(std::string_view authorizationHeader) {
  const std::string_view value = trimAscii(authorizationHeader);
  // Needs "bearer" in any case, then whitespace, then at least one more character. "Bearer" alone
  // and "Bearerabc" both yield an empty token.
  if (value.size() <= 6 || !beast::iequals(value.substr(0, 6), "bearer") || !isAsciiSpace(value[6])) {
    return {};
  }
  return std::string(trimAscii(value.substr(7)));
}

bool constantTimeEquals(std::string_view expected, std::string_view presented) {
  // Compares only over the shorter length, and folds the length difference in afterwards, so the
  // work does not stop at the first differing byte.
  const size_t shorter = std::min(expected.size(), presented.size());
  // Volatile keeps the compiler from turning the loop into an early exit.
  volatile unsigned char difference = 0;
  for (size_t i = 0; i < shorter; ++i) {
    difference = difference | static_cast<unsigned char>(expected[i] ^ presented[i]);
  }
  size_t lengths = expected.size() ^ presented.size();
  unsigned char folded = 0;
  // Folds every byte of the length XOR into one byte. For example, lengths of 32 and 31 give 1, so
  // the result is non-zero and the tokens differ.
  for (size_t i = 0; i < sizeof lengths; ++i) folded |= static_cast<unsigned char>(lengths >> (8 * i));
  const unsigned char result = difference | folded;
  // An empty expected token never matches anything, even an empty presented one.
  return !expected.empty() && result == 0;
}

std::optional<ControlResponse> ControlServer::Impl::checkHostAndOrigin(const ControlRequest& request,
                                                                       bool withDetail) const {
  const auto detail = [withDetail](std::string_view text) {
    return withDetail ? std::optional<std::string_view>(text) : std::nullopt;
  };
  // Compares with the port actually bound, so a server configured with port 0 checks against the
  // port the system chose.
  if (!isAllowedHost(request[http::field::host], listeningPort())) {
    return errorResponse(request, http::status::forbidden, "host_not_loopback",
                         detail("the Host header did not name this machine's loopback interface"));
  }
  if (!isAllowedOrigin(request[http::field::origin], listeningPort())) {
    return errorResponse(request, http::status::forbidden, "origin_not_allowed",
                         detail("cross-origin requests to the control API are refused"));
  }
  return std::nullopt;
}

bool ControlServer::Impl::bearerAccepted(const ControlRequest& request) const {
  return constantTimeEquals(token, extractBearer(request[http::field::authorization]));
}

std::optional<ControlResponse> ControlServer::Impl::checkRedactAccess(const ControlRequest& request) const {
  // The redact route gets the same checks as handleRequest, but its refusals carry no detail text.
  if (auto denial = checkHostAndOrigin(request, false)) return denial;
  if (!bearerAccepted(request)) return unauthorizedResponse(request);
  return std::nullopt;
}

namespace {

// Answers a request that could not be read as HTTP with its 4xx, in the
// API's error shape, then closes; a body past the limit, an end of stream or
// a failed read end the connection without an answer.
asio::awaitable<void> refuseMalformed(tcp::socket& socket, const http::request_header<>& header,
                                      const boost::system::error_code& error) {
  const std::optional<http::status> status = malformedStatus(error);
  // Errors with no HTTP status end the connection silently.
  if (!status) co_return;
  ControlRequest shell;
  // An HTTP/1.0 request is answered as 1.0; any other version, including a header too broken to
  // give one, is answered as 1.1.
  shell.version(header.version() == 10 ? 10 : 11);
  const bool tooLarge = *status == http::status::request_header_fields_too_large;
  ControlResponse response = errorResponse(shell, *status, tooLarge ? "header_too_large" : "malformed_request");
  response.prepare_payload();
  // The stream's position after a bad request is unknown, so the connection is never reused.
  response.keep_alive(false);
  auto [writeError, written] = co_await http::async_write(socket, response, asio::as_tuple(asio::use_awaitable));
  if (!writeError) co_await proxy_detail::lingerBeforeClose(socket);
}

}  // namespace

// ---- The server ----

ControlServer::Impl::Impl(asio::io_context& io, const Options& options, MetricsDb* metrics)
    : io(io),
      port(options.port),
      tokenFile(options.tokenFile),
      version(options.version),
      metrics(metrics),
      acceptor(io),
      token(generateToken()),
      maxConnections(options.maxConnections) {}

uint16_t ControlServer::Impl::listeningPort() const {
  boost::system::error_code ec;
  const tcp::endpoint endpoint = acceptor.local_endpoint(ec);
  // Falls back to the configured port while the acceptor is unbound or closed.
  return ec ? port : endpoint.port();
}

// GCC 12 misreads Asio's coroutine frame allocator, whose matching delete
// it cannot see through, as a mismatched new and delete.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

asio::awaitable<void> ControlServer::Impl::acceptLoop(std::shared_ptr<Impl> self) {
  // Named, not a temporary in the co_await: GCC 12 mishandles those.
  std::function<void(tcp::socket, ConnectionPlace)> serve = [this, self](tcp::socket socket, ConnectionPlace place) {
    // The lambda's copy of self keeps Impl alive for each connection coroutine, even after
    // ControlServer is gone.
    asio::co_spawn(io, serveConnection(self, std::move(socket), std::move(place)), asio::detached);
  };
  // At the limit the connection idle longest gives way: whoever holds idle
  // connections cannot keep the owner out.
  co_await acceptConnections(acceptor, running, failedAccepts, maxConnections, std::move(serve));
}

// The place is marked while the connection waits for a request's header.
asio::awaitable<void> ControlServer::Impl::serveConnection(std::shared_ptr<Impl> self, tcp::socket socket,
                                                           ConnectionPlace place) {
  // The entry is created first, so the destructor can close this socket for as long as the
  // coroutine runs.
  ConnectionEntry entry(*self, socket);
  try {
    boost::system::error_code ignored;
    const tcp::endpoint local = socket.local_endpoint(ignored);
    const tcp::endpoint remote = socket.remote_endpoint(ignored);
    // The endpoints are captured by reference; the check is used only inside this coroutine frame,
    // where they live.
    const PeerOwnerCheck peerIsOwner = [&local, &remote] { return peerIsSameUser(local, remote); };
    // One buffer serves the whole connection, so bytes read beyond one request start the next.
    beast::flat_buffer buffer;
    // A connection accepted as the server went is served no more than the
    // ones it closed.
    while (!closed) {
      // A new parser is made for each request, each with its own limits.
      http::request_parser<http::string_body> parser;
      parser.header_limit(kHeaderLimit);
      parser.body_limit(kBodyLimit);
      std::optional<WaitingOn> waiting(std::in_place, &place, socket);
      auto [headerError, headerBytes] =
          co_await http::async_read_header(socket, buffer, parser, asio::as_tuple(asio::use_awaitable));
      // The waiting mark covers only the header read and is cleared as soon as that read ends,
      // successfully or not.
      waiting.reset();
      // The destructor may have run while this coroutine was suspended; Impl survives through
      // self, but the connection must stop. The same check follows every await.
      if (closed) break;
      if (headerError) {
        co_await refuseMalformed(socket, parser.get(), headerError);
        break;
      }
      // A body whose end the client may see elsewhere than this parser is
      // not read at all.
      if (!hasSoundFraming(parser.get())) {
        // Unsound framing is answered as a bad Transfer-Encoding before any body byte is read.
        co_await refuseMalformed(socket, parser.get(), http::error::bad_transfer_encoding);
        break;
      }
      auto [readError, readBytes] =
          co_await http::async_read(socket, buffer, parser, asio::as_tuple(asio::use_awaitable));
      if (closed) break;
      if (readError) {
        co_await refuseMalformed(socket, parser.get(), readError);
        break;
      }
      const ControlRequest request = parser.release();

      ControlResponse response;
      const std::string_view target = request.target();
      const std::string_view path = target.substr(0, target.find('?'));
      // The path test ignores the query string. Without a redact handler, or with another method,
      // /v1/redact goes to handleRequest and gets its 404 or 405.
      if (redact && request.method() == http::verb::post && path == "/v1/redact") {
        if (auto denial = checkRedactAccess(request)) {
          response = std::move(*denial);
        } else {
          response = co_await redactResponse(request);
          if (closed) break;
        }
      } else {
        response = handleRequest(request, peerIsOwner);
      }

      // prepare_payload sets Content-Length from the body, which a HEAD reply also carries.
      response.prepare_payload();
      response.keep_alive(request.keep_alive());
      boost::system::error_code writeError;
      if (request.method() == http::verb::head) {
        // The same status and headers, Content-Length included, but no body:
        // a keep-alive client would read body bytes as its next response.
        http::response<http::empty_body> headOnly(std::move(response.base()));
        std::tie(writeError, std::ignore) =
            co_await http::async_write(socket, headOnly, asio::as_tuple(asio::use_awaitable));
      } else {
        std::tie(writeError, std::ignore) =
            co_await http::async_write(socket, response, asio::as_tuple(asio::use_awaitable));
      }
      // The loop ends on a failed write, when the client did not ask for keep-alive, or when the
      // server is closing.
      if (writeError || !request.keep_alive() || closed) break;
    }
  } catch (...) {
    // Whatever escaped a request ends this connection, unanswered.
  }
  boost::system::error_code ignored;
  // Every way out of the loop, exceptions included, closes the socket here.
  socket.close(ignored);
}

asio::awaitable<ControlResponse> ControlServer::Impl::redactResponse(const ControlRequest& request) {
  // Our own copy keeps the handler's captures alive across the await, even
  // if the slot is replaced meanwhile.
  const RedactHandler handler = redact;
  const AsyncJsonReply reply = co_await handler(request.body());
  ControlResponse response(http::status::ok, request.version());
  // The handler's status code replaces the 200 used to build the reply, and its reason phrase is
  // looked up to match.
  response.result(static_cast<unsigned>(reply.status));
  response.reason(reasonPhrase(static_cast<unsigned>(reply.status)));
  setJsonHeaders(response);
  response.body() = reply.body;
  co_return response;
}

#pragma GCC diagnostic pop

ControlServer::ControlServer(asio::io_context& io, const Options& options, MetricsDb* metrics)
    : impl(std::make_shared<Impl>(io, options, metrics)) {}

ControlServer::~ControlServer() {
  stop();
  // closed is set before the sockets close, so each coroutine woken by the close sees it and
  // leaves its loop.
  impl->closed = true;
  boost::system::error_code ignored;
  for (tcp::socket* socket : impl->connections) socket->close(ignored);
  // Clearing the handlers releases what their captures hold, even though the connection coroutines
  // may keep Impl alive longer.
  impl->redact = nullptr;
  impl->putSettings = nullptr;
  impl->getSettings = nullptr;
  impl->settingsProblem = nullptr;
  impl->pacText = nullptr;
  impl->transcriptJson = nullptr;
  impl->statusJson = nullptr;
  // A request still in flight after this point makes metricsOf throw, which ends its connection
  // unanswered.
  impl->metrics = nullptr;
}

void ControlServer::start() {
  // Listens only on the IPv4 loopback address; port 0 lets the system pick a free port.
  const tcp::endpoint endpoint(asio::ip::make_address_v4("127.0.0.1"), impl->port);
  try {
    impl->acceptor.open(endpoint.protocol());
    impl->acceptor.set_option(tcp::acceptor::reuse_address(true));
    impl->acceptor.bind(endpoint);
    // Uses a backlog of 4096 pending connections.
    impl->acceptor.listen(4096);
    // A token the client cannot read makes the API unusable, so a failed
    // write ends the start instead of leaving a stale or missing file.
    if (!impl->tokenFile.empty()) writeTokenFile(impl->tokenFile, impl->token);
  } catch (...) {
    boost::system::error_code ignored;
    impl->acceptor.close(ignored);
    // The acceptor is closed before rethrowing, so a failed start leaves no socket open.
    throw;
  }
  // running is set only after a successful start, so stop does nothing after a failed one.
  impl->running = true;
  asio::co_spawn(impl->io, impl->acceptLoop(impl), asio::detached);
}

void ControlServer::stop() {
  // Repeated calls are harmless, and an empty impl is tolerated.
  if (!impl || !impl->running) return;
  impl->running = false;
  boost::system::error_code ignored;
  impl->acceptor.close(ignored);
}

uint16_t ControlServer::port() const {
  // Returns 0 once the acceptor is closed, whereas listeningPort falls back to the configured
  // port.
  if (!impl->acceptor.is_open()) return 0;
  boost::system::error_code ec;
  const tcp::endpoint endpoint = impl->acceptor.local_endpoint(ec);
  return ec ? 0 : endpoint.port();
}

uint16_t ControlServer::listeningPort() const { return impl->listeningPort(); }

int64_t ControlServer::failedAccepts() const { return impl->failedAccepts.load(); }

const std::string& ControlServer::token() const { return impl->token; }

void ControlServer::setStatusProvider(TextProvider provider) { impl->statusJson = std::move(provider); }

// The writer is not owned here and must outlive any request that reads metrics.
void ControlServer::setMetricsWriter(MetricsWriter* writer) { impl->metricsWriter = writer; }

void ControlServer::setTranscriptProvider(TextProvider provider) { impl->transcriptJson = std::move(provider); }

void ControlServer::setPacProvider(TextProvider provider) { impl->pacText = std::move(provider); }

// An empty putter makes the settings read-only, and PUT is then refused with 403.
void ControlServer::setSettingsHandlers(SettingsGetter get, SettingsPutter put, TextProvider problem) {
  impl->getSettings = std::move(get);
  impl->putSettings = std::move(put);
  impl->settingsProblem = std::move(problem);
}

void ControlServer::setRedactHandler(RedactHandler handler) { impl->redact = std::move(handler); }

}  // namespace velmora
