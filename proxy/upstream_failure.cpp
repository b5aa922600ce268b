#include "proxy/upstream_failure.h"

#include <openssl/err.h>

#include <boost/asio/ssl/error.hpp>
#include <boost/beast/core/error.hpp>

namespace velmora {

bool isUpstreamTimeout(const boost::system::error_code& error) { return error == boost::beast::error::timeout; }

std::string upstreamFailureCause(const boost::system::error_code& error) {
  if (isUpstreamTimeout(error)) return "timed out";
  if (error.category() == boost::asio::error::get_ssl_category()) {
    // OpenSSL's reason alone, without the library name the category adds.
    if (const char* reason = ERR_reason_error_string(static_cast<unsigned long>(error.value()))) return reason;
  }
  return error.message();
}

std::string upstreamFailureText(std::string_view host, const boost::system::error_code& error) {
  std::string message = "could not reach ";
  message.append(host).append(": ").append(upstreamFailureCause(error));
  return message;
}

}  // namespace velmora
