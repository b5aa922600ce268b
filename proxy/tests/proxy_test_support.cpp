#include "proxy/tests/proxy_test_support.h"

#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <algorithm>
#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "detect/tests/test_pki.h"
#include "observe/sse_codec.h"
#include "protect/tests/run_awaitable.h"
#include "records/tests/temp_dir.h"

namespace velmora::proxy_test {
namespace {

using asio::ip::tcp;

}  // namespace

TestPki::TestPki() {
  test_pki::TestAuthority authority;
  // The leaf's subject alternative names list both hosts and the IPv6 loopback, so a client
  // reaching it by any of these names accepts it.
  const test_pki::ServerIdentity leaf = authority.issue("localhost", "DNS:localhost,DNS:claude.ai,IP:::1");
  certPem = leaf.certPem;
  keyPem = leaf.keyPem;

  // The directory is static, so the CA file stays on disk for the whole process after this
  // constructor returns; the environment variable goes on pointing at it.
  static records_test::TempDir dir;
  caFile = dir.path("test-ca.pem");
  std::ofstream(caFile) << authority.certPem();
  ::setenv("SSL_CERT_FILE", caFile.c_str(), 1);
}

// A function-local static is built once, even when several threads ask at the same time, so the CA
// and environment variable are set up only on the first call.
const TestPki& TestPki::shared() {
  static const TestPki pki;
  return pki;
}

// Each call builds a fresh server context from the same PEM strings, so contexts never share state
// between upstreams.
std::shared_ptr<asio::ssl::context> TestPki::serverContext() const {
  auto context = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_server);
  context->use_certificate_chain(asio::buffer(certPem));
  context->use_private_key(asio::buffer(keyPem), asio::ssl::context::pem);
  return context;
}

// Members are initialised in declaration order (io, guard, thread), so the io_context and the work
// guard exist before the thread calls run(). The guard keeps run() from returning while no work is
// queued.
LoopThread::LoopThread() : guard(asio::make_work_guard(io)), thread([this] { io.run(); }) {}

LoopThread::~LoopThread() { stop(); }

// The joinable check makes a second call do nothing, so an explicit stop() followed by the
// destructor is harmless. Dropping the guard and stopping the io_context lets run() return; join
// then waits for the thread.
void LoopThread::stop() {
  if (!thread.joinable()) return;
  guard.reset();
  io.stop();
  thread.join();
}

asio::awaitable<void> UpstreamConn::sleep(std::chrono::milliseconds duration) {
  // The wait's error is taken as a tuple, so cancelling the timer ends the sleep early instead of
  // throwing into the session.
  asio::steady_timer timer(co_await asio::this_coro::executor, duration);
  co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
}

asio::awaitable<void> UpstreamConn::waitFor(const std::atomic<bool>& flag) {
  // Polls every 2 ms rather than blocking, so the loop thread keeps serving other connections
  // while this session waits.
  const auto giveUp = std::chrono::steady_clock::now() + 20s;
  while (!flag.load() && std::chrono::steady_clock::now() < giveUp) co_await sleep(2ms);
}

asio::awaitable<void> UpstreamConn::holdForever() { co_await sleep(std::chrono::hours(1)); }

// Shared by the acceptor coroutine and every connection through shared_ptr. The mutex guards both
// vectors because requests() and serverNames() read them from the test thread.
struct FakeUpstream::State {
  mutable std::mutex mutex;
  std::vector<Request> requests;
  std::vector<std::string> serverNames;
};

namespace {

// Stream is either the plain socket or the SSL stream over it; socket is always the raw TCP
// socket, so reset and close work the same in both cases.
template <typename Stream>
class Conn : public UpstreamConn {
 public:
  Conn(Stream& stream, tcp::socket& socket, std::shared_ptr<FakeUpstream::State> state)
      : stream(stream), socket(socket), state(std::move(state)) {}

