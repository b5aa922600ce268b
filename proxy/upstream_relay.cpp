#include "proxy/upstream_relay.h"

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/chunk_encode.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/span_body.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/write.hpp>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "observe/sse_codec.h"
#include "observe/turn_meter.h"
#include "protect/json_body_restore.h"
#include "protect/stream_restorer.h"

namespace velmora {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using proxy_detail::ClientRequest;

constexpr size_t kBodyStep = 16384;
constexpr size_t kReadSize = 65536;
using BodyStep = std::array<char, kBodyStep>;
using UpstreamParser = http::response_parser<http::buffer_body>;
using ClientHead = http::response<http::empty_body>;

bool equalsAsciiNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i];
    char y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// What one read of the answer's body brought: the bytes the parser put into
// the step buffer (possibly none), and whether the body can go on.
struct StepResult {
  size_t bytes = 0;
  bool failed = false;
};

// Hands back what the upstream has sent so far as soon as one read of it is
// parsed: a read that waited for more (as the library's own read does while
// a chunk's closing line is missing) would hold a stream's events back until
// the buffer filled up.
template <typename Upstream>
asio::awaitable<StepResult> readBodyStep(Upstream& upstream, beast::flat_buffer& buffer, UpstreamParser& parser,
                                         BodyStep& step) {
  auto& body = parser.get().body();
  body.data = step.data();
  body.size = step.size();
  StepResult result;
  for (;;) {
    while (buffer.size() > 0 && !parser.is_done() && body.size > 0) {
      beast::error_code ec;
      const size_t used = parser.put(buffer.data(), ec);
      buffer.consume(used);
      if (ec == http::error::need_more || ec == http::error::need_buffer) break;
      if (ec) {
        result.failed = true;
        break;
      }
      if (used == 0) break;
    }
    result.bytes = step.size() - body.size;
    if (result.failed || result.bytes > 0 || parser.is_done()) break;

    auto [ec, n] = co_await upstream.async_read_some(buffer.prepare(kReadSize), asio::as_tuple(asio::use_awaitable));
    buffer.commit(n);
    if (ec == asio::error::eof && parser.got_some()) {
      // A body that runs to the end of the connection ends here.
      beast::error_code eofError;
      parser.put_eof(eofError);
      result.failed = static_cast<bool>(eofError);
      break;
    }
    if (ec) {
      result.failed = true;
      break;
    }
  }
  body.data = nullptr;
  co_return result;
}

// The rest of an answer that is not an event stream: read whole, metered,
// restored and sent as one response with its own length.
template <typename Upstream, typename Client>
asio::awaitable<bool> relayBufferedResponse(Upstream& upstream, Client& client, beast::flat_buffer& buffer,
                                            UpstreamParser& parser, ClientHead&& head, TurnMeter& meter,
                                            StreamRestorer* restorer) {
  auto step = std::make_unique<BodyStep>();
  std::string received;
  while (!parser.is_done()) {
    const StepResult read = co_await readBodyStep(upstream, buffer, parser, *step);
    received.append(step->data(), read.bytes);
    if (read.failed) break;
  }
  meter.onResponseBody(received);

  http::response<http::string_body> response(std::move(head.base()));
  response.erase(http::field::content_length);
  response.erase(http::field::transfer_encoding);
  if (restorer != nullptr && restorer->automaton != nullptr) {
    response.body() = restoreJsonBody(*restorer->automaton, received, &restorer->restoredCount);
  } else {
    response.body() = std::move(received);
  }
  response.content_length(response.body().size());
  auto [ec, written] = co_await http::async_write(client, response, asio::as_tuple(asio::use_awaitable));
  co_return !ec && response.keep_alive();
}

template <typename Client>
asio::awaitable<bool> writeChunk(Client& client, std::string_view bytes) {
  auto [ec, written] = co_await asio::async_write(client, http::make_chunk(asio::buffer(bytes.data(), bytes.size())),
                                                  asio::as_tuple(asio::use_awaitable));
  co_return !ec;
}

}  // namespace

bool isHopByHop(std::string_view name) {
  static constexpr std::string_view kNames[] = {"host",    "connection", "proxy-connection", "keep-alive",
                                                "upgrade", "te",         "trailer",          "transfer-encoding"};
  for (std::string_view hop : kNames) {
    if (equalsAsciiNoCase(name, hop)) return true;
  }
  return false;
}

