#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <string>
#include <string_view>

namespace velmora::proxy_detail {

// A refusal of the daemon's own, in plain text and the request's version,
// after which the connection ends: HTTP/1.1 says so with Connection: close.
// The text is copied before the first wait, so a view is enough (and GCC 12
// would destroy a string temporary passed in by value twice).
template <typename Stream>
boost::asio::awaitable<void> writeTextRefusal(Stream& stream, unsigned version, boost::beast::http::status status,
                                              std::string_view text) {
  namespace http = boost::beast::http;
  http::response<http::string_body> reply(status, version);
  reply.set(http::field::content_type, "text/plain");
  reply.content_length(text.size());
  if (version >= 11) reply.set(http::field::connection, "close");
  reply.body() = std::string(text);
  co_await http::async_write(stream, reply, boost::asio::as_tuple(boost::asio::use_awaitable));
}

}  // namespace velmora::proxy_detail