  asio::awaitable<std::optional<Request>> readRequest() override {
    // Agent-sized bodies: no limit of the library's own.
    http::request_parser<http::string_body> parser;
    // boost::none lifts Beast's default body limit, so large request bodies are read whole instead
    // of failing.
    parser.body_limit(boost::none);
    auto [ec, bytes] = co_await http::async_read(stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
    // Any read error, including the peer's orderly close, becomes nullopt; that ends the
    // answerEach and streamEvents loops.
    if (ec) co_return std::nullopt;
    Request request = parser.release();
    std::lock_guard<std::mutex> lock(state->mutex);
    state->requests.push_back(request);
    co_return request;
  }

  // The parser stops after the header, so the body bytes stay unread on the socket and the
  // released request has an empty body.
  asio::awaitable<std::optional<Request>> readHeaderOnly() override {
    http::request_parser<http::string_body> parser;
    parser.body_limit(boost::none);
    auto [ec, bytes] = co_await http::async_read_header(stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
    if (ec) co_return std::nullopt;
    Request request = parser.release();
    std::lock_guard<std::mutex> lock(state->mutex);
    state->requests.push_back(request);
    co_return request;
  }

  asio::awaitable<bool> write(std::string bytes) override {
    auto [ec, written] = co_await asio::async_write(stream, asio::buffer(bytes), asio::as_tuple(asio::use_awaitable));
    co_return !ec;
  }

  void reset() override {
    boost::system::error_code ignored;
    // A linger of zero seconds makes close() send a RST instead of a FIN.
    socket.set_option(asio::socket_base::linger(true, 0), ignored);
    socket.close(ignored);
  }

  // Over TLS this bypasses the SSL stream, so no close_notify is sent. serveTls then sees the
  // socket closed and skips its own shutdown.
  void closeWithoutGoodbye() override {
    boost::system::error_code ignored;
    socket.shutdown(tcp::socket::shutdown_both, ignored);
    socket.close(ignored);
  }

 private:
  Stream& stream;
  tcp::socket& socket;
  std::shared_ptr<FakeUpstream::State> state;
  // One buffer per connection, kept across reads, so bytes of a following request that arrive with
  // the current one are parsed by the next read.
  beast::flat_buffer buffer;
};

// A session that throws has a fault of the test's own: the proxy would
// only see the connection close without an answer and report the upstream
// as unreachable, so the fault is reported as what it is.
asio::awaitable<void> runSession(const Session& session, UpstreamConn& conn) {
  // Only std::exception is caught; other exceptions leave the detached coroutine.
  try {
    co_await session(conn);
  } catch (const std::exception& e) {
    ADD_FAILURE() << "fake upstream's session threw: " << e.what();
  }
}

asio::awaitable<void> servePlain(tcp::socket socket, Session session, std::shared_ptr<FakeUpstream::State> state) {
  Conn<tcp::socket> conn(socket, socket, state);
  co_await runSession(session, conn);
  boost::system::error_code ignored;
  // Sending FIN after the session shows the proxy an orderly end when the session returns without
  // closing.
  socket.shutdown(tcp::socket::shutdown_send, ignored);
  socket.close(ignored);
}

asio::awaitable<void> serveTls(tcp::socket socket, std::shared_ptr<asio::ssl::context> context, Session session,
                               std::shared_ptr<FakeUpstream::State> state) {
  asio::ssl::stream<tcp::socket> stream(std::move(socket), *context);
  // If the handshake fails, no server name is recorded and the session never runs; the socket is
  // just closed.
  auto [ec] = co_await stream.async_handshake(asio::ssl::stream_base::server, asio::as_tuple(asio::use_awaitable));
  if (!ec) {
    // The SNI name is read from the OpenSSL handle after the handshake. It is recorded before the
    // session runs, so it counts even if the session later fails.
    const char* name = SSL_get_servername(stream.native_handle(), TLSEXT_NAMETYPE_host_name);
    {
      std::lock_guard<std::mutex> lock(state->mutex);
      state->serverNames.emplace_back(name != nullptr ? name : "");
    }
    Conn<asio::ssl::stream<tcp::socket>> conn(stream, stream.next_layer(), state);
    co_await runSession(session, conn);
    // If the session already reset or closed the socket, the TLS shutdown is skipped; otherwise
    // the proxy gets a close_notify.
    if (stream.next_layer().is_open()) co_await stream.async_shutdown(asio::as_tuple(asio::use_awaitable));
  }
  boost::system::error_code ignored;
  stream.next_layer().close(ignored);
}

asio::awaitable<void> acceptUpstream(tcp::acceptor& acceptor, Session session,
                                     std::shared_ptr<asio::ssl::context> tls,
                                     std::shared_ptr<FakeUpstream::State> state, std::atomic<int64_t>& connections) {
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
    // operation_aborted is what async_accept reports when the acceptor is cancelled or closed, so
    // that ends the loop instead of retrying.
    if (ec == asio::error::operation_aborted) co_return;
    if (ec) {
      // Out of descriptors, say: try again shortly.
      asio::steady_timer pause(acceptor.get_executor(), 10ms);
      co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
      continue;
    }
    // The count rises as soon as a connection is accepted, before any TLS handshake, so failed
    // handshakes are counted too.
    ++connections;
    boost::system::error_code ignored;
    // Disabling Nagle stops small chunks, such as one event each, from being held back and merged,
    // which would blur the timing of streamed responses.
    socket.set_option(tcp::no_delay(true), ignored);
    const auto executor = acceptor.get_executor();
    if (tls) {
      // Each connection runs in its own detached coroutine on the same executor, so several
      // connections interleave on the one loop thread while the accept loop goes on.
      asio::co_spawn(executor, serveTls(std::move(socket), tls, session, state), asio::detached);
    } else {
      asio::co_spawn(executor, servePlain(std::move(socket), session, state), asio::detached);
    }
  }
}

}  // namespace

FakeUpstream::FakeUpstream(Session session, bool tls, const std::string& address)
    : state_(std::make_shared<State>()) {
  auto context = tls ? TestPki::shared().serverContext() : nullptr;
  // Port 0 lets the system pick a free port. The acceptor is bound here, synchronously, so port_
  // is valid as soon as the constructor returns and a client can connect before the accept loop
  // first runs.
  auto acceptor = std::make_shared<tcp::acceptor>(loop_.io, tcp::endpoint(asio::ip::make_address(address), 0));
  port_ = acceptor->local_endpoint().port();
  // The lambda holds the acceptor by shared_ptr so it outlives the constructor. It captures this
  // only to reach connections_.
  asio::co_spawn(
      loop_.io,
      [acceptor, session = std::move(session), context, state = state_,
       this]() -> asio::awaitable<void> { co_await acceptUpstream(*acceptor, session, context, state, connections_); },
      asio::detached);
}

// Members are destroyed in reverse order, so connections_ and state_ would go before loop_.
// Stopping the loop first joins its thread, so no coroutine touches them afterwards.
FakeUpstream::~FakeUpstream() { loop_.stop(); }

// Returns a copy taken under the lock, so the caller can use it while sessions go on adding
// requests.
std::vector<Request> FakeUpstream::requests() const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->requests;
}

