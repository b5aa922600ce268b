#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_suffix.hpp>
#include <boost/system/error_code.hpp>
#include <boost/system/errc.hpp>
#include <cstddef>
#include <utility>

namespace velmora::proxy_detail {

// Writes every byte of a gathered message. Asio's own write cannot be
// trusted with a TLS stream here: once the first buffer has gone, Beast's
// TLS stream sees a gather whose first piece is empty and whose next is
// larger than one TLS record, writes nothing and reports success, and the
// two-buffer write takes that as the end: the body never leaves. Each step
// here starts at the first byte not yet written.
template <typename Stream, typename Buffers>
boost::asio::awaitable<std::pair<boost::system::error_code, size_t>> writeAll(Stream& stream,
                                                                              const Buffers& buffers) {
  boost::beast::buffers_suffix<Buffers> rest(buffers);
  size_t total = 0;
  while (boost::beast::buffer_bytes(rest) > 0) {
    auto [ec, n] = co_await stream.async_write_some(rest, boost::asio::as_tuple(boost::asio::use_awaitable));
    total += n;
    if (ec) co_return std::pair{ec, total};
    // A stream that takes nothing without an error would never finish.
    if (n == 0) co_return std::pair{make_error_code(boost::system::errc::io_error), total};
    rest.consume(n);
  }
  co_return std::pair{boost::system::error_code{}, total};
}

}  // namespace velmora::proxy_detail
