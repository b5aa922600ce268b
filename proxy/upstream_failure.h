#pragma once

#include <boost/system/error_code.hpp>
#include <string>
#include <string_view>

namespace velmora {

// Why a provider could not be reached, in words a user can act on:
// "certificate verify failed", "Connection refused", "timed out".
std::string upstreamFailureCause(const boost::system::error_code& error);

// The upstream deadline ran out (the answer is then a 504, not a 502).
bool isUpstreamTimeout(const boost::system::error_code& error);

// "velmora: could not reach <host>: <cause>", the text the client reads.
std::string upstreamFailureMessage(std::string_view host, const boost::system::error_code& error);

}  // namespace velmora
