#include "protect/reason_phrase.h"

// Boost's string_view header needs the stream declarations before it.
#include <ostream>

#include <boost/beast/http/status.hpp>

namespace velmora {

namespace http = boost::beast::http;

std::string_view reasonPhrase(unsigned code, std::string_view given) {
  // Anthropic's overload status; the HTTP library has no phrase for it.
  if (code == 529) return "Overloaded";
  const http::status status = http::int_to_status(code);
  if (status != http::status::unknown) {
    const std::string_view standard = http::obsolete_reason(status);
    // The library's stand-in for a code it lists without a phrase.
    if (!standard.starts_with('<')) return standard;
  }
  return given.empty() ? std::string_view("Unknown") : given;
}

}  // namespace velmora
