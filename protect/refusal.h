#pragma once

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <cstdint>
#include <string>
#include <string_view>

#include "observe/protocol.h"

namespace velmora {

enum class RefusalKind : int32_t {
  Blocked = 0,     // protection stopped the request
  Overloaded = 1,  // protection could not run in time
};

// The text shown to the user, with the reason inserted as given.
std::string refusalMessage(RefusalKind kind, std::string_view reason);

// Compact JSON error body in the error format of the protocol's provider.
// Throws the JSON library's type error when the reason is not valid UTF-8.
std::string refusalBody(Protocol protocol, RefusalKind kind, std::string_view reason);

// Replaces `response` by a complete provider-shaped error for a request that
// was never sent upstream; the connection closes after it. `version` is the
// request's HTTP version as Beast numbers it (10 or 11).
void buildRefusalResponse(boost::beast::http::response<boost::beast::http::string_body>& response,
                          Protocol protocol, RefusalKind kind, unsigned version,
                          std::string_view reason);

// Replaces `response` by a provider-shaped 403 for a request that the
// daemon does not serve to whoever sent it, with `message` as the whole
// message text; nothing was sent upstream and the connection closes after it.
void buildForbiddenResponse(boost::beast::http::response<boost::beast::http::string_body>& response,
                            Protocol protocol, unsigned version, std::string_view message);

// Replaces `response` by a provider-shaped error with this 4xx status for a
// request the daemon could not read as HTTP (a header section too large, a
// malformed field), with `message` as the whole message text; nothing was
// sent upstream and the connection closes after it.
void buildMalformedRequestResponse(boost::beast::http::response<boost::beast::http::string_body>& response,
                                   Protocol protocol, unsigned version, unsigned status, std::string_view message);

// An error event in the stream shape of the protocol's provider, with
// `message` as its whole message text, to end a stream that cannot go on.
// Throws the JSON library's type error when the message is not valid UTF-8.
std::string streamErrorEvent(Protocol protocol, std::string_view message);

// Replaces `response` by a provider-shaped error for a request that could
// not reach its provider: 502, or 504 when the provider ran out of time,
// with `message` as the whole message text; the connection closes after it.
void buildUpstreamFailureResponse(boost::beast::http::response<boost::beast::http::string_body>& response,
                                  Protocol protocol, unsigned version, bool timedOut, std::string_view message);

}  // namespace velmora
