/*
 * Runs a fake HTTP provider on loopback for load benchmarks. The constructor binds a port the OS
 * picks and starts the accept coroutine on the first loop, then one thread per loop. acceptLoop
 * hands each new socket round-robin to a loop. There serve reads every request head and body on
 * the connection and answers each with the writes of the shared, immutable CannedAnswer in order.
 * jsonAnswer and streamAnswer build the two answers. The destructor stops every loop and joins the
 * threads.
 */
#include "bench/proxy_load/bench_upstream.h"

#include <pthread.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <algorithm>
#include <array>
#include <charconv>
#include <cstdio>
#include <string_view>
#include <utility>

#include "bench/proxy_load/header_text.h"

namespace velmora::bench {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

// Read into a buffer in the coroutine frame, never cleared: with a fresh
// connection per request, zeroing a large one would cost more than the answer.
constexpr size_t kReadSize = 8192;
// An unterminated head ends the connection once it passes 64 KiB. The check comes before each
// read, so pending can reach up to 64 KiB plus one read.
constexpr size_t kMaxHead = 65536;

// The body length a request head announces; the bench's clients and both
// proxies always send one.
size_t contentLength(std::string_view head) {
  // Scans line by line for a case-insensitive "content-length:" (15 characters), and the first
  // such line wins. With no such line, or no digits after it, the result is 0, so the body counts
  // as empty.
  size_t at = 0;
  while (at < head.size()) {
    size_t end = head.find("\r\n", at);
    if (end == std::string_view::npos) end = head.size();
    const std::string_view line = head.substr(at, end - at);
    if (startsWithNoCase(line, "content-length:")) {
      std::string_view value = line.substr(15);
      while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
      size_t length = 0;
      std::from_chars(value.data(), value.data() + value.size(), length);
      return length;
    }
    // Skips the CRLF. After a last line without one, `at` passes the end and the scan stops.
    at = end + 2;
  }
  return 0;
}

// Frames bytes as one HTTP chunk: the size in hex, CRLF, the data, CRLF. A 300-byte event becomes
// "12c\r\n" plus 300 bytes plus "\r\n".
std::string chunked(std::string_view bytes) {
  char size[32];
  const int n = std::snprintf(size, sizeof size, "%zx\r\n", bytes.size());
  std::string out(size, static_cast<size_t>(n));
  out.append(bytes);
  out.append("\r\n");
  return out;
}

// One server-sent event, ended by the blank line that separates events.
std::string sseEvent(std::string_view name, std::string_view data) {
  std::string out = "event: ";
  out.append(name).append("\ndata: ").append(data).append("\n\n");
  return out;
}

asio::awaitable<void> serve(tcp::socket socket, std::shared_ptr<const CannedAnswer> answer) {
  boost::system::error_code ignored;
  // With Nagle's algorithm off, each small event write leaves at once instead of being held back
  // to join the next.
  socket.set_option(tcp::no_delay(true), ignored);
  std::string pending;
  std::array<char, kReadSize> chunk;
  asio::steady_timer pause(socket.get_executor());
  for (;;) {
    size_t headEnd;
    // Bytes past the current request stay in pending, so a pipelined next request is parsed from
    // them.
    while ((headEnd = pending.find("\r\n\r\n")) == std::string::npos) {
      if (pending.size() > kMaxHead) co_return;
      auto [ec, n] = co_await socket.async_read_some(asio::buffer(chunk), asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      pending.append(chunk.data(), n);
    }
    // For example, a 200-byte head and a Content-Length of 1000 give 1204 bytes to consume.
    const size_t total = headEnd + 4 + contentLength(std::string_view(pending).substr(0, headEnd));
    while (pending.size() < total) {
      auto [ec, n] = co_await socket.async_read_some(asio::buffer(chunk), asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      pending.append(chunk.data(), n);
    }
    pending.erase(0, total);

    for (size_t i = 0; i < answer->writes.size(); ++i) {
      // The pause comes before every write except the first, so the header goes at once.
      // streamAnswer(10, 1 ms) gives 11 writes and at least 10 ms of pauses.
      if (i > 0 && answer->gap.count() > 0) {
        pause.expires_after(answer->gap);
        co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
      }
      auto [ec, n] = co_await asio::async_write(socket, asio::buffer(answer->writes[i]),
                                                asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
    }
  }
}

asio::awaitable<void> acceptLoop(tcp::acceptor& acceptor, std::vector<std::unique_ptr<asio::io_context>>& loops,
                                 std::shared_ptr<const CannedAnswer> answer) {
  asio::steady_timer pause(acceptor.get_executor());
  for (size_t next = 0;; ++next) {
    // Accepting into the chosen loop means that loop's thread carries all of the socket's I/O.
    asio::io_context& loop = *loops[next % loops.size()];
    auto [ec, socket] = co_await acceptor.async_accept(loop, asio::as_tuple(asio::use_awaitable));
    // Aborted means the accept was cancelled, which ends the loop. Any other error retries after a
    // pause.
    if (ec == asio::error::operation_aborted) co_return;
    if (ec) {
      // Out of descriptors, say: wait a little rather than spin on it.
      pause.expires_after(std::chrono::milliseconds(10));
      co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
      continue;
    }
    asio::co_spawn(loop, serve(std::move(socket), answer), asio::detached);
  }
}

}  // namespace

// A single write, with Content-Length taken from the body, and no gap.
CannedAnswer jsonAnswer() {
  const std::string body =
      R"({"id":"msg_01XFDUDYJgAACzvnptvVoYEL","type":"message","role":"assistant",)"
      R"("model":"claude-sonnet-4-5","content":[{"type":"text","text":"The capital of France is Paris. )"
      R"(It has been the country's capital since the late tenth century and is its largest city, )"
      R"(home to about two million people within the city limits."}],"stop_reason":"end_turn",)"
      R"("stop_sequence":null,"usage":{"input_tokens":2095,"output_tokens":503,)"
      R"("cache_creation_input_tokens":0,"cache_read_input_tokens":1024}})";
  std::string response = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nrequest-id: req_bench\r\n";
  response += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  response += body;
  return CannedAnswer{{std::move(response)}, std::chrono::microseconds(0)};
}

