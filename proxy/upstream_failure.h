#pragma once

#include <boost/system/error_code.hpp>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>

namespace velmora {

// How a provider that was reached failed to give an answer.
enum class AnswerFailure {
  requestNotTaken = 1,  // it closed the connection while the request was sent
  closedBeforeAnswer,   // it closed the connection without a byte of answer
  closedInHeader,       // it closed the connection inside its answer's header
  timedOut,             // it sent no answer before the deadline
  switchedProtocols,    // it answered 101 to a request that asked for no switch
  headerTooLarge,       // its answer's header section passed kAnswerHeaderLimit
};

// The largest answer header section read: what HTTP clients take, well past
// the 8 KiB that gateways with many cookies and tracing fields outgrow.
constexpr uint32_t kAnswerHeaderLimit = 65536;

const boost::system::error_category& answerFailureCategory();
boost::system::error_code make_error_code(AnswerFailure failure);

// A failure while the request was written (`answering` false) or while the
// answer's header was awaited, said as what the provider did where that is
// clear: closing, or keeping silent. `anyByte`: some of the answer came.
boost::system::error_code answerFailureOf(const boost::system::error_code& error, bool answering, bool anyByte);

// Why a provider could not be reached, in words a user can act on:
// "certificate verify failed", "Connection refused", "timed out".
std::string upstreamFailureCause(const boost::system::error_code& error);

// The upstream deadline ran out (the answer is then a 504, not a 502).
bool isUpstreamTimeout(const boost::system::error_code& error);

// After "velmora: " the text the client reads, after "velmorad: " the line
// on standard error: "could not reach <host>:<port>: <cause>" when no
// connection was made, else what the provider at <host>:<port> did.
std::string upstreamFailureText(std::string_view host, uint16_t port, const boost::system::error_code& error);

}  // namespace velmora

template <>
struct boost::system::is_error_code_enum<velmora::AnswerFailure> : std::true_type {};
