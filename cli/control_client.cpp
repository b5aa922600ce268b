/*
 * Makes one blocking HTTP GET to the daemon's loopback control port, chaining Beast's asynchronous
 * connect, write and read on a private io_context. Every step writes its error into one shared
 * error code, which decides the reply after the context stops: a timeout sets timedOut, any other
 * failure leaves status 0, and only a 200 answer fills the body. controlFetchOrThrow turns a
 * timeout into an exception. controlGet keeps only the body.
 */
#include "cli/control_client.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <exception>
#include <stdexcept>

namespace velmora {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

ControlReply controlFetch(int port, const std::string& path, const std::string& token,
                          const std::function<bool()>& beforeSend) {
  ControlReply reply;
  try {
    // A private context run on this thread: the calls are blocking for the
    // caller, and the stream's deadline bounds each step.
    asio::io_context context;
    beast::tcp_stream stream(context);
    const asio::ip::tcp::endpoint endpoint(asio::ip::address_v4::loopback(), static_cast<unsigned short>(port));

    http::request<http::empty_body> request(http::verb::get, path, 11);
    request.set(http::field::host, "127.0.0.1:" + std::to_string(port));
    if (!token.empty()) request.set(http::field::authorization, "Bearer " + token);

    beast::flat_buffer buffer;
    http::response<http::string_body> response;
    beast::error_code failure;

    // One deadline, set before connecting, covers connect, write and read together. When it
    // expires, whichever handler is pending sees beast::error::timeout.
    stream.expires_after(kControlTimeout);
    // Each handler starts the next step. The lambdas capture locals by reference, which stays
    // valid because context.run() returns only after the last handler has finished.
    stream.async_connect(endpoint, [&](beast::error_code error) {
      if (error) {
        failure = error;
        return;
      }
      if (beforeSend && !beforeSend()) {
        // The request is never written, so the reply keeps status 0, as the header promises.
        failure = asio::error::operation_aborted;
        return;
      }
      http::async_write(stream, request, [&](beast::error_code writeError, size_t) {
        if (writeError) {
          failure = writeError;
          return;
        }
        http::async_read(stream, buffer, response,
                         [&](beast::error_code readError, size_t) { failure = readError; });
      });
    });
    context.run();

    if (failure == beast::error::timeout) {
      reply.timedOut = true;
      return reply;
    }
    if (failure) return reply;
    // The status is recorded for any answer, including a non-200 one, but the body is kept only
    // for 200.
    reply.status = static_cast<int>(response.result_int());
    if (response.result() != http::status::ok) return reply;
    reply.body = std::move(response.body());
  } catch (const std::exception&) {
    reply.body.clear();
  }
  return reply;
}

ControlReply controlFetchOrThrow(int port, const std::string& path, const std::string& token,
                                 const std::function<bool()>& beforeSend) {
  ControlReply reply = controlFetch(port, path, token, beforeSend);
  // This is set by a deadline that expires during the connect as well as during the exchange.
  if (reply.timedOut) {
    throw std::runtime_error("the daemon on control port " + std::to_string(port) +
                             " took the connection but did not answer " + path + " within " +
                             std::to_string(kControlTimeout.count()) + " s");
  }
  return reply;
}

std::string controlGet(int port, const std::string& path, const std::string& token) {
  return controlFetch(port, path, token).body;
}

}  // namespace velmora
