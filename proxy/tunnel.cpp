#include "proxy/tunnel.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cstddef>
#include <utility>
#include <vector>

namespace velmora::proxy_detail {

namespace asio = boost::asio;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;

constexpr size_t kCopyBufferSize = 32768;

Tunnel::Tunnel(tcp::socket client, tcp::socket upstream, Clock::duration idleLimit)
    : client(std::move(client)),
      upstream(std::move(upstream)),
      lastActivity(Clock::now()),
      idleLimit(idleLimit),
      idleTimer(this->client.get_executor()) {}

asio::awaitable<void> pump(tcp::socket& source, tcp::socket& destination, Clock::time_point& lastActivity) {
  std::vector<char> buffer(kCopyBufferSize);
  for (;;) {
    auto [readError, bytes] =
        co_await source.async_read_some(asio::buffer(buffer), asio::as_tuple(asio::use_awaitable));
    if (readError) break;
    lastActivity = Clock::now();
    auto [writeError, written] = co_await asio::async_write(destination, asio::buffer(buffer.data(), bytes),
                                                            asio::as_tuple(asio::use_awaitable));
    if (writeError) break;
    lastActivity = Clock::now();
  }
  boost::system::error_code ignored;
  destination.shutdown(tcp::socket::shutdown_send, ignored);
}

asio::awaitable<void> tunnelTask(std::shared_ptr<Tunnel> tunnel) {
  co_await pump(tunnel->client, tunnel->upstream, tunnel->lastActivity);
}

asio::awaitable<void> watchIdle(std::weak_ptr<Tunnel> weak) {
  for (;;) {
    asio::steady_timer* timer = nullptr;
    {
      const std::shared_ptr<Tunnel> tunnel = weak.lock();
      if (!tunnel) co_return;
      const Clock::time_point deadline = tunnel->lastActivity + tunnel->idleLimit;
      if (Clock::now() >= deadline) {
        // The pending copies complete with an error and end their loops.
        boost::system::error_code ignored;
        tunnel->client.close(ignored);
        tunnel->upstream.close(ignored);
        co_return;
      }
      tunnel->idleTimer.expires_at(deadline);
      timer = &tunnel->idleTimer;
    }
    // The timer dies with the tunnel, which cancels this wait; after it the
    // timer is not touched again.
    co_await timer->async_wait(asio::as_tuple(asio::use_awaitable));
  }
}

}  // namespace velmora::proxy_detail
