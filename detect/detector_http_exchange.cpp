#include "detect/detector_http_exchange.h"

#include <openssl/ssl.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <chrono>
#include <exception>
#include <memory>
#include <system_error>
#include <thread>

#include "detect/cancel_state.h"
#include "detect/client_tls_context.h"
#include "detect/listener_owner.h"

namespace velmora {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

constexpr uint32_t kHeaderLimit = 8192;
constexpr uint64_t kBodyLimit = 8388608;
// A peer that ignores our close notification is not waited for.
constexpr auto kCloseNotifyWait = std::chrono::milliseconds(200);

// What the exchange's coroutine leaves for the calling thread. Only touched
// on the calling thread, while it runs the call's I/O context.
struct Progress {
  bool finished = false;
  bool resolving = false;
  DetectorHttpResult result;
};

http::request<http::string_body> buildRequest(const DetectorHttpCall& call) {
  http::request<http::string_body> request(call.post ? http::verb::post : http::verb::get, call.target, 11);
  request.set(http::field::host, call.host);
  for (const auto& [name, value] : call.fields) request.insert(name, value);
  if (call.post) {
    request.set(http::field::content_length, std::to_string(call.body.size()));
    request.body() = call.body;
  }
  return request;
}

template <typename Stream>
asio::awaitable<void> writeAndRead(Stream& stream, const http::request<http::string_body>& request,
                                   DetectorHttpResult& result) {
  co_await http::async_write(stream, request, asio::use_awaitable);
  beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  parser.header_limit(kHeaderLimit);
  parser.body_limit(kBodyLimit);
  co_await http::async_read(stream, buffer, parser, asio::use_awaitable);
  result.status = static_cast<int>(parser.get().result_int());
  result.body = std::move(parser.get().body());
  result.ok = true;
}

asio::awaitable<void> runExchange(DetectorHttpCall call, std::shared_ptr<Progress> progress) {
  const auto executor = co_await asio::this_coro::executor;
  tcp::resolver resolver(executor);
  progress->resolving = true;
  const auto endpoints = co_await resolver.async_resolve(call.host, std::to_string(call.port), asio::use_awaitable);
  progress->resolving = false;
  const auto request = buildRequest(call);
  boost::system::error_code ignored;

  if (!call.tls) {
    tcp::socket socket(executor);
    co_await asio::async_connect(socket, endpoints, asio::use_awaitable);
    // Checked once connected: the listener that took the connection is the
    // one that would read the texts and the token.
    if (std::string refused = untrustedLoopbackListener(socket.remote_endpoint()); !refused.empty()) {
      progress->result.failure = std::move(refused);
      socket.close(ignored);
      co_return;
    }
    co_await writeAndRead(socket, request, progress->result);
    socket.close(ignored);
    co_return;
  }

  asio::ssl::context context = makeClientTlsContext();
  asio::ssl::stream<tcp::socket> stream(executor, context);
  if (!SSL_set_tlsext_host_name(stream.native_handle(), call.host.c_str())) {
    progress->result.sniRefused = true;
    co_return;
  }
  stream.set_verify_callback(asio::ssl::host_name_verification(call.host));
  co_await asio::async_connect(stream.lowest_layer(), endpoints, asio::use_awaitable);
  co_await stream.async_handshake(asio::ssl::stream_base::client, asio::use_awaitable);
  co_await writeAndRead(stream, request, progress->result);
  asio::steady_timer giveUp(executor, kCloseNotifyWait);
  giveUp.async_wait([&stream](const boost::system::error_code& ec) {
    boost::system::error_code ignore;
    if (!ec) stream.lowest_layer().close(ignore);
  });
  co_await stream.async_shutdown(asio::as_tuple(asio::use_awaitable));
  giveUp.cancel();
  stream.lowest_layer().close(ignored);
}

}  // namespace

DetectorHttpResult exchangeWithDetectorService(const DetectorHttpCall& call) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(std::max<int64_t>(call.timeoutMs, 0));
  auto io = std::make_shared<asio::io_context>(1);
  auto progress = std::make_shared<Progress>();
  asio::co_spawn(*io, runExchange(call, progress), [progress](std::exception_ptr failure) {
    progress->finished = true;
    if (!failure) return;
    try {
      std::rethrow_exception(failure);
    } catch (const boost::system::system_error& e) {
      progress->result.failure = e.code().message();
    } catch (const std::exception& e) {
      progress->result.failure = e.what();
    }
    progress->result.ok = false;
  });
  {
    // A request given up (its deadline, the daemon stopping) does not wait
    // for the service either.
    const CancelRegistration stop(currentCancelState(), [io] { io->stop(); });
    io->run_until(deadline);
  }
  // A response read whole stands even when the close notification outlived the deadline.
  if (progress->finished || progress->result.ok) return std::move(progress->result);

  DetectorHttpResult timedOut;
  const CancelState* cancel = currentCancelState();
  timedOut.failure = cancel != nullptr && cancel->cancelled() ? std::string(OperationCancelled().what())
                                                               : beast::error_code(beast::error::timeout).message();
  if (progress->resolving) {
    // The lookup runs in a thread of the resolver that the context joins when
    // it is destroyed, so a stuck lookup is left to a thread of its own to
    // wait out, and the caller goes on now.
    try {
      std::thread([io = std::move(io)]() mutable { io.reset(); }).detach();
    } catch (const std::system_error&) {
      // No thread to hand it to: leaking the context beats blocking the caller.
      static_cast<void>(new std::shared_ptr<asio::io_context>(std::move(io)));
    }
  }
  return timedOut;
}

}  // namespace velmora
