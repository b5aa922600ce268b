#include "proxy/accept_connections.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <utility>

namespace velmora {

namespace asio = boost::asio;

namespace {

// Connections closed to make room that have not given their place back
// yet; they leave within a turn or two of the loop.
int64_t closingCount(const ConnectionPlace::Entries& open) {
  int64_t count = 0;
  for (const ConnectionPlace::Entry& entry : open) count += entry.closing ? 1 : 0;
  return count;
}

// The connection that gives way first: the one idle longest, else the one
// whose body has stalled longest.
ConnectionPlace::Entry* longestWaiting(ConnectionPlace::Entries& open) {
  const auto stalledSince = std::chrono::steady_clock::now() - kStalledBody;
  ConnectionPlace::Entry* stalled = nullptr;
  for (ConnectionPlace::Entry& entry : open) {
    if (entry.waitingOn == nullptr) continue;
    if (!entry.inBody) return &entry;
    if (stalled == nullptr && entry.since <= stalledSince) stalled = &entry;
  }
  return stalled;
}

}  // namespace

ConnectionPlace::ConnectionPlace(std::shared_ptr<Entries> open) : open(std::move(open)) {
  at = this->open->insert(this->open->end(), Entry{});
}

ConnectionPlace::~ConnectionPlace() { leave(); }

ConnectionPlace::ConnectionPlace(ConnectionPlace&& other) noexcept
    : open(std::move(other.open)), at(other.at) {}

ConnectionPlace& ConnectionPlace::operator=(ConnectionPlace&& other) noexcept {
  if (this != &other) {
    leave();
    open = std::move(other.open);
    at = other.at;
  }
  return *this;
}

void ConnectionPlace::leave() {
  if (open) open->erase(at);
  open.reset();
}

void ConnectionPlace::waitOn(asio::ip::tcp::socket& socket, bool inBody) {
  // A connection closed to make room stays closed.
  if (!open || at->closing) return;
  at->waitingOn = &socket;
  at->inBody = inBody;
  at->since = std::chrono::steady_clock::now();
  open->splice(open->end(), *open, at);
}

void ConnectionPlace::waitEnded() {
  if (open) at->waitingOn = nullptr;
}

asio::awaitable<void> acceptConnections(asio::ip::tcp::acceptor& acceptor, const bool& running,
                                        std::atomic<int64_t>& failures, int64_t maxOpen,
                                        std::function<void(asio::ip::tcp::socket, ConnectionPlace)> onAccept) {
  constexpr auto kBackoff = std::chrono::milliseconds(50);
  // Short: a place freed at the limit is taken again promptly, and the
  // check costs nothing while there is room.
  constexpr auto kRecheck = std::chrono::milliseconds(10);
  const auto open = std::make_shared<ConnectionPlace::Entries>();
  asio::steady_timer pause(acceptor.get_executor());
  while (running) {
    // A connection closed to make room holds no descriptor and is served no
    // more; it does not count.
    const auto atLimit = [&] {
      const auto size = static_cast<int64_t>(open->size());
      return maxOpen > 0 && size >= maxOpen && size - closingCount(*open) >= maxOpen;
    };
    if (atLimit()) {
      if (longestWaiting(*open) != nullptr) {
        // Room is made only for a client that has come to take it.
        auto [waitError] =
            co_await acceptor.async_wait(asio::ip::tcp::acceptor::wait_read, asio::as_tuple(asio::use_awaitable));
        if (!running || waitError == asio::error::operation_aborted) break;
        if (waitError) {
          pause.expires_after(kBackoff);
          co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
          continue;
        }
        ConnectionPlace::Entry* longest = longestWaiting(*open);
        if (longest != nullptr && atLimit()) {
          boost::system::error_code ignored;
          longest->waitingOn->close(ignored);
          longest->waitingOn = nullptr;
          longest->closing = true;
        }
        continue;
      }
      pause.expires_after(kRecheck);
      co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
      continue;
    }
    auto [ec, socket] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
    if (!ec) {
      onAccept(std::move(socket), ConnectionPlace(open));
      continue;
    }
    if (!running || ec == asio::error::operation_aborted) break;
    ++failures;
    pause.expires_after(kBackoff);
    co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
  }
}

}  // namespace velmora