std::vector<std::string> FakeUpstream::serverNames() const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->serverNames;
}

// Example: rawResponse(200, "application/json", "{}") gives "HTTP/1.1 200 Fake\r\nContent-Type:
// application/json\r\nContent-Length: 2\r\n\r\n{}". Each line of extraHeaders must end in its own
// CRLF.
std::string rawResponse(int status, std::string_view contentType, std::string_view body,
                        std::string_view extraHeaders) {
  std::string out = "HTTP/1.1 " + std::to_string(status) + " Fake\r\n";
  out.append("Content-Type: ").append(contentType).append("\r\n");
  out.append("Content-Length: ").append(std::to_string(body.size())).append("\r\n");
  out.append(extraHeaders).append("\r\n").append(body);
  return out;
}

Session answerEach(std::function<std::string(const Request&)> respond) {
  return [respond](UpstreamConn& conn) -> asio::awaitable<void> {
    // The loop keeps the connection alive for as many requests as the proxy sends. It ends when a
    // read yields nothing or a write fails.
    while (std::optional<Request> request = co_await conn.readRequest()) {
      if (!co_await conn.write(respond(*request))) co_return;
    }
  };
}

Session answerJson(std::string body, int status) {
  return answerEach([body, status](const Request&) { return rawResponse(status, "application/json", body); });
}

