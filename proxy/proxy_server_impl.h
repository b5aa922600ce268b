#pragma once

// The server's private state and the coroutines that the proxy's source
// files share. Not for use outside proxy/.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "proxy/accept_connections.h"
#include "proxy/listener_config.h"
#include "proxy/proxy_server.h"
#include "proxy/record_sinks.h"
#include "proxy/stream_types.h"
#include "proxy/upstream_pool.h"

namespace velmora {

class ProtectEngine;

namespace proxy_detail {
// A configured number of seconds as a duration that cannot overflow when a
// timer adds it to the current time.
inline std::chrono::seconds configuredSeconds(uint64_t seconds) {
  constexpr uint64_t kTenYears = uint64_t{10} * 366 * 24 * 3600;
  return std::chrono::seconds(static_cast<int64_t>(std::min(seconds, kTenYears)));
}

using Deadline = std::chrono::steady_clock::time_point;

// When a client on the intercepting listener must have sent its first
// request from now on; nothing on the other listeners.
inline std::optional<Deadline> firstRequestDeadline(const ListenerConfig& config) {
  if (config.interceptCa == nullptr) return std::nullopt;
  return std::chrono::steady_clock::now() + configuredSeconds(config.firstRequestTimeoutSeconds);
}

// How long a TLS close may wait for the peer's answer: a peer that never
// answers must not hold the connection.
constexpr auto kTlsShutdownLimit = std::chrono::seconds(5);

// Forwarded exchanges whose record is not out yet, each with what cuts its
// answer short for the daemon's stop and what records it as far as it got.
struct UnfinishedExchange {
  std::function<void()> stop;
  std::function<void()> record;
};
using UnfinishedExchanges = std::map<uint64_t, UnfinishedExchange>;

// One exchange's entry among the unfinished ones, removed on reset() or at
// the end of its scope. A weak hold: the frame that owns the entry may be
// destroyed after the server is.
class UnfinishedPlace {
 public:
  UnfinishedPlace() = default;
  UnfinishedPlace(const std::shared_ptr<UnfinishedExchanges>& all, uint64_t id) : all_(all), id_(id) {}
  UnfinishedPlace(UnfinishedPlace&&) = default;
  UnfinishedPlace& operator=(UnfinishedPlace&& other) noexcept {
    if (this != &other) {
      reset();
      all_ = std::move(other.all_);
      id_ = other.id_;
    }
    return *this;
  }
  ~UnfinishedPlace() { reset(); }
  void reset() {
    if (const auto all = all_.lock()) all->erase(id_);
    all_.reset();
  }

 private:
  std::weak_ptr<UnfinishedExchanges> all_;
  uint64_t id_ = 0;
};
}  // namespace proxy_detail

struct ProxyServer::Impl {
  Impl(boost::asio::io_context& loop, ListenerConfig config, const PriceTable* prices, TurnSink turnSink,
       ConversationStore* store, Detector* detector);

  boost::asio::io_context& loop;
  ListenerConfig config;
  const PriceTable* prices;
  SinkSlot<TurnRecord> turnSink;
  ConversationStore* store;
  Detector* detector;
  boost::asio::ip::tcp::acceptor acceptor;
  boost::asio::ssl::context upstreamTls;
  bool running = false;
  uint16_t boundPort = 0;  // once listening
  std::atomic<int64_t> failedAccepts{0};
  SinkSlot<EntityRecord> entitySink{"metrics"};
  SinkSlot<TranscriptEntry> transcriptSink{"transcript"};
  // Idle upstream connections of this listener; they share its TLS context.
  proxy_detail::UpstreamPool upstreamPool{loop};
  // What the daemon's stop waits for.
  std::shared_ptr<proxy_detail::UnfinishedExchanges> unfinished =
      std::make_shared<proxy_detail::UnfinishedExchanges>();
  uint64_t nextUnfinished = 0;

