#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <string_view>

#include "proxy/listener_config.h"
#include "proxy/stream_types.h"

namespace velmora {

class StreamRestorer;
class TurnMeter;

// The connection-scoped header fields that never cross the proxy: host,
// connection, proxy-connection, keep-alive, upgrade, te, trailer,
// transfer-encoding, in any letter case.
bool isHopByHop(std::string_view name);

// Carries one exchange over an upstream connection that is already open:
// sends the request with `body`, reads the answer's header (skipping interim
// 1xx answers) and stores its status in *status, then relays the answer: an
// event stream chunk by chunk as each upstream read completes, restored
// event by event when a restorer is given; any other answer whole, restored
// as a JSON body. The meter sees exactly the bytes the provider sent.
// Failures up to the answer's header (and a failed header write of a
// stream) throw boost::system::system_error; later failures end the answer
// early but well-formed. Returns whether the client connection may carry
// another request.
template <typename Upstream, typename Client>
boost::asio::awaitable<bool> relay(Upstream& upstream, Client& client, const proxy_detail::ClientRequest& request,
                                   std::string_view body, const UpstreamTarget& target, TurnMeter& meter,
                                   StreamRestorer* restorer, int32_t* status);

}  // namespace velmora
