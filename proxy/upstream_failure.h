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

// "could not reach <host>: <cause>": after "velmora: " the text the client
// reads, after "velmorad: " the line on standard error.
std::string upstreamFailureText(std::string_view host, const boost::system::error_code& error);

}  // namespace velmora