  proxy_detail::UnfinishedPlace holdUnfinished(std::function<void()> stop, std::function<void()> record) {
    const uint64_t id = nextUnfinished++;
    unfinished->emplace(id, proxy_detail::UnfinishedExchange{std::move(stop), std::move(record)});
    return proxy_detail::UnfinishedPlace(unfinished, id);
  }

  // The shared engine, or null: then protect mode is off for this listener.
  ProtectEngine* protectEngine() const { return config.sharedEngine; }
  bool protectMode() const { return config.mode == 1 && config.sharedEngine != nullptr; }
  // Protect mode with everything protection needs, for a target it may
  // rewrite.
  bool bodyProtected(const UpstreamTarget& target) const {
    return protectMode() && store != nullptr && detector != nullptr && target.canProtect;
  }
  const InterceptRoute* routeFor(const std::string& host) const { return findRoute(config.routes, host); }
  UpstreamTarget listenerTarget() const {
    return {config.upstreamHost, config.upstreamPort, config.upstreamTls, config.app, true};
  }

  void emitTurn(TurnRecord&& record) { turnSink.emit(std::move(record)); }
  void emitEntity(EntityRecord&& record) { entitySink.emit(std::move(record)); }
  void emitTranscript(TranscriptEntry&& entry) { transcriptSink.emit(std::move(entry)); }

  boost::asio::awaitable<void> acceptLoop();
  // Holds its place among the listener's open connections until it ends,
  // or hands it on to the tunnel it opens.
  boost::asio::awaitable<void> serveConnection(boost::asio::ip::tcp::socket socket, ConnectionPlace place);

  // Reads the requests of one client connection and carries each to its
  // end, one after another, until the client or an exchange ends it. The
  // connection's place is marked while it waits for a request; a plain
  // connection's place goes on to the tunnel its CONNECT may open (a TLS
  // stream's is held by the CONNECT handler). The first request must be in
  // by `firstBy` when that is set.
  template <typename ClientStream>
  boost::asio::awaitable<void> serveRequests(ClientStream& stream, boost::beast::flat_buffer& buffer,
                                             UpstreamTarget target, ConnectionPlace* place,
                                             std::optional<proxy_detail::Deadline> firstBy);

  // One request, or nothing when the read failed, the connection idled out
  // or `by` passed first.
  template <typename ClientStream>
  boost::asio::awaitable<std::optional<proxy_detail::ClientRequest>> readRequest(
      ClientStream& stream, boost::beast::flat_buffer& buffer, ConnectionPlace* place,
      std::optional<proxy_detail::Deadline> by);

  // Carries one request to its end; true when the client connection may
  // carry another. `ownOrigin`: the answer goes out at the listener's own
  // origin, sandboxed against a browser.
  template <typename ClientStream>
  boost::asio::awaitable<bool> handleExchange(ClientStream& client, proxy_detail::ClientRequest& request,
                                              const UpstreamTarget& target, bool ownOrigin);

  // Whether the port is one the daemon listens on.
  bool isOwnPort(uint16_t port) const;
  // Whether tests let clients reach this address on this machine.
  bool mayReachLocally(const boost::asio::ip::address& address) const;

  // What a connection for a client to the port at these addresses would
  // reach that it must not. The daemon's own ports on this machine are
  // refused for every host: through itself, anybody would reach the control
  // server as the daemon's user. Any other local address is refused for a
  // host that no route names, since a service there may trust its caller
  // for being on this machine; the routed hosts are the providers' that the
  // user sends here.
  enum class Forbidden { nothing, ownPort, localAddress };
  Forbidden forbiddenDestination(uint16_t port, const boost::asio::ip::tcp::resolver::results_type& addresses,
                                 bool routed) const;
  // The host's addresses, looked up once: an address as it is written, a
  // name through the resolver.
  boost::asio::awaitable<CheckedAddresses> lookUp(const std::string& host, uint16_t port);

  boost::asio::awaitable<void> handleConnect(boost::asio::ip::tcp::socket socket, std::string leftover,
                                             std::string requestTarget, unsigned version, ConnectionPlace place);
};

}  // namespace velmora
