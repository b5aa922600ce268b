#pragma once

// Blind byte tunnels: the CONNECT handler's path for hosts it does not
// terminate. Nothing here reads, meters or stores the bytes it copies.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <memory>

#include "proxy/accept_connections.h"

namespace velmora::proxy_detail {

// The two sockets of one tunnel. The coroutines copying its two directions
// share it; both sockets close when the later of them lets go.
struct Tunnel {
  Tunnel(boost::asio::ip::tcp::socket client, boost::asio::ip::tcp::socket upstream,
         std::chrono::steady_clock::duration idleLimit, ConnectionPlace place = {});

  boost::asio::ip::tcp::socket client;
  boost::asio::ip::tcp::socket upstream;
  // Bytes moving either way keep the tunnel alive; a one-way download is
  // as alive as a conversation.
  std::chrono::steady_clock::time_point lastActivity;
  std::chrono::steady_clock::duration idleLimit;
  boost::asio::steady_timer idleTimer;
  // The client connection's place on its listener, given back only when
  // both directions have ended.
  ConnectionPlace place;
};

// Copies source to destination until the source ends or a write fails, then
// half-closes the destination. The other direction is left alone. Bulk
// bytes go socket to socket through a kernel pipe with splice(2), held only
// while they keep coming; a trickle, and a direction the kernel will not
// splice or that gets no pipe, is copied through a 32 KiB buffer.
boost::asio::awaitable<void> pump(boost::asio::ip::tcp::socket& source, boost::asio::ip::tcp::socket& destination,
                                  std::chrono::steady_clock::time_point& lastActivity);

// Copies client to upstream; holds the tunnel until that direction ends.
boost::asio::awaitable<void> tunnelTask(std::shared_ptr<Tunnel> tunnel);

// Closes both sockets once nothing has moved for the tunnel's idle limit.
// Holds the tunnel only weakly: it never keeps it alive on its own.
boost::asio::awaitable<void> watchIdle(std::weak_ptr<Tunnel> tunnel);

}  // namespace velmora::proxy_detail
