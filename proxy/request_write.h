#pragma once

// The request's write to the upstream, and what the kernel says of how far
// it went when it failed: a request any byte of which may have reached the
// upstream may have been acted on, and is never sent again.

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/system/error_code.hpp>
#include <chrono>
#include <cstdint>
#include <optional>
#include <type_traits>

#include "proxy/bytes_sent.h"
#include "proxy/stream_types.h"
#include "proxy/write_all.h"

namespace velmora::proxy_detail {

struct RequestWrite {
  boost::system::error_code error;
  // Some byte of the request may have reached the upstream: the kernel took
  // one, or, under TLS (whose records hide how much of them went), sent one.
  bool anyByteLeft = false;
};

// Writes the whole request. `countSent`: the caller may send the request
// again when nothing of it left, so that must be known exactly.
template <typename Stream, typename Buffers>
boost::asio::awaitable<RequestWrite> writeRequest(Stream& stream, const Buffers& buffers, bool countSent) {
  constexpr bool tls = !std::is_same_v<Stream, PlainStream>;
  const int socket = boost::beast::get_lowest_layer(stream).socket().native_handle();
  std::optional<uint64_t> before;
  if (tls && countSent) before = bytesSent(socket);
  auto [error, written] = co_await writeAll(stream, buffers);
  RequestWrite result{error, written > 0};
  if (tls && error && !result.anyByteLeft) {
    const std::optional<uint64_t> after = countSent ? bytesSent(socket) : std::nullopt;
    result.anyByteLeft = !before || !after || *after != *before;
  }
  co_return result;
}

// After a kept connection ended in order, with no byte of answer: a reset
// that follows says the upstream had closed it before the request came and
// refused the request unread, so it may go again. Waits a few round trips
// for one; a close that is all there is says nothing of the kind.
template <typename Stream>
boost::asio::awaitable<bool> refusedUnread(Stream& stream) {
  const int socket = boost::beast::get_lowest_layer(stream).socket().native_handle();
  const auto patience = std::chrono::microseconds(std::clamp<uint32_t>(4 * roundTripMicros(socket), 2000, 200000));
  const auto deadline = std::chrono::steady_clock::now() + patience;
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  while (!closedByReset(socket)) {
    if (std::chrono::steady_clock::now() >= deadline) co_return false;
    timer.expires_after(std::chrono::microseconds(500));
    co_await timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
  }
  co_return true;
}

}  // namespace velmora::proxy_detail
