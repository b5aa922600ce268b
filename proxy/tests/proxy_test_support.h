#pragma once

// Real servers and clients on 127.0.0.1 for the proxy's tests: an event
// loop on its own thread, fake upstreams (plain or TLS, from a test CA made
// at run time), a blocking test client and curl.

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "observe/price_table.h"
#include "proxy/proxy_server.h"

namespace velmora::proxy_test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using Request = http::request<http::string_body>;
using Response = http::response<http::string_body>;
using namespace std::chrono_literals;

// A CA and a server certificate for "localhost", ::1 and "claude.ai" (for a
// daemon whose hosts file puts the web app on this machine) made with
// OpenSSL when first asked for; the CA file becomes SSL_CERT_FILE, so it has
// to be called before the first ProxyServer whose upstream uses TLS is built,
// and before a daemon that is to trust it starts.
class TestPki {
 public:
  static const TestPki& shared();
  std::shared_ptr<asio::ssl::context> serverContext() const;
  std::string caFile;

 private:
  TestPki();
  std::string certPem;
  std::string keyPem;
};

// An io_context running on a thread of its own until stopped.
class LoopThread {
 public:
  LoopThread();
  ~LoopThread();
  LoopThread(const LoopThread&) = delete;
  LoopThread& operator=(const LoopThread&) = delete;
  void stop();

  asio::io_context io;

 private:
  asio::executor_work_guard<asio::io_context::executor_type> guard;
  std::thread thread;
};

// Runs `f` on the loop's thread and returns what it returns.
template <typename F>
auto runOn(asio::io_context& io, F f) -> decltype(f()) {
  using Result = decltype(f());
  std::promise<Result> done;
  asio::post(io, [&] {
    if constexpr (std::is_void_v<Result>) {
      f();
      done.set_value();
    } else {
      done.set_value(f());
    }
  });
  return done.get_future().get();
}

// One connection as a fake upstream sees it, plain or TLS alike.
class UpstreamConn {
 public:
  virtual ~UpstreamConn() = default;
  // The next request, or nothing once the proxy has closed the connection.
  virtual asio::awaitable<std::optional<Request>> readRequest() = 0;
  // The next request's header alone (kept with an empty body); its body is
  // left unread, as a server that answers before taking it leaves it.
  virtual asio::awaitable<std::optional<Request>> readHeaderOnly() = 0;
  virtual asio::awaitable<bool> write(std::string bytes) = 0;
  // Ends the connection with a TCP reset.
  virtual void reset() = 0;
  // Ends the connection with an orderly TCP close; over TLS without the
  // close_notify that says the data is complete, as many servers do.
  virtual void closeWithoutGoodbye() = 0;
  asio::awaitable<void> sleep(std::chrono::milliseconds duration);
  // Waits until the flag is set (or 20 s have passed).
  asio::awaitable<void> waitFor(const std::atomic<bool>& flag);
  asio::awaitable<void> holdForever();
};

using Session = std::function<asio::awaitable<void>(UpstreamConn&)>;

// A server on 127.0.0.1 (or the loopback address given) with its own thread
// that runs `session` for every connection and keeps every request its
// sessions read.
class FakeUpstream {
 public:
  explicit FakeUpstream(Session session, bool tls = false, const std::string& address = "127.0.0.1");
  ~FakeUpstream();
  FakeUpstream(const FakeUpstream&) = delete;
  FakeUpstream& operator=(const FakeUpstream&) = delete;

  uint16_t port() const { return port_; }
  std::vector<Request> requests() const;
  // The server name of every TLS handshake, "" where the client sent none.
  std::vector<std::string> serverNames() const;
  int64_t connections() const { return connections_.load(); }

  struct State;

 private:
  LoopThread loop_;
  std::shared_ptr<State> state_;
  uint16_t port_ = 0;
  std::atomic<int64_t> connections_{0};
};

// Sessions for the common cases.
std::string rawResponse(int status, std::string_view contentType, std::string_view body,
                        std::string_view extraHeaders = "");
