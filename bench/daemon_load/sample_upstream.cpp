/*
 * Serves canned provider answers on a loopback port. loadSampleAnswers reads the sample files once
 * and frames each as a full HTTP response, either whole with Content-Length or streamed in chunks.
 * SampleUpstream accepts connections on its own threads and optionally wraps each in TLS. It
 * answers each request on a connection in turn with the reply chosen by path and the body's stream
 * flag, counting requests and those whose body contains the marker.
 */
#include "bench/daemon_load/sample_upstream.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <stdexcept>

#include "bench/daemon_load/accept_each.h"

namespace velmora::bench {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using asio::ip::tcp;

// Each server-sent event, up to and including its blank-line ending, becomes one chunk; for
// example, "a\n\nbc\n\n" gives chunks of 3 and 4 bytes, and a tail without a blank line becomes a
// last chunk of its own.
std::string streamAnswer(const std::string& events) {
  std::string out = "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nTransfer-Encoding: chunked\r\n\r\n";
  size_t at = 0;
  while (at < events.size()) {
    const auto end = events.find("\n\n", at);
    const size_t next = end == std::string::npos ? events.size() : end + 2;
    char size[32];
    std::snprintf(size, sizeof size, "%zx\r\n", next - at);
    out += size;
    out.append(events, at, next - at);
    out += "\r\n";
    at = next;
  }
  return out + "0\r\n\r\n";
}

const std::string& answerFor(const SampleAnswers& answers, const http::request<http::string_body>& request) {
  const std::string_view target = request.target();
  // Parsed without exceptions: a body that is not JSON yields a discarded value, is_object is
  // false, and the whole answer is chosen.
  const auto body = nlohmann::json::parse(request.body(), nullptr, false);
  const bool stream = body.is_object() && body.value("stream", false);
  if (target.starts_with("/v1/messages")) return stream ? answers.anthropicStream : answers.anthropicWhole;
  if (target.starts_with("/v1/chat/completions")) return stream ? answers.chatStream : answers.chatWhole;
  if (target.starts_with("/v1/responses")) return stream ? answers.responsesStream : answers.responsesWhole;
  // Any other path gets the web stream.
  return answers.webStream;
}

// Copies of these shared pointers go to each connection coroutine, so the answers, marker and
// counters stay alive for as long as any connection is served.
struct Shared {
  std::shared_ptr<const SampleAnswers> answers;
  std::shared_ptr<const std::string> marker;
  std::shared_ptr<UpstreamCounters> counters;
};

template <typename Stream>
asio::awaitable<void> serveRequests(Stream& stream, const Shared& shared) {
  boost::beast::flat_buffer buffer;
  for (;;) {
    // A new parser for each request, since a parser holds one message; the buffer outlives it, so
    // bytes already read for a pipelined next request are kept.
    http::request_parser<http::string_body> parser;
    parser.body_limit(64 * 1024 * 1024);
    // Any read error, including the client closing the connection, ends this connection's
    // coroutine quietly.
    auto [readError, ignored] = co_await http::async_read(stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
    if (readError) co_return;
    ++shared.counters->requests;
    if (parser.get().body().find(*shared.marker) != std::string::npos) ++shared.counters->marked;
    const std::string& answer = answerFor(*shared.answers, parser.get());
    auto [writeError, written] =
        co_await asio::async_write(stream, asio::buffer(answer), asio::as_tuple(asio::use_awaitable));
    if (writeError) co_return;
  }
}

asio::awaitable<void> serve(tcp::socket socket, Shared shared, std::shared_ptr<asio::ssl::context> tls) {
  if (!tls) {
    co_await serveRequests(socket, shared);
    co_return;
  }
  asio::ssl::stream<tcp::socket> stream(std::move(socket), *tls);
  auto [handshakeError] =
      co_await stream.async_handshake(asio::ssl::stream_base::server, asio::as_tuple(asio::use_awaitable));
  if (!handshakeError) co_await serveRequests(stream, shared);
}

}  // namespace

std::string wholeAnswer(const std::string& body) {
  return "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\n\r\n" + body;
}

std::string readTextFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

SampleAnswers loadSampleAnswers(const std::string& dir) {
  SampleAnswers answers;
  answers.anthropicWhole = wholeAnswer(readTextFile(dir + "/anthropic-whole.response.json"));
  answers.anthropicStream = streamAnswer(readTextFile(dir + "/anthropic-stream.response.sse"));
  answers.chatWhole = wholeAnswer(readTextFile(dir + "/openai-chat-whole.response.json"));
  answers.chatStream = streamAnswer(readTextFile(dir + "/openai-chat-stream.response.sse"));
  answers.responsesWhole = wholeAnswer(readTextFile(dir + "/openai-responses-whole.response.json"));
  answers.responsesStream = streamAnswer(readTextFile(dir + "/openai-responses-stream.response.sse"));
  answers.webStream = streamAnswer(readTextFile(dir + "/claude-web-stream.response.sse"));
  return answers;
}

SampleUpstream::SampleUpstream(SampleAnswers answers, std::string marker, int threads,
                               std::shared_ptr<asio::ssl::context> tls)
    : answers_(std::make_shared<const SampleAnswers>(std::move(answers))),
      marker_(std::make_shared<const std::string>(std::move(marker))),
      tls_(std::move(tls)),
      acceptor_(io_, tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0)) {
  // Binding to port 0 lets the system pick a free port, which is read back here for port().
  port_ = acceptor_.local_endpoint().port();
  Shared shared{answers_, marker_, counters_};
  const auto serveOne = [shared, tls = tls_](tcp::socket socket) { return serve(std::move(socket), shared, tls); };
  asio::co_spawn(io_, acceptEach(acceptor_, serveOne), asio::detached);
  // The io_context runs on `threads` threads at once, so connections are served in parallel; the
  // accept loop is spawned before they start.
  for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { io_.run(); });
}

SampleUpstream::~SampleUpstream() {
  // Stopping the context makes every run() return, so the joins finish even while connections are
  // still open.
  io_.stop();
  for (std::thread& thread : threads_) thread.join();
}

}  // namespace velmora::bench