Session neverAnswer() {
  return [](UpstreamConn& conn) -> asio::awaitable<void> {
    // Holding keeps the socket open without a response; if no request arrives, the session ends at
    // once.
    if (co_await conn.readRequest()) co_await conn.holdForever();
  };
}

std::vector<std::string> textPieces(std::string_view text, size_t size) {
  const auto continuation = [&text](size_t at) {
    // A byte of the form 10xxxxxx is a UTF-8 continuation byte, so a cut there would split a
    // character. Positions at or past the end count as boundaries.
    return at < text.size() && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80;
  };
  std::vector<std::string> pieces;
  for (size_t at = 0; at < text.size();) {
    size_t end = std::min(at + size, text.size());
    while (end > at && continuation(end)) --end;
    // A piece smaller than its first character holds that character.
    if (end == at) {
      // Example: "é" (bytes C3 A9) with size 1. The cut at 1 lands on A9 and moves back to 0, so
      // the piece grows forward to 2 and holds the whole character. With "aé" and size 2, the
      // pieces are "a" and "é".
      end = at + 1;
      while (continuation(end)) ++end;
    }
    pieces.emplace_back(text.substr(at, end - at));
    at = end;
  }
  return pieces;
}

std::string chunk(std::string_view bytes) {
  char size[32];
  // The size is lowercase hex with no leading zeros: 26 bytes give "1a\r\n", then the bytes and a
  // closing CRLF.
  std::snprintf(size, sizeof size, "%zx\r\n", bytes.size());
  return std::string(size).append(bytes).append("\r\n");
}

Session streamEvents(std::vector<std::string> events, std::chrono::milliseconds pause, std::string contentType,
                     int status) {
  // Every request on the connection gets the whole stream again. The pause also follows the last
  // event, before the terminating zero-size chunk.
  return [=](UpstreamConn& conn) -> asio::awaitable<void> {
    while (co_await conn.readRequest()) {
      std::string head = "HTTP/1.1 " + std::to_string(status) + " Fake\r\nContent-Type: " + contentType +
                         "\r\nCache-Control: no-cache\r\nTransfer-Encoding: chunked\r\n\r\n";
      if (!co_await conn.write(head)) co_return;
      for (const std::string& event : events) {
        if (!co_await conn.write(chunk(event))) co_return;
        if (pause > 0ms) co_await conn.sleep(pause);
      }
      if (!co_await conn.write("0\r\n\r\n")) co_return;
    }
  };
}

std::vector<std::string> anthropicEvents(const std::vector<std::string>& deltas) {
  using nlohmann::json;
  // Each event is one SSE block: an event line, one data line of compact JSON and a blank line.
  auto event = [](const char* name, const json& data) {
    return std::string("event: ") + name + "\ndata: " + data.dump() + "\n\n";
  };
  std::vector<std::string> events;
  // The usage numbers here and in message_delta are fixed, whatever the deltas hold; all content
  // events use block index 0.
  events.push_back(event("message_start",
                         {{"type", "message_start"},
                          {"message",
                           {{"id", "msg_1"},
                            {"type", "message"},
                            {"role", "assistant"},
                            {"model", "claude-sonnet-4-5"},
                            {"content", json::array()},
                            {"usage", {{"input_tokens", 12}, {"output_tokens", 1}}}}}}));
  events.push_back(event("content_block_start", {{"type", "content_block_start"},
                                                 {"index", 0},
                                                 {"content_block", {{"type", "text"}, {"text", ""}}}}));
  for (const std::string& text : deltas) {
    events.push_back(event("content_block_delta", {{"type", "content_block_delta"},
                                                   {"index", 0},
                                                   {"delta", {{"type", "text_delta"}, {"text", text}}}}));
  }
  events.push_back(event("content_block_stop", {{"type", "content_block_stop"}, {"index", 0}}));
  events.push_back(event("message_delta", {{"type", "message_delta"},
                                           {"delta", {{"stop_reason", "end_turn"}}},
                                           {"usage", {{"output_tokens", 7}}}}));
  events.push_back(event("message_stop", {{"type", "message_stop"}}));
  return events;
}

