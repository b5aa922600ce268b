#include "proxy/upstream_relay.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/system/system_error.hpp>
#include <cstdio>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "observe/provider_error.h"
#include "observe/sse_codec.h"
#include "observe/turn_meter.h"
#include "protect/json_body_restore.h"
#include "protect/reason_phrase.h"
#include "protect/refusal.h"
#include "protect/stream_restorer.h"
#include "proxy/answer_outcome.h"
#include "proxy/chunked_write.h"
#include "proxy/content_decoding.h"
#include "proxy/open_event_hold.h"
#include "proxy/request_routing.h"
#include "proxy/request_write.h"
#include "proxy/transfer_coding.h"
#include "proxy/upstream_failure.h"
#include "proxy/write_all.h"

namespace velmora {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using proxy_detail::ChunkedWrite;
using proxy_detail::ClientRequest;
using proxy_detail::answerHead;
using proxy_detail::hostField;
using proxy_detail::requestHead;

constexpr size_t kReadSize = 65536;

constexpr std::string_view kEventTooLarge =
    "velmora: an event of this answer was too large to restore, so the answer ends here";

using UpstreamParser = http::response_parser<http::buffer_body>;
using proxy_detail::UpstreamConnection;

// Reads what the upstream has sent, acknowledging the previous read's bytes
// at once before waiting for more. An upstream that leaves Nagle's algorithm
// on and sends a head and a body apart holds the body back until our
// acknowledgement; the kernel's delayed one costs up to 40 ms an answer. An
// answer that came whole in one read needs no early acknowledgement, and
// saves the system call (and the segment) it costs.
template <typename Upstream>
asio::awaitable<std::tuple<beast::error_code, size_t>> readMore(UpstreamConnection<Upstream>& upstream) {
  // Silence is bounded, not length: an answer still arriving is never cut.
  if (upstream.readWait.count() > 0) beast::get_lowest_layer(upstream.stream).expires_after(upstream.readWait);
  if (upstream.unacknowledged) {
    const int on = 1;
    ::setsockopt(beast::get_lowest_layer(upstream.stream).socket().native_handle(), IPPROTO_TCP, TCP_QUICKACK,
                 &on, sizeof on);
  }
  auto [ec, n] =
      co_await upstream.stream.async_read_some(upstream.buffer.prepare(kReadSize), asio::as_tuple(asio::use_awaitable));
  upstream.buffer.commit(n);
  upstream.unacknowledged = n > 0;
  co_return std::tuple<beast::error_code, size_t>{ec, n};
}

// Reads the next answer header into `parser`. Every read asks for as much as
// the socket holds, not the library's small first read.
template <typename Upstream>
asio::awaitable<void> readHeader(UpstreamConnection<Upstream>& upstream, UpstreamParser& parser, RelayEnd& end) {
  beast::flat_buffer& buffer = upstream.buffer;
  // The parser's own limit holds for each piece it is given, not for the
  // header as a whole: the pieces are counted here.
  size_t headerBytes = 0;
  for (;;) {
    if (buffer.size() > 0) {
      beast::error_code ec;
      const size_t used = parser.put(buffer.data(), ec);
      buffer.consume(used);
      headerBytes += used;
      // The parser takes the fields that came whole; the rest of a header
      // that arrives in several reads may end it past the limit.
      if (parser.is_header_done() && headerBytes <= kAnswerHeaderLimit) co_return;
      if (parser.is_header_done() || ec == http::error::header_limit ||
          headerBytes + buffer.size() >= kAnswerHeaderLimit) {
        throw boost::system::system_error(AnswerFailure::headerTooLarge);
      }
      if (ec && ec != http::error::need_more) throw boost::system::system_error(ec);
    }
    auto [ec, n] = co_await readMore(upstream);
    if (n > 0) end.answerStarted = true;
    if (ec && end.idleConnection && !end.answerStarted &&
        (ec == asio::error::eof || ec == asio::ssl::error::stream_truncated)) {
      end.requestUnsent = co_await proxy_detail::refusedUnread(upstream.stream);
    }
    if (ec) throw boost::system::system_error(answerFailureOf(ec, true, end.answerStarted));
  }
}

// What one read of the answer's body brought: the bytes the parser put into
// the step buffer (possibly none), and whether the body can go on.
struct StepResult {
  size_t bytes = 0;
  bool failed = false;
  beast::error_code error;  // why it cannot, when it cannot
};

// Hands back what the upstream has sent so far as soon as one read of it is
// parsed: a read that waited for more (as the library's own read does while
// a chunk's closing line is missing) would hold a stream's events back until
// the buffer filled up. With `mayRead` false only the bytes already at hand
// are parsed.
template <typename Upstream>
asio::awaitable<StepResult> readBodyStep(UpstreamConnection<Upstream>& upstream, UpstreamParser& parser,
                                         bool mayRead = true) {
  beast::flat_buffer& buffer = upstream.buffer;
  auto& body = parser.get().body();
  body.data = upstream.step.data();
  body.size = upstream.step.size();
  StepResult result;
  for (;;) {
    while (buffer.size() > 0 && !parser.is_done() && body.size > 0) {
      beast::error_code ec;
      const size_t used = parser.put(buffer.data(), ec);
      buffer.consume(used);
      if (ec == http::error::need_more || ec == http::error::need_buffer) break;
      if (ec) {
        result.failed = true;
        result.error = ec;
        break;
      }
      if (used == 0) break;
    }
    result.bytes = upstream.step.size() - body.size;
    if (result.failed || result.bytes > 0 || parser.is_done() || !mayRead) break;

    auto [ec, n] = co_await readMore(upstream);
    // Many TLS servers close without saying goodbye; for a body that runs to
    // the end of the connection that is its end all the same.
    const bool closed = ec == asio::error::eof || (ec == asio::ssl::error::stream_truncated && parser.need_eof());
    if (closed && parser.got_some()) {
      // A body that runs to the end of the connection ends here; any other
      // is cut short.
      parser.put_eof(result.error);
      result.failed = static_cast<bool>(result.error);
      break;
    }
    if (ec) {
      result.failed = true;
      result.error = ec;
      break;
    }
  }
  body.data = nullptr;
  co_return result;
}

// Why an answer ended before the end its framing announced, after
// `received` bytes of its body: "answer cut short after 10 of 1000 bytes:
// the connection closed".
std::string cutShort(const UpstreamParser& parser, const beast::error_code& error, uint64_t received) {
  std::string why = "answer cut short after " + std::to_string(received);
  if (const auto announced = parser.content_length()) why += " of " + std::to_string(*announced);
  why += " bytes: ";
  // A TLS server that leaves without its goodbye has closed all the same.
  if (error == http::error::partial_message || error == asio::ssl::error::stream_truncated) {
    why += "the connection closed";
  } else if (error.category() == beast::error_code(http::error::bad_chunk).category()) {
    why += error.message();
  } else {
    why += upstreamFailureCause(error);
  }
  return why;
}

// Keeps the start of an error answer's body for the message it carries.
void keepErrorBody(unsigned code, std::string_view bytes, RelayEnd& end) {
  if (code < 400 || end.errorBody.size() >= kMaxErrorBodyBytes) return;
  end.errorBody.append(bytes.substr(0, kMaxErrorBodyBytes - end.errorBody.size()));
}

// Why an answer's coding could not be undone: "answer in a content coding
// velmora does not decode: br", "answer could not be decoded: broken gzip
// data (invalid block type)".
std::string undecodedWhy(const http::response_header<>& answer, ContentCoding coding, const ContentDecoder& decoder) {
  if (coding == ContentCoding::unreadable) {
    return "answer in a content coding velmora does not decode: " +
           std::string(answer[http::field::content_encoding]);
  }
  return "answer could not be decoded: " + decoder.error();
}

// The rest of an answer that is not an event stream: read whole, metered,
// restored and sent as one response with its own length. One larger than
// the answer limit is read no further than that and left to the caller to
// refuse, so it never sits in memory whole; one cut short is left to the
// caller to refuse too, since sending what came would pass it off as whole.
template <typename Upstream, typename Client>
asio::awaitable<bool> relayBufferedResponse(UpstreamConnection<Upstream>& upstream, Client& client,
                                            UpstreamParser& parser, TransferDecoding& transfer, TurnMeter& meter,
                                            StreamRestorer* restorer, bool clientKeepAlive, bool& readToEnd,
                                            RelayEnd& end) {
  std::string received;
  readToEnd = true;
  if (const auto announced = parser.content_length(); announced && *announced > end.answerLimit) {
    readToEnd = false;
    end.answerTooLarge = true;
    co_return false;
  }
  while (!parser.is_done()) {
    const StepResult read = co_await readBodyStep(upstream, parser);
    if (read.bytes > end.answerLimit - received.size()) {
      readToEnd = false;
      end.answerTooLarge = true;
      co_return false;
    }
    received.append(upstream.step.data(), read.bytes);
    if (read.failed || (end.stopRequested && !parser.is_done())) {
      readToEnd = false;
      end.answerCut = end.stopRequested ? std::string(kStoppedByDaemon) : cutShort(parser, read.error, received.size());
      end.cutTimedOut = isUpstreamTimeout(read.error);
      co_return false;
    }
  }
  if (transfer.active()) {
    std::string_view plain = received;
    if (!transfer.step(plain, true)) {
      end.answerUndecodable = "answer could not be decoded: " + transfer.error();
      co_return false;
    }
    received.assign(plain);
  }
  const bool restoring = restorer != nullptr && restorer->automaton != nullptr;
  // A body that came coded anyway is metered and restored decoded. Restored,
  // it goes out decoded; otherwise as it came.
  std::string decoded;
  std::string_view content = received;
  bool wasDecoded = false;
  const ContentCoding coding = contentCodingOf(parser.get()[http::field::content_encoding]);
  if (coding != ContentCoding::identity && !received.empty()) {
    ContentDecoder decoder(coding, end.answerLimit);
    if (decoder.decode(received, decoded) && decoder.finish()) {
      content = decoded;
      wasDecoded = true;
    } else {
      const std::string why = undecodedWhy(parser.get(), coding, decoder);
      // Pseudonyms in it would reach the client: it is refused.
      if (restoring) {
        end.answerUndecodable = why;
        co_return false;
      }
      end.contentUndecoded = why;
      end.contentBroken = coding != ContentCoding::unreadable;
    }
  }
  const bool sendDecoded = restoring && wasDecoded;
  keepErrorBody(parser.get().result_int(), content, end);
  std::string restored;
  // The meter sees the body as the provider sent it, decoded. A small body
  // that goes out unchanged is metered once the client has it: it need not
  // wait for the bookkeeping, and its write returns at once.
  const bool meterAfterWrite = !restoring && received.size() <= proxy_detail::kMeterAfterWriteLimit;
  if (!meterAfterWrite) meter.onResponseBody(content);
  if (restoring) {
    // An error answer may quote the request anywhere in it, and so may
    // the answer to a call whose shape says nothing of where.
    const RestoreAutomaton& automaton = *restorer->automaton;
    uint64_t* count = &restorer->restoredCount;
    restored = parser.get().result_int() >= 400         ? restoreErrorBody(automaton, content, count)
               : restorer->protocol == Protocol::Unknown ? restoreEveryJsonString(automaton, content, count)
                                                         : restoreJsonBody(automaton, content, count);
  }
  const std::string_view toSend = restoring ? std::string_view(restored) : std::string_view(received);
  const auto& answer = parser.get();
  const std::string head =
      answerHead(answer, answer.version(), sendDecoded, end.sandboxed, "Content-Length",
                 std::to_string(toSend.size()));
  const std::array<asio::const_buffer, 2> message{asio::buffer(head), asio::buffer(toSend.data(), toSend.size())};
  auto [ec, written] = co_await proxy_detail::writeAll(client, message);
  if (meterAfterWrite) meter.onResponseBody(content);
  // Without a Connection field, the answer's version alone decides.
  co_return !ec && answer.version() >= 11 && clientKeepAlive;
}

}  // namespace


