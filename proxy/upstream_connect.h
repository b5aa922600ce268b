#pragma once

// An exchange's connection to its upstream: kept from an earlier exchange,
// or made anew, and ended when it is not kept. Not for use outside proxy/.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <memory>

#include "proxy/listener_config.h"
#include "proxy/proxy_server_impl.h"
#include "proxy/upstream_pool.h"

namespace velmora::proxy_detail {

// How long the exchange waits on the upstream each time it waits: for the
// connect, the handshake, the request's write, the answer's header and each
// next part of the answer. An answer that keeps arriving is never cut.
std::chrono::seconds upstreamWait(const ProxyServer::Impl& server);

// A new connection to the target. Null when the target's name cannot be
// sent as SNI; network failures throw. An address is never sent as SNI
// (server names are names only); the certificate must list the address.
// The last argument only chooses the kind.
boost::asio::awaitable<std::unique_ptr<PlainConnection>> connectFresh(ProxyServer::Impl& server,
                                                                      const UpstreamTarget& target,
                                                                      const PlainConnection*);
boost::asio::awaitable<std::unique_ptr<TlsConnection>> connectFresh(ProxyServer::Impl& server,
                                                                    const UpstreamTarget& target,
                                                                    const TlsConnection*);

// A connection to the target that sat idle in the pool, or null.
std::unique_ptr<PlainConnection> takeIdle(ProxyServer::Impl& server, const UpstreamTarget& target,
                                          const PlainConnection*);
std::unique_ptr<TlsConnection> takeIdle(ProxyServer::Impl& server, const UpstreamTarget& target,
                                        const TlsConnection*);

// Ends a connection that is not kept. A TLS one says goodbye first, for at
// most a few seconds.
boost::asio::awaitable<void> closeUpstream(std::unique_ptr<PlainConnection> connection);
boost::asio::awaitable<void> closeUpstream(std::unique_ptr<TlsConnection> connection);

}  // namespace velmora::proxy_detail
