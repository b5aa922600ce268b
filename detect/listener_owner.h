#pragma once

#include <sys/types.h>

#include <boost/asio/ip/tcp.hpp>
#include <optional>
#include <string>
#include <vector>

namespace velmora {

// The accounts that own the TCP sockets listening where a connection to
// `endpoint` on this machine can land: its own address or a wildcard, IPv4
// and IPv6 alike, on its port, as /proc/net/tcp and tcp6 list them. Nothing
// when neither table can be read.
std::optional<std::vector<uid_t>> listeningSocketOwners(const boost::asio::ip::tcp::endpoint& endpoint);

// The first uid of a login account: UID_MIN of /etc/login.defs, 1000 when it
// says nothing.
uid_t firstLoginUid();

// Whether a service listening as `uid` may be handed the user's texts: this
// process's user, root, or a system account below the first login uid; never
// another login account nor nobody (65534), whom anyone may run as.
bool isTrustedServiceAccount(uid_t uid);

// Why a plain connection to `endpoint` must carry nothing: a loopback port
// whose listener belongs to an account that is not trusted, or one whose
// owner cannot be told, named with the port and the owner. Empty when the
// address is not loopback or every listener there is trusted.
std::string untrustedLoopbackListener(const boost::asio::ip::tcp::endpoint& endpoint);

}  // namespace velmora