std::string assembledText(std::string_view stream) {
  std::string text;
  SseParser parser;
  std::vector<SseBlock> blocks = parser.feed(stream);
  // finish() yields a final block that lacked its blank-line terminator, so a stream cut after the
  // last event still counts.
  if (auto last = parser.finish()) blocks.push_back(std::move(*last));
  for (const SseBlock& block : blocks) {
    const SseEvent event = parseSseBlock(block);
    if (event.data.empty()) continue;
    // Only the first data line of a block is read. Parsing with exceptions off turns invalid JSON
    // into a discarded value, which the is_object check then skips.
    const auto data = nlohmann::json::parse(event.data.front(), nullptr, false);
    if (!data.is_object() || data.value("type", "") != "content_block_delta") continue;
    text += data["delta"].value("text", "");
  }
  return text;
}

std::string anthropicBodyOfSize(size_t size, std::string_view inside) {
  using nlohmann::json;
  auto bodyWith = [](const std::string& text) {
    return json{{"model", "claude-sonnet-4-5"},
                {"max_tokens", 64},
                {"messages", {{{"role", "user"}, {"content", text}}}}}
        .dump();
  };
  // The skeleton is the body with only `inside` as text. Example: size 500 and a 120-byte skeleton
  // give filler 380: 190 bytes of prose, then `inside`, then 190 more. The body is then 120 + 380
  // = 500 bytes, since this prose needs no JSON escaping.
  const size_t skeleton = bodyWith(std::string(inside)).size();
  if (size < skeleton) return std::string(size, 'x');
  static constexpr std::string_view kProse = "lorem ipsum dolor sit amet, consectetur adipiscing elit. ";
  const size_t filler = size - skeleton;
  std::string text;
  text.reserve(filler + inside.size());
  while (text.size() < filler / 2) text.append(kProse);
  // Trimming with resize cuts the last prose copy mid-word, and pads with spaces only if the text
  // fell short, so the half is exactly filler / 2.
  text.resize(filler / 2, ' ');
  text.append(inside);
  while (text.size() < filler + inside.size()) text.append(kProse);
  text.resize(filler + inside.size(), ' ');
  return bodyWith(text);
}

std::string userTextOf(std::string_view body) {
  const auto parsed = nlohmann::json::parse(body, nullptr, false);
  // Only the content of the first message is returned.
  if (!parsed.is_object() || !parsed.contains("messages")) return "";
  return parsed["messages"][0].value("content", "");
}

Session echoUserText(bool stream) {
  return answerEach([stream](const Request& request) {
    using nlohmann::json;
    const std::string text = userTextOf(request.body());
    if (!stream) {
      const json answer = {{"type", "message"},
                           {"model", "claude-sonnet-4-5"},
                           {"content", {{{"type", "text"}, {"text", text}}}},
                           {"usage", {{"input_tokens", 20}, {"output_tokens", 4}}}};
      return rawResponse(200, "application/json", answer.dump());
    }
    // Deltas end on code point boundaries: the prose is ASCII.
    std::vector<std::string> deltas;
    // Example: a 2500-byte text gives three deltas of 1000, 1000 and 500 bytes; an empty text
    // gives none, but the stream is still a full message.
    for (size_t at = 0; at < text.size(); at += 1000) deltas.push_back(text.substr(at, 1000));
    std::string out =
        "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nTransfer-Encoding: chunked\r\n\r\n";
    // The whole stream is returned as one string, so it is written in a single write with no
    // pauses between chunks.
    for (const std::string& event : anthropicEvents(deltas)) out += chunk(event);
    return out + "0\r\n\r\n";
  });
}

