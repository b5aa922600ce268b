#pragma once

#include <boost/beast/http/fields.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/system/error_code.hpp>

namespace velmora {

// Whether a parsed request header frames its body in a way both ends agree
// on: no Transfer-Encoding, or exactly one that says "chunked" and no
// Content-Length beside it. Any other coding leaves the body's end unknown,
// so the request must not be forwarded with a guess.
bool hasSoundFraming(const boost::beast::http::request_header<>& header);

// Whether a parse error is the parser's own refusal of conflicting framing
// (Content-Length beside Transfer-Encoding, or a repeated coding), which is
// answered like unsound framing rather than dropped.
bool isFramingConflict(const boost::system::error_code& error, const boost::beast::http::request_header<>& header);

}  // namespace velmora