template <typename Upstream, typename Client>
asio::awaitable<bool> relay(Upstream& upstream, Client& client, const ClientRequest& request, std::string_view body,
                            const UpstreamTarget& target, TurnMeter& meter, StreamRestorer* restorer,
                            int32_t* status) {
  // The request, its body borrowed rather than copied.
  http::request<http::span_body<const char>> out;
  out.method_string(request.method_string());
  out.target(request.target());
  out.version(request.version());
  for (const auto& field : request) {
    const std::string_view name = field.name_string();
    if (isHopByHop(name) || equalsAsciiNoCase(name, "accept-encoding")) continue;
    out.insert(name, field.value());
  }
  out.set(http::field::host, target.host);
  out.body() = boost::span<const char>(body.data(), body.size());
  // Content-Length for a body and for POST, PUT and OPTIONS; a TRACE with a
  // body throws std::invalid_argument.
  out.prepare_payload();
  co_await http::async_write(upstream, out, asio::use_awaitable);

  // The answer's header. Interim answers (100 Continue to a client's
  // Expect, say) are not the answer.
  beast::flat_buffer buffer;
  std::optional<UpstreamParser> parser;
  do {
    parser.emplace();
    parser->body_limit(boost::none);
    if (request.method() == http::verb::head) parser->skip(true);
    co_await http::async_read_header(upstream, buffer, *parser, asio::use_awaitable);
  } while (parser->get().result_int() >= 100 && parser->get().result_int() < 200);
  // Body bytes that came with the header go out in the first step.
  parser->eager(true);

  const auto& answer = parser->get();
  const unsigned code = answer.result_int();
  *status = static_cast<int32_t>(code);

  ClientHead head;
  head.version(answer.version());
  head.result(code);
  if (http::int_to_status(code) == http::status::unknown) {
    head.reason(answer.reason().empty() ? std::string_view("Unknown") : std::string_view(answer.reason()));
  }
  for (const auto& field : answer) {
    if (!isHopByHop(field.name_string())) head.insert(field.name_string(), field.value());
  }

  const auto contentType = answer.find(http::field::content_type);
  const bool eventStream =
      contentType != answer.end() && contentType->value().find("text/event-stream") != std::string_view::npos;
  if (!eventStream) {
    co_return co_await relayBufferedResponse(upstream, client, buffer, *parser, std::move(head), meter, restorer);
  }

  head.erase(http::field::content_length);
  head.chunked(true);
  http::response_serializer<http::empty_body> serializer(head);
  co_await http::async_write_header(client, serializer, asio::use_awaitable);

  auto step = std::make_unique<BodyStep>();
  SseParser events;
  std::string output;
  while (!parser->is_done()) {
    const StepResult read = co_await readBodyStep(upstream, buffer, *parser, *step);
    if (read.bytes > 0) {
      const std::string_view bytes(step->data(), read.bytes);
      meter.onResponseBytes(bytes);
      std::string_view toSend = bytes;
      if (restorer != nullptr) {
        output.clear();
        for (const SseBlock& block : events.feed(bytes)) output += restorer->restoreEvent(block);
        toSend = output;
      }
      if (!toSend.empty() && !co_await writeChunk(client, toSend)) co_return false;
    }
    if (read.failed) break;
  }

  if (restorer != nullptr) {
    std::string tail;
    if (std::optional<SseBlock> last = events.finish()) tail = restorer->restoreEvent(*last);
    tail += restorer->flush();
    if (!tail.empty()) co_await writeChunk(client, tail);
  }
  auto [ec, written] =
      co_await asio::async_write(client, http::make_chunk_last(), asio::as_tuple(asio::use_awaitable));
  co_return !ec && answer.keep_alive() && request.keep_alive();
}

using proxy_detail::PlainStream;
using proxy_detail::TlsStream;

#define VELMORA_RELAY_INSTANCE(UpstreamType, ClientType)                                                   \
  template asio::awaitable<bool> relay<UpstreamType, ClientType>(                                         \
      UpstreamType&, ClientType&, const ClientRequest&, std::string_view, const UpstreamTarget&, TurnMeter&, \
      StreamRestorer*, int32_t*);
VELMORA_RELAY_INSTANCE(PlainStream, PlainStream)
VELMORA_RELAY_INSTANCE(TlsStream, PlainStream)
VELMORA_RELAY_INSTANCE(PlainStream, TlsStream)
VELMORA_RELAY_INSTANCE(TlsStream, TlsStream)
#undef VELMORA_RELAY_INSTANCE

}  // namespace velmora
