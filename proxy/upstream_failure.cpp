/*
 * Gives AnswerFailure its own error category and turns low-level upstream errors into what the
 * provider did: closing, going silent, or sending bad HTTP. answerFailureOf maps errors from the
 * request write and the header wait onto the enum. upstreamFailureText then uses the category to
 * choose between a sentence about a provider that was reached and a "could not reach" line with
 * the cause.
 */
#include "proxy/upstream_failure.h"

#include <openssl/err.h>

#include <boost/asio/error.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/http/error.hpp>

#include "proxy/request_routing.h"

namespace velmora {

namespace {

class AnswerFailureCategory : public boost::system::error_category {
 public:
  const char* name() const noexcept override { return "velmora.answer"; }
  std::string message(int value) const override {
    // A value outside the enum falls through to the generic text below.
    switch (static_cast<AnswerFailure>(value)) {
      case AnswerFailure::requestNotTaken:
        return "closed the connection before it took the whole request";
      case AnswerFailure::closedBeforeAnswer:
        return "closed the connection without answering";
      case AnswerFailure::closedInHeader:
        return "closed the connection in the middle of its answer's header";
      case AnswerFailure::timedOut:
        return "did not answer in time";
      case AnswerFailure::switchedProtocols:
        return "answered 101 Switching Protocols to a request that asked for no switch";
      case AnswerFailure::headerTooLarge:
        return "sent an answer whose header is larger than " + std::to_string(kAnswerHeaderLimit) + " bytes";
    }
    return "failed to answer";
  }
};

bool closedByPeer(const boost::system::error_code& error) {
  namespace asio = boost::asio;
  // Each of these means the peer went away mid-exchange, whether by a clean end, a reset, a TLS
  // end without close_notify, or a message cut short.
  return error == asio::error::eof || error == asio::error::connection_reset || error == asio::error::broken_pipe ||
         error == asio::ssl::error::stream_truncated || error == boost::beast::http::error::partial_message;
}

bool isHttpParseError(const boost::system::error_code& error) {
  // Any error in Beast's HTTP category counts; bad_version is used only to fetch that category.
  return error.category() == make_error_code(boost::beast::http::error::bad_version).category();
}

}  // namespace

const boost::system::error_category& answerFailureCategory() {
  // One static instance serves every code made here.
  static const AnswerFailureCategory category;
  return category;
}

boost::system::error_code make_error_code(AnswerFailure failure) {
  return {static_cast<int>(failure), answerFailureCategory()};
}

boost::system::error_code answerFailureOf(const boost::system::error_code& error, bool answering, bool anyByte) {
  // Order matters. A timeout wins first, and errors that are not a close pass through unchanged,
  // such as connection_refused. eof while writing becomes requestNotTaken, and eof after some
  // header bytes becomes closedInHeader.
  if (error == boost::beast::error::timeout) return AnswerFailure::timedOut;
  if (!closedByPeer(error)) return error;
  if (!answering) return AnswerFailure::requestNotTaken;
  return anyByte ? AnswerFailure::closedInHeader : AnswerFailure::closedBeforeAnswer;
}

bool isUpstreamTimeout(const boost::system::error_code& error) {
  return error == boost::beast::error::timeout || error == AnswerFailure::timedOut;
}

std::string upstreamFailureCause(const boost::system::error_code& error) {
  if (error == boost::beast::error::timeout) return "timed out";
  if (error.category() == boost::asio::error::get_ssl_category()) {
    // OpenSSL's reason alone, without the library name the category adds.
    if (const char* reason = ERR_reason_error_string(static_cast<unsigned long>(error.value()))) return reason;
  }
  return error.message();
}

std::string upstreamFailureText(std::string_view host, uint16_t port, const boost::system::error_code& error) {
  const std::string where = hostAndPort(std::string(host), port);
  // These come only from a provider that was reached and then failed to answer.
  if (error.category() == answerFailureCategory()) return where + " " + error.message();
  if (isHttpParseError(error)) return where + " sent an answer that is not valid HTTP: " + error.message();
  return "could not reach " + where + ": " + upstreamFailureCause(error);
}

}  // namespace velmora
