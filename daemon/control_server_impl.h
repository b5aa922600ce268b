#pragma once

// The control server's private state, shared by its connection loop and its
// routes. Not for use outside daemon/.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <list>

#include "daemon/control_server.h"
#include "proxy/accept_connections.h"

namespace velmora {

struct ControlServer::Impl {
  Impl(boost::asio::io_context& io, const Options& options, MetricsDb* metrics);

  boost::asio::io_context& io;
  uint16_t port;
  std::string tokenFile;
  std::string version;
  MetricsDb* metrics;
  // Null when the database is written on this thread.
  MetricsWriter* metricsWriter = nullptr;
  boost::asio::ip::tcp::acceptor acceptor;
  std::string token;
  TextProvider statusJson;
  TextProvider transcriptJson;
  TextProvider pacText;
  SettingsGetter getSettings;
  SettingsPutter putSettings;
  TextProvider settingsProblem;
  RedactHandler redact;
  bool running = false;
  // Accepts that failed while running; each is followed by a pause.
  std::atomic<int64_t> failedAccepts{0};
  // Set when the handle goes: coroutines still winding down then touch
  // nothing but their own socket.
  bool closed = false;
  // The sockets of the connections being served; closed when the handle goes.
  std::list<boost::asio::ip::tcp::socket*> connections;
  // At the limit the connection idle longest gives way to a newcomer.
  int64_t maxConnections;

  uint16_t listeningPort() const;

  boost::asio::awaitable<void> acceptLoop(std::shared_ptr<Impl> self);
  boost::asio::awaitable<void> serveConnection(std::shared_ptr<Impl> self, boost::asio::ip::tcp::socket socket,
                                              ConnectionPlace place);

  // Whether the peer of the request's connection runs as this process's
  // user; asked only for the routes that hand out the token.
  using PeerOwnerCheck = std::function<bool()>;

  // The redaction handler's reply with the JSON headers.
  boost::asio::awaitable<ControlResponse> redactResponse(const ControlRequest& request);

  // Every request but a redaction one with a filled slot; one complete
  // response. Exceptions other than a failed settings save propagate.
  ControlResponse handleRequest(const ControlRequest& request, const PeerOwnerCheck& peerIsOwner) const;

  // Host and Origin, with or without the "detail" member; nothing when both pass.
  std::optional<ControlResponse> checkHostAndOrigin(const ControlRequest& request, bool withDetail) const;
  bool bearerAccepted(const ControlRequest& request) const;
  // Host, Origin and bearer for a redaction request; the denial, or nothing.
  std::optional<ControlResponse> checkRedactAccess(const ControlRequest& request) const;
};

// {"error": code}, with "detail" when given, as a JSON reply.
ControlResponse errorResponse(const ControlRequest& request, boost::beast::http::status status, std::string_view code,
                              std::optional<std::string_view> detail = std::nullopt);
// The 401 reply with its WWW-Authenticate header.
ControlResponse unauthorizedResponse(const ControlRequest& request);

}  // namespace velmora
