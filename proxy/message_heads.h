#pragma once

// The heads the relay writes: the request's to the upstream and the
// answer's to the client, each straight from the other side's fields.

#include <boost/beast/http/message.hpp>
#include <string>
#include <string_view>

#include "proxy/listener_config.h"
#include "proxy/stream_types.h"

namespace velmora {

// The connection-scoped header fields that never cross the proxy: host,
// connection, proxy-connection, keep-alive, upgrade, te, trailer,
// transfer-encoding, in any letter case.
bool isHopByHop(std::string_view name);

namespace proxy_detail {

// The request's head as the upstream gets it, for this body and Host.
std::string requestHead(const ClientRequest& request, std::string_view body, std::string_view host);

// The Host field for the target.
std::string hostField(const UpstreamTarget& target);

// The client's answer head, framed by the field given.
std::string answerHead(const boost::beast::http::response_header<>& answer, unsigned version, bool decoded,
                       bool sandboxed, std::string_view framingName, std::string_view framingValue);

}  // namespace proxy_detail
}  // namespace velmora
