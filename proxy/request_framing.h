#pragma once

#include <boost/beast/http/fields.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/system/error_code.hpp>
#include <optional>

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

// The status of the answer to a request the parser refused: 431 for a
// header section past its limit, 400 for anything else that is not HTTP as
// it must be written. Nothing for a body past its limit, an end of stream or
// a failed read, after which the connection ends without an answer.
std::optional<boost::beast::http::status> malformedStatus(const boost::system::error_code& error);

}  // namespace velmora
