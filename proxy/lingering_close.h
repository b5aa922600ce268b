#pragma once

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <memory>

namespace velmora::proxy_detail {

// After an answer to a request that was not read to its end: ends our side,
// then reads and drops what the client still sends, for a few seconds and a
// few megabytes at most. Closing on unread bytes resets the connection, and
// a reset can reach the client before it has read the answer.
inline boost::asio::awaitable<void> lingerBeforeClose(boost::asio::ip::tcp::socket& socket) {
  namespace asio = boost::asio;
  constexpr auto kLinger = std::chrono::seconds(2);
  constexpr size_t kMostDropped = size_t{4} << 20;
  boost::system::error_code ignored;
  socket.shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
  asio::steady_timer limit(co_await asio::this_coro::executor);
  limit.expires_after(kLinger);
  // The flag outlives this frame: a wake already queued when the reads end
  // must not touch the socket any more.
  auto done = std::make_shared<bool>(false);
  limit.async_wait([&socket, done](const boost::system::error_code& ec) {
    boost::system::error_code unused;
    if (!ec && !*done) socket.cancel(unused);
  });
  std::array<char, 16384> dropped;
  size_t total = 0;
  while (total < kMostDropped) {
    auto [ec, n] = co_await socket.async_read_some(asio::buffer(dropped), asio::as_tuple(asio::use_awaitable));
    if (ec) break;
    total += n;
  }
  *done = true;
  limit.cancel();
}

}  // namespace velmora::proxy_detail
