#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "proxy/listener_config.h"
#include "proxy/message_heads.h"
#include "proxy/stream_types.h"
#include "proxy/upstream_pool.h"

namespace velmora {

class StreamRestorer;
class TurnMeter;

namespace proxy_detail {
// Bodies up to this size are metered after they were written: the write
// returns at once, so the meter's times barely move.
constexpr size_t kMeterAfterWriteLimit = 65536;
}  // namespace proxy_detail

// What the upstream connection went through in one relay.
struct RelayEnd {
  // At least one byte of the answer arrived; before that, a failure leaves
  // nothing behind that a second attempt could duplicate on the client side.
  bool answerStarted = false;
  // The answer was read to its end, nothing followed it and both sides
  // allow another request: the connection may carry the next exchange.
  bool reusable = false;
  // The request's write failed before any byte of it left: sending it again
  // cannot make the upstream act on it twice.
  bool requestUnsent = false;
  // Set by the caller for a kept connection: a 408 then means the upstream
  // gave the idle connection up, and the request may go again elsewhere.
  bool idleConnection = false;
  // The upstream answered 408 on a kept connection; nothing was relayed.
  bool idleTimedOut = false;
  // Writing to the client failed: there is nobody left to answer.
  bool clientFailed = false;
  // An event of a restored stream grew past what the restore keeps: the
  // answer ended there with an error event in the provider's shape.
  bool eventTooLarge = false;
  // Set by the caller: the largest whole answer body that is read. A larger
  // one is not read on and nothing of it reaches the client.
  uint64_t answerLimit = UINT64_MAX;
  // Set by the caller for an answer at the listener's own origin: it goes
  // out with a sandboxing policy and nosniff in place of the upstream's.
  bool sandboxed = false;
  // A whole answer was larger than answerLimit: the client has been sent
  // nothing, and the upstream connection is not fit for another request.
  bool answerTooLarge = false;
  // Why a whole answer ended before the end its framing announced (the
  // connection closed or failed, a chunk was malformed): the client has been
  // sent nothing of it. Empty when none was cut.
  std::string answerCut;
  // Why a stream ended before its end: the client's stream ended with an
  // error event saying so. Empty when none was cut.
  std::string streamCut;
  // The cut came from the upstream deadline running out.
  bool cutTimedOut = false;
  // Why an answer to be restored came in a content coding that could not be
  // undone: the client has been sent nothing of it. Empty when none did.
  std::string answerUndecodable;
  // Why an answer that needs no restoring could not be decoded: it went out
  // as it came, without being metered. Empty when none did.
  std::string contentUndecoded;
  // For a whole answer: its coded data was broken, not merely in a coding
  // not undone here.
  bool contentBroken = false;
  // The answer was an event stream whose body was due (not a HEAD's).
  bool eventStream = false;
  // Set by the caller when the daemon stops: the answer ends at the next
  // read, and a cut says the stop ended it.
  bool stopRequested = false;
  // The start of an error answer's body as the provider sent it (before any
  // restoring), for the message it carries; empty for any other answer.
  std::string errorBody;
  // The status's phrase, for an error answer whose body says nothing.
  std::string errorStatusText;
};

// Carries one exchange over an upstream connection that is already open: sends
// the request with `body`, reads the answer's header (skipping interim 1xx
// answers) and stores its status in *status, then relays the answer: an event
// stream chunk by chunk as each upstream read completes, restored event by
// event when a restorer is given; any other answer whole, restored as a JSON
// body, unless it is larger than end->answerLimit. The meter sees exactly the
// bytes the provider sent, with a gzip or deflate coding undone. An answer
// that came before the upstream took the whole request (a 413 from the
// header alone) is relayed all the same. Failures up to the answer's header
// (and a failed header write of a stream) throw boost::system::system_error;
// an answer cut
// later is never passed off as whole: a stream ends, well-formed, with an error
// event, and a whole answer is left to the caller to refuse. Returns whether
// the client connection may carry another request; *end tells whether the
// upstream connection may. When *requestMetered is false the meter is given the
// request as soon as it has been sent, so that inspecting it overlaps with the
// upstream's work, and the flag is set. Each read from the upstream waits at
// most upstream.readWait when that is set: silence is bounded, not length.
template <typename Upstream, typename Client>
boost::asio::awaitable<bool> relay(proxy_detail::UpstreamConnection<Upstream>& upstream, Client& client,
                                   const proxy_detail::ClientRequest& request, std::string_view body,
                                   const UpstreamTarget& target, TurnMeter& meter, StreamRestorer* restorer,
                                   int32_t* status, RelayEnd* end, bool* requestMetered);

}  // namespace velmora
