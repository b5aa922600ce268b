#include "proxy/accept_connections.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <utility>

namespace velmora {

namespace asio = boost::asio;

ConnectionPlace::ConnectionPlace(std::shared_ptr<int64_t> openCount) : openCount(std::move(openCount)) {
  ++*this->openCount;
}

ConnectionPlace::~ConnectionPlace() {
  if (openCount) --*openCount;
}

ConnectionPlace& ConnectionPlace::operator=(ConnectionPlace&& other) noexcept {
  if (this != &other) {
    if (openCount) --*openCount;
    openCount = std::move(other.openCount);
  }
  return *this;
}

asio::awaitable<void> acceptConnections(asio::ip::tcp::acceptor& acceptor, const bool& running,
                                        std::atomic<int64_t>& failures, ConnectionLimit limit,
                                        std::function<void(asio::ip::tcp::socket, ConnectionPlace)> onAccept) {
  constexpr auto kBackoff = std::chrono::milliseconds(50);
  // Short: a place freed at the limit is taken again promptly, and the
  // check costs nothing while there is room.
  constexpr auto kRecheck = std::chrono::milliseconds(10);
  const auto openCount = std::make_shared<int64_t>(0);
  asio::steady_timer pause(acceptor.get_executor());
  while (running) {
    if (limit.maxOpen > 0 && *openCount >= limit.maxOpen) {
      if (limit.makeRoom) limit.makeRoom();
      pause.expires_after(kRecheck);
      co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
      continue;
    }
    auto [ec, socket] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
    if (!ec) {
      onAccept(std::move(socket), ConnectionPlace(openCount));
      continue;
    }
    if (!running || ec == asio::error::operation_aborted) break;
    ++failures;
    pause.expires_after(kBackoff);
    co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
  }
}

}  // namespace velmora