std::string messageText(std::string_view body) {
  const auto parsed = nlohmann::json::parse(body, nullptr, false);
  // The marker tells a non-JSON body apart from a message whose text is empty.
  if (!parsed.is_object()) return "<not json>";
  return parsed["content"][0].value("text", "");
}

ProxyHarness::ProxyHarness(ListenerConfig config, ConversationStore* store, Detector* detector)
    : ownLoop(std::make_unique<LoopThread>()), loop(*ownLoop) {
  start(std::move(config), store, detector);
}

ProxyHarness::ProxyHarness(LoopThread& loop, ListenerConfig config, ConversationStore* store,
                           Detector* detector)
    : loop(loop) {
  start(std::move(config), store, detector);
}

void ProxyHarness::start(ListenerConfig config, ConversationStore* store, Detector* detector) {
  server = std::make_unique<ProxyServer>(
      loop.io, std::move(config), &prices,
      [this](TurnRecord record) {
        {
          std::lock_guard<std::mutex> lock(mutex);
          records.turns.push_back(std::move(record));
          records.order.push_back('R');
        }
        changed.notify_all();
        if (failTurnSink) throw std::runtime_error("metrics: insert failed: disk I/O error");
      },
      store, detector);
  // This sink records and appends 'E' but never notifies `changed`; only turns wake waitForTurns.
  server->setEntitySink([this](EntityRecord record) {
    std::lock_guard<std::mutex> lock(mutex);
    records.entities.push_back(std::move(record));
    records.order.push_back('E');
  });
  server->setTranscriptSink([this](TranscriptEntry entry) {
    {
      std::lock_guard<std::mutex> lock(mutex);
      records.transcripts.push_back(std::move(entry));
      records.order.push_back('T');
    }
    if (failTranscriptSink) throw std::runtime_error("out of memory");
  });
  server->start();
  // The port is read after start(), once the server is listening on the port the system chose.
  port_ = server->port();
}

ProxyHarness::~ProxyHarness() {
  // stop() runs on the loop thread and this call blocks until it finishes. Only then is the loop
  // stopped and joined. The server is freed last, when no handler can still reach it. On a
  // borrowed loop this also stops the caller's LoopThread.
  runOn(loop.io, [this] { server->stop(); });
  loop.stop();
  server.reset();
}

bool ProxyHarness::waitForTurns(size_t count, std::chrono::milliseconds limit) {
  std::unique_lock<std::mutex> lock(mutex);
  // The predicate form returns at once when enough turns are already kept and is immune to
  // spurious wake-ups; false means the limit passed first.
  return changed.wait_for(lock, limit, [&] { return records.turns.size() >= count; });
}

Captured ProxyHarness::captured() const {
  std::lock_guard<std::mutex> lock(mutex);
  return records;
}

ListenerConfig plainListener(uint16_t upstreamPort, std::string app) {
  ListenerConfig config;
  config.upstreamHost = "127.0.0.1";
  config.upstreamPort = upstreamPort;
  config.upstreamTls = false;
  config.app = std::move(app);
  config.checkHostAndOrigin = false;
  return config;
}

TestClient::TestClient(uint16_t port, std::chrono::milliseconds limit) : stream(io), limit(limit) {
  // The connect is synchronous and has no time limit.
  stream.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
}

void TestClient::send(Request request) {
  request.prepare_payload();
  stream.expires_after(limit);
  http::write(stream.socket(), request);
}

void TestClient::sendRaw(std::string_view bytes) { asio::write(stream.socket(), asio::buffer(bytes)); }