CannedAnswer streamAnswer(int64_t events, std::chrono::microseconds gap) {
  std::vector<std::string> sse;
  sse.push_back(sseEvent(
      "message_start",
      R"({"type":"message_start","message":{"id":"msg_bench","type":"message","role":"assistant",)"
      R"("model":"claude-sonnet-4-5","content":[],"stop_reason":null,"stop_sequence":null,)"
      R"("usage":{"input_tokens":2095,"output_tokens":1}}})"));
  sse.push_back(sseEvent("content_block_start",
                         R"({"type":"content_block_start","index":0,"content_block":{"type":"text","text":""}})"));
  // `events` counts every event, five of them fixed. With 8 events, three deltas "word0 " to
  // "word2 " are sent and output_tokens is 3. Five or fewer leaves only the fixed five.
  const int64_t deltas = events > 5 ? events - 5 : 0;
  for (int64_t i = 0; i < deltas; ++i) {
    sse.push_back(sseEvent("content_block_delta",
                           R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"word)" +
                               std::to_string(i) + R"( "}})"));
  }
  sse.push_back(sseEvent("content_block_stop", R"({"type":"content_block_stop","index":0})"));
  sse.push_back(sseEvent("message_delta",
                         R"({"type":"message_delta","delta":{"stop_reason":"end_turn","stop_sequence":null},)"
                         R"("usage":{"output_tokens":)" +
                             std::to_string(deltas) + "}}"));
  sse.push_back(sseEvent("message_stop", R"({"type":"message_stop"})"));

  CannedAnswer answer;
  answer.gap = gap;
  answer.writes.push_back(
      "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: no-cache\r\n"
      "request-id: req_bench\r\nTransfer-Encoding: chunked\r\n\r\n");
  for (const std::string& event : sse) answer.writes.push_back(chunked(event));
  // The zero-length terminating chunk rides with the last event, so the stream ends in that same
  // write.
  answer.writes.back() += "0\r\n\r\n";
  return answer;
}

BenchUpstream::BenchUpstream(CannedAnswer answer, int64_t threads)
    : answer_(std::make_shared<const CannedAnswer>(std::move(answer))) {
  // At least one loop exists even when threads is zero or negative. The hint 1 matches one thread
  // per loop. The work guards keep run() going on loops that have no connection yet.
  for (int64_t i = 0; i < std::max<int64_t>(threads, 1); ++i) {
    loops_.push_back(std::make_unique<asio::io_context>(1));
    guards_.push_back(asio::make_work_guard(*loops_.back()));
  }
  acceptor_ = std::make_unique<tcp::acceptor>(*loops_.front());
  // Port 0 lets the OS choose, and port_ reads back what it chose.
  const tcp::endpoint endpoint(asio::ip::make_address_v4("127.0.0.1"), 0);
  acceptor_->open(endpoint.protocol());
  acceptor_->set_option(tcp::acceptor::reuse_address(true));
  acceptor_->bind(endpoint);
  acceptor_->listen(4096);
  port_ = acceptor_->local_endpoint().port();
  asio::co_spawn(*loops_.front(), acceptLoop(*acceptor_, loops_, answer_), asio::detached);
  for (auto& loop : loops_) {
    // Captures a reference into loops_, which is no longer modified, so the reference stays valid
    // for the thread's life.
    threads_.emplace_back([&loop] {
      pthread_setname_np(pthread_self(), "fake-provider");
      loop->run();
    });
  }
}

BenchUpstream::~BenchUpstream() {
  // stop() makes run() return even with the work guards held. The acceptor is declared after
  // loops_, so it is destroyed before the context it uses.
  for (auto& loop : loops_) loop->stop();
  for (auto& thread : threads_) thread.join();
}

}  // namespace velmora::bench
