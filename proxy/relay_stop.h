#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/system/error_code.hpp>
#include <functional>

#include "proxy/upstream_relay.h"

namespace velmora {

// For the scope of one relay over `connection`, what the daemon's stop calls
// to cut it short: the relay's pending read of the upstream ends now, so does
// any later one, and the cut says the stop ended it. `slot` holds it.
template <typename Connection>
class RelayStop {
 public:
  RelayStop(std::function<void()>& slot, bool stopRequested, Connection& connection, RelayEnd& end) : slot_(slot) {
    end.stopRequested = stopRequested;
    slot_ = [&connection, &end] {
      end.stopRequested = true;
      auto& stream = boost::beast::get_lowest_layer(connection.stream);
      boost::system::error_code ignored;
      stream.socket().shutdown(boost::asio::ip::tcp::socket::shutdown_receive, ignored);
      stream.cancel();
    };
  }
  ~RelayStop() { slot_ = nullptr; }
  RelayStop(const RelayStop&) = delete;
  RelayStop& operator=(const RelayStop&) = delete;

 private:
  std::function<void()>& slot_;
};

}  // namespace velmora
