#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <vector>

namespace velmora {

class ProxyServer;

// How long a stop waits for the answers already under way: well inside the
// five seconds `velmora stop` gives the daemon to go.
inline constexpr std::chrono::seconds kStopDrainLimit{3};
// How long the answers still under way then get to end with the stop's
// error in their client's hands.
inline constexpr std::chrono::milliseconds kStopCutLimit{1000};

// Completes once none of the servers has an exchange that reached its
// provider without a record yet, or once `limit` has passed; then the
// answers still coming are cut short, saying the daemon stopped, and once
// they are out (or `cutLimit` has passed) whatever is still out is recorded
// as far as it got. Runs on the servers' loop.
boost::asio::awaitable<void> drainExchanges(std::vector<ProxyServer*> servers, std::chrono::milliseconds limit,
                                            std::chrono::milliseconds cutLimit = kStopCutLimit);

}  // namespace velmora
