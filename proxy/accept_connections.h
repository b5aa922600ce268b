#pragma once

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>

namespace velmora {

// One accepted connection's place among a server's open connections, given
// back when the connection's coroutine lets it go. The list of places is
// shared, so a connection that outlives its server can still give its place
// back.
class ConnectionPlace {
 public:
  // The server's open connections, each with the socket on which it waits
  // for its client, or null while it does not. A connection goes to the
  // back as it starts to wait, so the first waiting one has waited longest.
  struct Entry {
    boost::asio::ip::tcp::socket* waitingOn = nullptr;
    // Waiting for the rest of a request's body, since `since`.
    bool inBody = false;
    std::chrono::steady_clock::time_point since;
    bool closing = false;  // closed to make room, not yet given back
  };
  using Entries = std::list<Entry>;

  ConnectionPlace() = default;
  explicit ConnectionPlace(std::shared_ptr<Entries> open);
  ~ConnectionPlace();
  ConnectionPlace(ConnectionPlace&& other) noexcept;
  ConnectionPlace& operator=(ConnectionPlace&& other) noexcept;
  ConnectionPlace(const ConnectionPlace&) = delete;
  ConnectionPlace& operator=(const ConnectionPlace&) = delete;

  // While the connection waits for its client (for a request, or in a TLS
  // handshake) a full server may close this socket to make room; it must
  // stay where it is until the wait ends. `inBody`: the request's header is
  // in and its body is awaited, which only a stalled body gives up.
  void waitOn(boost::asio::ip::tcp::socket& socket, bool inBody = false);
  void waitEnded();

 private:
  void leave();

  std::shared_ptr<Entries> open;
  Entries::iterator at;
};

// Marks a place as waiting on a socket for as long as it lives; a null
// place marks nothing.
class WaitingOn {
 public:
  WaitingOn(ConnectionPlace* place, boost::asio::ip::tcp::socket& socket, bool inBody = false) : place(place) {
    if (place != nullptr) place->waitOn(socket, inBody);
  }
  ~WaitingOn() {
    if (place != nullptr) place->waitEnded();
  }
  WaitingOn(const WaitingOn&) = delete;
  WaitingOn& operator=(const WaitingOn&) = delete;

 private:
  ConnectionPlace* place;
};

// A request body that has brought no byte for this long has stalled: at the
// limit, its connection makes room as an idle one does. A body that keeps
// arriving, however slowly a byte at a time, would hold its place forever.
constexpr auto kStalledBody = std::chrono::seconds(1);

// Accepts connections while `running` holds and the acceptor is open,
// handing each to `onAccept` with its place. While `maxOpen` connections
// are open (0: no limit), a new client that comes makes the one that has
// waited longest for its client (as its place says) close: a client
// retries a kept connection that closed while idle. One waiting for the
// rest of a body goes only when none waits between requests and its body
// has stalled. With none waiting,
// nothing more is accepted (new clients wait in the backlog) until one
// closes. A failed accept (descriptors exhausted, say) is counted in
// `failures`, and the next try waits a moment instead of spinning on the
// same error.
boost::asio::awaitable<void> acceptConnections(boost::asio::ip::tcp::acceptor& acceptor, const bool& running,
                                               std::atomic<int64_t>& failures, int64_t maxOpen,
                                               std::function<void(boost::asio::ip::tcp::socket, ConnectionPlace)> onAccept);

}  // namespace velmora
