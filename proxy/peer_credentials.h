#pragma once

#include <sys/types.h>

#include <boost/asio/ip/tcp.hpp>
#include <optional>

namespace velmora {

// The user id that owns the TCP socket whose own address is `local` and
// whose peer is `remote`, both on this machine. Asks the kernel's socket
// diagnostics first and reads /proc/net/tcp or tcp6 when that gives no
// answer; nothing when neither finds the socket.
std::optional<uid_t> tcpSocketOwner(const boost::asio::ip::tcp::endpoint& local,
                                    const boost::asio::ip::tcp::endpoint& remote);

// The two lookups on their own.
std::optional<uid_t> tcpSocketOwnerBySockDiag(const boost::asio::ip::tcp::endpoint& local,
                                              const boost::asio::ip::tcp::endpoint& remote);
std::optional<uid_t> tcpSocketOwnerByProcNet(const boost::asio::ip::tcp::endpoint& local,
                                             const boost::asio::ip::tcp::endpoint& remote);

// Whether the client at the far end of a connection this process accepted
// (`serverLocal` is the accepted socket's own address, `serverRemote` its
// peer) runs as this process's effective user. Unknown counts as no.
bool peerIsSameUser(const boost::asio::ip::tcp::endpoint& serverLocal,
                    const boost::asio::ip::tcp::endpoint& serverRemote);

}  // namespace velmora
