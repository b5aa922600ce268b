/*
 * Classifies what the HTTP parser produced, for the code that reads client requests: whether a
 * parsed header's framing may be forwarded, whether a parse error is the parser's own refusal of
 * conflicting framing, and which status, if any, answers a refused request. Each function reads
 * only its arguments and keeps no state.
 */
#include "proxy/request_framing.h"

#include <boost/beast/core/string.hpp>
#include <boost/beast/http/error.hpp>
#include <string_view>

namespace velmora {

namespace http = boost::beast::http;

namespace {

// Strips the spaces and tabs a field value may carry at either end, so "  chunked\t" compares as
// "chunked".
std::string_view trimmed(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

}  // namespace

bool hasSoundFraming(const http::request_header<>& header) {
  const auto codings = header.equal_range(http::field::transfer_encoding);
  if (codings.first == codings.second) return true;
  // A second Transfer-Encoding field is refused even when both say "chunked".
  if (std::next(codings.first) != codings.second) return false;
  if (header.count(http::field::content_length) != 0) return false;
  // Only the whole value "chunked" passes, in any case; "gzip, chunked" or "chunked;x" does not.
  return boost::beast::iequals(trimmed(codings.first->value()), "chunked");
}

bool isFramingConflict(const boost::system::error_code& error, const http::request_header<>& header) {
  if (error == http::error::bad_transfer_encoding) return true;
  // A Content-Length after a chunked coding is refused as a bad length; the
  // coding is already in the header then.
  return error == http::error::bad_content_length && header.count(http::field::transfer_encoding) != 0;
}

std::optional<http::status> malformedStatus(const boost::system::error_code& error) {
  // Only Beast's HTTP errors get an answer; bad_target just names that category, and a socket's
  // system error falls out here.
  if (error.category() != make_error_code(http::error::bad_target).category()) return std::nullopt;
  switch (static_cast<http::error>(error.value())) {
    case http::error::header_limit:
      return http::status::request_header_fields_too_large;
    case http::error::end_of_stream:
    case http::error::partial_message:
    case http::error::need_more:
    case http::error::need_buffer:
    case http::error::short_read:
    case http::error::body_limit:
    case http::error::buffer_overflow:
    case http::error::stale_parser:
      return std::nullopt;
    default:
      return http::status::bad_request;
  }
}

}  // namespace velmora