std::optional<Response> TestClient::receive() {
  // The read runs as a coroutine because a beast::tcp_stream's expiry applies only to its
  // asynchronous operations; when the limit passes, the read fails and the result is nullopt.
  return test_support::runAwaitable(io, [this]() -> asio::awaitable<std::optional<Response>> {
    http::response_parser<http::string_body> parser;
    parser.body_limit(boost::none);
    stream.expires_after(limit);
    auto [ec, bytes] = co_await http::async_read(stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
    if (ec) co_return std::nullopt;
    co_return parser.release();
  }());
}

std::optional<std::string> TestClient::readSome(std::chrono::milliseconds waitLimit) {
  // Bytes that awaitText left in the buffer are handed back first, without waiting, so nothing
  // read ahead is lost.
  if (buffer.size() > 0) {
    std::string pending = beast::buffers_to_string(buffer.data());
    buffer.consume(buffer.size());
    return pending;
  }
  return test_support::runAwaitable(io, [this, waitLimit]() -> asio::awaitable<std::optional<std::string>> {
    std::string bytes(65536, '\0');
    stream.expires_after(waitLimit);
    auto [ec, n] = co_await stream.async_read_some(asio::buffer(bytes), asio::as_tuple(asio::use_awaitable));
    if (ec) co_return std::nullopt;
    bytes.resize(n);
    co_return bytes;
  }());
}

bool TestClient::awaitText(std::string_view text) {
  return test_support::runAwaitable(io, [this, text]() -> asio::awaitable<bool> {
    stream.expires_after(limit);
    // Matching is done on the whole buffer each time, so text split across two reads is still
    // found. The bytes stay in the buffer for receive() or readSome().
    while (beast::buffers_to_string(buffer.data()).find(text) == std::string::npos) {
      auto [ec, n] =
          co_await stream.async_read_some(buffer.prepare(65536), asio::as_tuple(asio::use_awaitable));
      if (ec) co_return false;
      buffer.commit(n);
    }
    co_return true;
  }());
}

std::string TestClient::readToEnd() {
  std::string all;
  while (std::optional<std::string> more = readSome(limit)) all += *more;
  return all;
}

bool TestClient::closedWithoutAnswer() {
  return test_support::runAwaitable(io, [this]() -> asio::awaitable<bool> {
    char byte = 0;
    stream.expires_after(limit);
    auto [ec, n] = co_await stream.async_read_some(asio::buffer(&byte, 1), asio::as_tuple(asio::use_awaitable));
    // A time-out or any data gives false: only a zero-byte read ending in EOF or a reset counts as
    // closed without an answer.
    co_return n == 0 && (ec == asio::error::eof || ec == asio::error::connection_reset);
  }());
}

void TestClient::close() {
  boost::system::error_code ignored;
  stream.socket().close(ignored);
}

void TestClient::shutdownSend() {
  boost::system::error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
}

Request makePost(std::string target, std::string body, std::string contentType) {
  // 11 is Beast's encoding of HTTP/1.1. prepare_payload sets Content-Length from the body.
  Request request(http::verb::post, target, 11);
  request.set(http::field::host, "127.0.0.1");
  request.set(http::field::content_type, contentType);
  request.body() = std::move(body);
  request.prepare_payload();
  return request;
}

CurlResult runCurl(const std::vector<std::string>& args) {
  // Each argument is single-quoted for the shell, and an inner quote becomes '\'' (close, escaped
  // quote, reopen): it's becomes 'it'\''s'.
  std::string command = "curl -sS";
  for (const std::string& arg : args) {
    std::string quoted = "'";
    for (char c : arg) {
      if (c == '\'') {
        quoted += "'\\''";
      } else {
        quoted += c;
      }
    }
    command += " " + quoted + "'";
  }
  CurlResult result;
  FILE* pipe = ::popen(command.c_str(), "r");
  // If popen fails, the result keeps exit code -1 and empty output.
  if (pipe == nullptr) return result;
  char chunk[4096];
  size_t n = 0;
  while ((n = std::fread(chunk, 1, sizeof chunk, pipe)) > 0) result.output.append(chunk, n);
  const int status = ::pclose(pipe);
  // A curl ended by a signal has no exit status, so it also reports -1.
  result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

}  // namespace velmora::proxy_test