template <typename Upstream, typename Client>
asio::awaitable<bool> relay(UpstreamConnection<Upstream>& upstream, Client& client, const ClientRequest& request,
                            std::string_view body, const UpstreamTarget& target, TurnMeter& meter,
                            StreamRestorer* restorer, int32_t* status, RelayEnd* end, bool* requestMetered) {
  const std::string head = requestHead(request, body, hostField(target));
  const std::array<asio::const_buffer, 2> message{asio::buffer(head), asio::buffer(body.data(), body.size())};
  const proxy_detail::RequestWrite sent =
      co_await proxy_detail::writeRequest(upstream.stream, message, end->idleConnection);
  const boost::system::error_code writeFailure = answerFailureOf(sent.error, false, false);
  // A provider may answer from the header alone (413, 401) and close with
  // the body unread: its answer may be waiting behind the failed write.
  const bool answeredEarly = sent.error && sent.anyByteLeft && writeFailure == AnswerFailure::requestNotTaken;
  if (sent.error && !answeredEarly) {
    end->requestUnsent = !sent.anyByteLeft;
    throw boost::system::system_error(writeFailure);
  }
  upstream.unacknowledged = false;
  if (!*requestMetered) {
    *requestMetered = true;
    meter.onRequest(request.target(), request.body());
  }

  // The answer's header. Interim answers (100 Continue to a client's
  // Expect, say) are not the answer.
  std::optional<UpstreamParser> parser;
  try {
    do {
      parser.emplace();
      parser->body_limit(boost::none);
      parser->header_limit(kAnswerHeaderLimit);
      if (request.method() == http::verb::head) parser->skip(true);
      co_await readHeader(upstream, *parser, *end);
      // What follows a switch is not HTTP; no request here asks for one.
      if (parser->get().result_int() == 101) throw boost::system::system_error(AnswerFailure::switchedProtocols);
    } while (parser->get().result_int() >= 100 && parser->get().result_int() < 200);
  } catch (const boost::system::system_error&) {
    if (answeredEarly && !end->answerStarted) throw boost::system::system_error(writeFailure);
    throw;
  }
  // Body bytes that came with the header go out in the first step.
  parser->eager(true);

  const auto& answer = parser->get();
  const unsigned code = answer.result_int();
  if (code == 408 && end->idleConnection) {
    end->idleTimedOut = true;
    co_return false;
  }
  *status = static_cast<int32_t>(code);
  if (code >= 400) end->errorStatusText = std::string(reasonPhrase(code, answer.reason()));
  // The client's answer goes without the upstream's Transfer-Encoding: a
  // coding under its chunks is undone here, or the answer refused.
  TransferDecoding transfer(answer, end->answerLimit);
  if (!transfer.unreadable().empty()) {
    end->answerUndecodable = "answer in a transfer coding velmora does not decode: " + transfer.unreadable();
    co_return false;
  }

  // Only an answer read to its end with nothing after it leaves the
  // connection fit for the next request; an HTTP/1.0 request is answered
  // as if it asked to close.
  auto reusable = [&](bool readToEnd) {
    return readToEnd && !answeredEarly && parser->is_done() && !parser->need_eof() && upstream.buffer.size() == 0 &&
           answer.keep_alive() && request.version() == 11;
  };

  const auto contentType = answer.find(http::field::content_type);
  const bool eventStream =
      contentType != answer.end() && contentType->value().find("text/event-stream") != std::string_view::npos;
  end->eventStream = eventStream && request.method() != http::verb::head;
  if (!eventStream) {
    bool readToEnd = false;
    const bool keepAlive = co_await relayBufferedResponse(upstream, client, *parser, transfer, meter, restorer,
                                                          request.keep_alive(), readToEnd, *end);
    end->reusable = reusable(readToEnd);
    co_return keepAlive;
  }

  // A stream that came coded anyway goes out decoded, so that an error
  // event can always follow what came. One in a coding not undone here
  // goes out as it came, unread; restored, it is refused, since it would
  // reach the client unrestored.
  const ContentCoding coding = contentCodingOf(answer[http::field::content_encoding]);
  std::unique_ptr<ContentDecoder> decoder;
  const bool passCoded = coding == ContentCoding::unreadable;
  if (passCoded && restorer != nullptr) {
    end->answerUndecodable = undecodedWhy(answer, coding, ContentDecoder(coding, 0));
    co_return false;
  }
  if (passCoded) end->contentUndecoded = undecodedWhy(answer, coding, ContentDecoder(coding, 0));
  if (coding != ContentCoding::identity && !passCoded) decoder = std::make_unique<ContentDecoder>(coding, UINT64_MAX);

  // The client is answered in HTTP/1.1 whatever the upstream spoke, so that
  // chunks are its framing; an HTTP/1.0 client knows none, and its answer
  // ends with the connection.
  const bool chunked = request.version() >= 11;
  const bool sendsDecoded = decoder != nullptr;
  const std::string header =
      chunked ? answerHead(answer, 11, sendsDecoded, end->sandboxed, "Transfer-Encoding", "chunked")
              : answerHead(answer, 11, sendsDecoded, end->sandboxed, "Connection", "close");
  ChunkedWrite chunks(chunked);
  chunks.raw(header);
  SseParser events(restorer != nullptr ? restorer->maxEventBytes : kMaxSseBlockBytes);
  // Without a restorer the bytes go out a whole event at a time all the
  // same, so that a cut never leaves the client half an event to read
  // together with the error event that follows.
  OpenEventHold hold(static_cast<size_t>(std::max<int64_t>(meter.maxEventBytes(), 0)));
  std::string output;
  std::string decoded;
  bool readToEnd = true;
  uint64_t bodyBytes = 0;
  std::optional<beast::error_code> cutBy;
  bool decodeFailed = false;
  bool transferFailed = false;
  // The header leaves alone, at once, unless body bytes that came with it
  // make a first chunk: then both go in one write.
  bool headerPending = true;
  while (!parser->is_done()) {
    StepResult read = co_await readBodyStep(upstream, *parser, !headerPending);
    // The daemon's stop ends a provider that keeps sending too.
    if (end->stopRequested && !read.failed && !parser->is_done()) {
      read.failed = true;
      read.error = asio::error::operation_aborted;
    }
    std::string_view toSend;
    std::string_view bytes(upstream.step.data(), read.bytes);
    bodyBytes += read.bytes;
    transferFailed = !transfer.step(bytes, !read.failed && parser->is_done());
    decodeFailed = transferFailed;
    if (!bytes.empty()) {
      if (decoder) {
        decoded.clear();
        decodeFailed = !decoder->decode(bytes, decoded);
        bytes = decoded;
      }
      meter.onResponseBytes(bytes);
      keepErrorBody(code, bytes, *end);
      if (restorer == nullptr) {
        toSend = passCoded ? bytes : hold.pass(bytes);
      } else {
        output.clear();
        const int64_t droppedBefore = events.dropped();
        for (const SseBlock& block : events.feed(bytes)) output += restorer->restoreEvent(block);
        if (events.dropped() != droppedBefore) {
          // The rest would reach the client with a hole it cannot see: the
          // answer ends here, and says why.
          output += restorer->flushCut();
          output += streamErrorEvent(restorer->protocol, kEventTooLarge);
          end->eventTooLarge = true;
          readToEnd = false;
        }
        toSend = output;
      }
    }
    chunks.chunk(toSend);
    if (end->eventTooLarge) break;
    if (read.failed) {
      readToEnd = false;
      cutBy = read.error;
    }
    // Decoded data that ends before its coding does is cut short too.
    if (!read.failed && !decodeFailed && parser->is_done() && decoder) decodeFailed = !decoder->finish();
    if (decodeFailed) readToEnd = false;
    // The last step's bytes wait for the stream's end to join them.
    if (read.failed || decodeFailed || parser->is_done()) break;
    if (chunks.empty()) continue;
    const beast::error_code ec = co_await chunks.send(client);
    if (ec) end->clientFailed = true;
    if (ec && headerPending) throw boost::system::system_error(ec);
    if (ec) co_return false;
    headerPending = false;
  }

  std::string tail;
  if (cutBy || decodeFailed) {
    // What came stays; the end tells the client the answer is not whole.
    // The event the cut fell in is not sent: its client would discard it at
    // the end anyway, and would read it as one with the error event.
    if (end->stopRequested) {
      end->streamCut = kStoppedByDaemon;
    } else {
      end->streamCut = cutBy ? cutShort(*parser, *cutBy, bodyBytes)
                             : "answer cut short after " + std::to_string(bodyBytes) +
                                   " bytes: " + (transferFailed ? transfer.error() : decoder->error());
    }
    end->cutTimedOut = cutBy && isUpstreamTimeout(*cutBy) && !end->stopRequested;
    if (passCoded) {
      // Nothing can follow coded bytes this relay cannot read: the client
      // learns of the cut from a body that never ends.
      co_await chunks.send(client);
      co_return false;
    }
    if (restorer != nullptr) {
      tail = restorer->flushCut();
    } else if (hold.openEventPassed()) {
      // Part of an event too large to hold has gone out: it ends here.
      tail = "\n\n";
    }
    tail += streamErrorEvent(meter.requestInfo().protocol, "velmora: " + end->streamCut);
  } else if (restorer != nullptr && !end->eventTooLarge) {
    if (std::optional<SseBlock> last = events.finish()) tail = restorer->restoreEvent(*last);
    tail += restorer->flush();
  } else if (restorer == nullptr) {
    tail = hold.held();
  }
  chunks.chunk(tail);
  chunks.last();
  const beast::error_code ec = co_await chunks.send(client);
  end->reusable = reusable(readToEnd);
  // The client's framing is ours, whatever the upstream's connection does.
  co_return !ec && chunked && request.keep_alive();
}

using proxy_detail::PlainStream;
using proxy_detail::TlsStream;

#define VELMORA_RELAY_INSTANCE(UpstreamType, ClientType)                                                   \
  template asio::awaitable<bool> relay<UpstreamType, ClientType>(                                         \
      UpstreamConnection<UpstreamType>&, ClientType&, const ClientRequest&, std::string_view,                 \
      const UpstreamTarget&, TurnMeter&, StreamRestorer*, int32_t*, RelayEnd*, bool*);
VELMORA_RELAY_INSTANCE(PlainStream, PlainStream)
VELMORA_RELAY_INSTANCE(TlsStream, PlainStream)
VELMORA_RELAY_INSTANCE(PlainStream, TlsStream)
VELMORA_RELAY_INSTANCE(TlsStream, TlsStream)
#undef VELMORA_RELAY_INSTANCE

}  // namespace velmora
