#include "proxy/accept_connections.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <utility>

namespace velmora {

namespace asio = boost::asio;

asio::awaitable<void> acceptConnections(asio::ip::tcp::acceptor& acceptor, const bool& running,
                                        std::atomic<int64_t>& failures,
                                        std::function<void(asio::ip::tcp::socket)> onAccept) {
  constexpr auto kBackoff = std::chrono::milliseconds(50);
  while (running) {
    auto [ec, socket] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
    if (!ec) {
      onAccept(std::move(socket));
      continue;
    }
    if (!running || ec == asio::error::operation_aborted) break;
    ++failures;
    asio::steady_timer pause(acceptor.get_executor(), kBackoff);
    co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
  }
}

}  // namespace velmora
