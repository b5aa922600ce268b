#pragma once

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstdint>
#include <functional>
#include <memory>

namespace velmora {

// One accepted connection's place among a server's open connections, given
// back when the connection's coroutine lets it go. The count is shared, so
// a connection that outlives its server can still give its place back.
class ConnectionPlace {
 public:
  ConnectionPlace() = default;
  explicit ConnectionPlace(std::shared_ptr<int64_t> openCount);
  ~ConnectionPlace();
  ConnectionPlace(ConnectionPlace&& other) noexcept = default;
  ConnectionPlace& operator=(ConnectionPlace&& other) noexcept;
  ConnectionPlace(const ConnectionPlace&) = delete;
  ConnectionPlace& operator=(const ConnectionPlace&) = delete;

 private:
  std::shared_ptr<int64_t> openCount;
};

// How many connections a server keeps open at once, and what it does when
// that many are open.
struct ConnectionLimit {
  int64_t maxOpen = 0;  // 0: no limit
  // Asked while the limit holds the loop back; may end a connection (an
  // idle one, say) to make room. Empty: accepting simply waits.
  std::function<void()> makeRoom;
};

// Accepts connections while `running` holds and the acceptor is open,
// handing each to `onAccept` with its place. While `limit.maxOpen`
// connections are open, nothing more is accepted (new clients wait in the
// backlog) until one closes. A failed accept (descriptors exhausted, say)
// is counted in `failures`, and the next try waits a moment instead of
// spinning on the same error.
boost::asio::awaitable<void> acceptConnections(boost::asio::ip::tcp::acceptor& acceptor, const bool& running,
                                               std::atomic<int64_t>& failures, ConnectionLimit limit,
                                               std::function<void(boost::asio::ip::tcp::socket, ConnectionPlace)> onAccept);

}  // namespace velmora
