#pragma once

// Idle upstream connections kept for the next exchange to the same target,
// so that a request costs a write and a read instead of a lookup, a connect
// and, towards a provider, a TLS handshake.

#include <array>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "proxy/listener_config.h"
#include "proxy/stream_types.h"

namespace velmora::proxy_detail {

// One upstream connection with what its reads need; both live as long as
// the connection, across the exchanges it carries.
template <typename Stream>
struct UpstreamConnection {
  template <typename... Args>
  explicit UpstreamConnection(Args&&... args) : stream(std::forward<Args>(args)...) {}

  Stream stream;
  // Bytes read from the upstream and not yet parsed; empty between answers.
  boost::beast::flat_buffer buffer;
  // Where each read step puts the answer's body.
  std::array<char, 16384> step{};
  // The last read brought bytes that no segment of ours has acknowledged
  // yet; a request we write acknowledges everything before it.
  bool unacknowledged = false;
  // How long each read of an answer may wait for bytes, armed afresh before
  // every read; zero leaves the stream's deadline as the caller set it.
  std::chrono::steady_clock::duration readWait{};
};

using PlainConnection = UpstreamConnection<PlainStream>;
using TlsConnection = UpstreamConnection<TlsStream>;

struct UpstreamPoolLimits {
  int64_t perTarget = 32;
  int64_t total = 256;
  // Providers drop idle connections after a minute or so; giving ours up
  // earlier means we rarely find one closed under us.
  std::chrono::steady_clock::duration idle = std::chrono::seconds(30);
};

class UpstreamPool {
 public:
  // Every connection handed in must belong to `loop`; TLS ones to one
  // client context, so that a target's host fixes SNI and the checked name.
  explicit UpstreamPool(boost::asio::io_context& loop, UpstreamPoolLimits limits = UpstreamPoolLimits{});
  ~UpstreamPool();
  UpstreamPool(const UpstreamPool&) = delete;
  UpstreamPool& operator=(const UpstreamPool&) = delete;

  // The most recently used idle connection to the target that has not been
  // closed by its peer, or null. Stale ones found on the way are closed.
  std::unique_ptr<PlainConnection> takePlain(const UpstreamTarget& target);
  std::unique_ptr<TlsConnection> takeTls(const UpstreamTarget& target);

  // Keeps a connection whose last answer was read to its end. Over a limit
  // the oldest idle connection of that target goes, or this one when the
  // pool as a whole is full.
  void give(const UpstreamTarget& target, std::unique_ptr<PlainConnection> connection);
  void give(const UpstreamTarget& target, std::unique_ptr<TlsConnection> connection);

  int64_t idleCount() const { return total_; }

 private:
  using Owned = std::variant<std::unique_ptr<PlainConnection>, std::unique_ptr<TlsConnection>>;
  struct Idle {
    Owned connection;
    std::chrono::steady_clock::time_point since;
  };
  // Connections to one (scheme, host, port), oldest first.
  struct Bucket {
    bool tls = false;
    std::string host;
    uint16_t port = 0;
    std::vector<Idle> idle;
  };

  Bucket* find(const UpstreamTarget& target, bool tls);
  Owned take(const UpstreamTarget& target, bool tls);
  void give(const UpstreamTarget& target, bool tls, Owned connection);
  void armSweep();
  void sweep();

  UpstreamPoolLimits limits_;
  std::vector<Bucket> buckets_;
  int64_t total_ = 0;
  boost::asio::steady_timer sweepTimer_;
  bool sweepArmed_ = false;
  // Tells a sweep that is already queued when the pool goes that it has
  // nothing left to look at.
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace velmora::proxy_detail
