#pragma once

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstdint>
#include <functional>

namespace velmora {

// Accepts connections while `running` holds and the acceptor is open,
// handing each to `onAccept`. A failed accept (descriptors exhausted, say)
// is counted in `failures`, and the next try waits a moment instead of
// spinning on the same error.
boost::asio::awaitable<void> acceptConnections(boost::asio::ip::tcp::acceptor& acceptor, const bool& running,
                                               std::atomic<int64_t>& failures,
                                               std::function<void(boost::asio::ip::tcp::socket)> onAccept);

}  // namespace velmora