// Answers every request of the connection with what `respond` gives.
Session answerEach(std::function<std::string(const Request&)> respond);
Session answerJson(std::string body, int status = 200);
// Reads the request, then never answers.
Session neverAnswer();
// The text in pieces of at most `size` bytes, each cut moved back to where
// a character starts, as a provider's text deltas come: a JSON string holds
// whole characters only.
std::vector<std::string> textPieces(std::string_view text, size_t size);
// One chunk of the chunked transfer coding.
std::string chunk(std::string_view bytes);
// Answers every request of the connection with a chunked event stream, one
// event per chunk and a pause after each.
Session streamEvents(std::vector<std::string> events, std::chrono::milliseconds pause = 0ms,
                     std::string contentType = "text/event-stream", int status = 200);
// An Anthropic Messages stream whose text arrives in these deltas, with
// usage 12 in and 7 out.
std::vector<std::string> anthropicEvents(const std::vector<std::string>& deltas);
// The text a client assembles from an Anthropic stream.
std::string assembledText(std::string_view stream);

// An Anthropic Messages request of exactly `size` bytes whose one user text
// is prose with `inside` in its middle; below the smallest such request,
// `size` bytes of plain text.
std::string anthropicBodyOfSize(size_t size, std::string_view inside = "");
// The user text of such a request (empty for one that is not JSON).
std::string userTextOf(std::string_view body);
// Answers every request with its own user text: a whole Anthropic message,
// or a stream of text deltas of at most 1000 bytes each.
Session echoUserText(bool stream);
// The text of a whole Anthropic message.
std::string messageText(std::string_view body);

// What a listener handed its sinks, in arrival order.
struct Captured {
  std::vector<TurnRecord> turns;
  std::vector<TranscriptEntry> transcripts;
  std::vector<EntityRecord> entities;
  std::string order;  // one letter per record: E entity, T transcript, R turn
};

// A started ProxyServer on port 0 with its loop on a thread and sinks that
// keep everything.
class ProxyHarness {
 public:
  explicit ProxyHarness(ListenerConfig config, ConversationStore* store = nullptr, Detector* detector = nullptr);
  // On a loop the caller owns: a protection engine the caller built after
  // the loop may still be finishing a job on it when the harness goes.
  ProxyHarness(LoopThread& loop, ListenerConfig config, ConversationStore* store, Detector* detector);
  ~ProxyHarness();

  uint16_t port() const { return port_; }
  bool waitForTurns(size_t count, std::chrono::milliseconds limit = 15s);
  Captured captured() const;

  // Make the sinks throw after keeping the record, as a full disk would.
  std::atomic<bool> failTurnSink{false};
  std::atomic<bool> failTranscriptSink{false};

  std::unique_ptr<LoopThread> ownLoop;  // empty on a borrowed loop
  LoopThread& loop;
  PriceTable prices = defaultPriceTable();
  std::unique_ptr<ProxyServer> server;

 private:
  void start(ListenerConfig config, ConversationStore* store, Detector* detector);

  mutable std::mutex mutex;
  std::condition_variable changed;
  Captured records;
  uint16_t port_ = 0;
};

// Config for a plain upstream on 127.0.0.1; requests may name any Host.
ListenerConfig plainListener(uint16_t upstreamPort, std::string app = "test-client");

// A blocking HTTP client; every operation gives up after `limit`.
class TestClient {
 public:
  explicit TestClient(uint16_t port, std::chrono::milliseconds limit = 15s);
  void send(Request request);
  void sendRaw(std::string_view bytes);
  // The next response, or nothing when the connection ended (or timed out).
  std::optional<Response> receive();
  // Whatever arrives next, or nothing on end of stream, error or time-out.
  std::optional<std::string> readSome(std::chrono::milliseconds limit);
  // Reads until what has come holds `text`, and keeps it all for receive();
  // false on end of stream, error or time-out first.
  bool awaitText(std::string_view text);
  // Every byte until the proxy closes the connection.
  std::string readToEnd();
  // true when the proxy closed the connection before any byte came.
  bool closedWithoutAnswer();
  void close();
  void shutdownSend();

 private:
  asio::io_context io;
  beast::tcp_stream stream;
  beast::flat_buffer buffer;
  std::chrono::milliseconds limit;
};

Request makePost(std::string target, std::string body, std::string contentType = "application/json");

struct CurlResult {
  int exitCode = -1;
  std::string output;
};
// Runs curl with these arguments (after -sS) and gives its exit status and
// standard output.
CurlResult runCurl(const std::vector<std::string>& args);

}  // namespace velmora::proxy_test
