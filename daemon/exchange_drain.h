#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <vector>

namespace velmora {

class ProxyServer;

// How long a stop waits for the answers already under way: well inside the
// five seconds `velmora stop` gives the daemon to go.
inline constexpr std::chrono::seconds kStopDrainLimit{3};

// Completes once none of the servers has an exchange that reached its
// provider without a record yet, or once `limit` has passed; then whatever
// is still out is recorded as far as it got. Runs on the servers' loop.
boost::asio::awaitable<void> drainExchanges(std::vector<ProxyServer*> servers, std::chrono::milliseconds limit);

}  // namespace velmora
