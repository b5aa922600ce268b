/*
 * Runs loopback test servers on a private io_context thread. start binds an ephemeral port,
 * acceptLoop spawns serveConnection for each socket, and serve reads one HTTP request by its
 * header block and Content-Length, records it in the shared State, then writes the Responder's
 * bytes unless a StubHold says to wait. TLS connections use a context built from a StubPki
 * identity, and StubPki points SSL_CERT_FILE at its CA. StalledListener fills a raw listener's
 * queue so that later connects hang.
 */
#include "detect/tests/stub_service.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <thread>

#include "records/tests/temp_dir.h"

namespace velmora::detect_test {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;

// With as_tuple each co_await yields its error code next to the result instead of throwing, so
// every step below checks ec and returns quietly.
constexpr auto kAsUsual = asio::as_tuple(asio::use_awaitable);

// A listener's TCP_INFO holds its accept queue's length and limit.
bool acceptQueueFull(int listener) {
  // A getsockopt failure reads as not full, so the caller simply polls again until its deadline.
  tcp_info info{};
  socklen_t size = sizeof info;
  if (::getsockopt(listener, IPPROTO_TCP, TCP_INFO, &info, &size) != 0) return false;
  return info.tcpi_unacked > info.tcpi_sacked;
}

// The Content-Length of a raw header block, 0 when absent.
size_t contentLength(const std::string& head) {
  // The search runs on a lowercased copy so any capitalization matches, and the number is parsed
  // from the original at the same offset. 17 is the length of "\r\ncontent-length:", and strtoull
  // skips spaces after the colon.
  std::string lower = head;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  const auto at = lower.find("\r\ncontent-length:");
  if (at == std::string::npos) return 0;
  return static_cast<size_t>(std::strtoull(head.c_str() + at + 17, nullptr, 10));
}

asio::awaitable<void> holdForever() {
  asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::hours(1));
  co_await timer.async_wait(kAsUsual);
}

}  // namespace

// The service and every connection coroutine share this. hold, responder and tls are set before
// start spawns anything, so the mutex guards only requests.
struct StubService::State {
  StubHold hold = StubHold::None;
  Responder responder;
  std::shared_ptr<asio::ssl::context> tls;
  mutable std::mutex mutex;
  std::vector<std::string> requests;
};

namespace {

template <typename Stream>
asio::awaitable<void> serve(Stream& stream, std::shared_ptr<StubService::State> state) {
  std::string data;
  auto [ec, headEnd] = co_await asio::async_read_until(stream, asio::dynamic_buffer(data), "\r\n\r\n", kAsUsual);
  if (ec) co_return;
  // For example, a 40-byte head with Content-Length: 10 and 45 bytes already read gives total 50,
  // so exactly 5 more bytes are read.
  const size_t total = headEnd + contentLength(data.substr(0, headEnd));
  if (data.size() < total) {
    auto [bodyError, got] =
        co_await asio::async_read(stream, asio::dynamic_buffer(data), asio::transfer_exactly(total - data.size()),
                                  kAsUsual);
    if (bodyError) co_return;
  }
  // Drops anything read past this one request, so the record is exactly the head plus the declared
  // body.
  data.resize(total);
  {
    std::lock_guard<std::mutex> lock(state->mutex);
    state->requests.push_back(data);
  }
  // The request is recorded before holding, so a test can see it while its client still waits.
  if (state->hold == StubHold::AfterRequest) co_await holdForever();
  // A service built from a StubHold has no responder, so with StubHold::None it records the
  // request and closes without answering.
  if (!state->responder) co_return;
  const std::string answer = state->responder(data);
  co_await asio::async_write(stream, asio::buffer(answer), kAsUsual);
}

asio::awaitable<void> serveConnection(tcp::socket socket, std::shared_ptr<StubService::State> state) {
  boost::system::error_code ignored;
  if (state->hold == StubHold::AfterAccept) {
    co_await holdForever();
  } else if (!state->tls) {
    co_await serve(socket, state);
    // Sending FIN after the answer ends the response for the client, which is how a body without a
    // length ends.
    socket.shutdown(tcp::socket::shutdown_send, ignored);
  } else {
    asio::ssl::stream<tcp::socket&> stream(socket, *state->tls);
    auto [ec] = co_await stream.async_handshake(asio::ssl::stream_base::server, kAsUsual);
    if (!ec) {
      co_await serve(stream, state);
      co_await stream.async_shutdown(kAsUsual);
    }
  }
  socket.close(ignored);
}

asio::awaitable<void> acceptLoop(std::shared_ptr<tcp::acceptor> acceptor, std::shared_ptr<StubService::State> state) {
  for (;;) {
    // An accept error ends the loop. Each connection runs as its own detached coroutine, so the
    // one io_ thread serves several clients at once.
    auto [ec, socket] = co_await acceptor->async_accept(kAsUsual);
    if (ec) co_return;
    asio::co_spawn(acceptor->get_executor(), serveConnection(std::move(socket), state), asio::detached);
  }
}

std::shared_ptr<asio::ssl::context> serverContext(const test_pki::ServerIdentity& identity) {
  auto context = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_server);
  context->use_certificate_chain(asio::buffer(identity.certPem));
  context->use_private_key(asio::buffer(identity.keyPem), asio::ssl::context::pem);
  return context;
}

}  // namespace

StubPki::StubPki() {
  test_pki::TestAuthority authority;
  local_ = authority.issue("localhost", "DNS:localhost,IP:127.0.0.1");
  otherName_ = authority.issue("elsewhere.test", "DNS:elsewhere.test");
  test_pki::TestAuthority stranger("Nobody Trusts This CA");
  untrusted_ = stranger.issue("localhost", "DNS:localhost,IP:127.0.0.1");

  // The static keeps the CA file for the whole process, since SSL_CERT_FILE keeps naming it.
  static records_test::TempDir dir;
  caFile_ = dir.path("stub-ca.pem");
  std::ofstream(caFile_) << authority.certPem();
  ::setenv("SSL_CERT_FILE", caFile_.c_str(), 1);
}

StubPki& StubPki::shared() {
  static StubPki pki;
  return pki;
}

StubService::StubService(Responder responder, bool tls, const test_pki::ServerIdentity* identity)
    : state_(std::make_shared<State>()) {
  state_->responder = std::move(responder);
  start(tls, identity);
}

StubService::StubService(StubHold hold, bool tls) : state_(std::make_shared<State>()) {
  state_->hold = hold;
  start(tls, nullptr);
}

void StubService::start(bool tls, const test_pki::ServerIdentity* identity) {
  // A null identity falls back to the shared local() one.
  if (tls) state_->tls = serverContext(identity != nullptr ? *identity : StubPki::shared().local());
  auto acceptor = std::make_shared<tcp::acceptor>(io_);
  const tcp::endpoint where(asio::ip::make_address("127.0.0.1"), 0);
  acceptor->open(where.protocol());
  // A small window, so a large request stalls the writer when nobody reads.
  acceptor->set_option(asio::socket_base::receive_buffer_size(4096));
  acceptor->bind(where);
  acceptor->listen();
  port_ = acceptor->local_endpoint().port();
  asio::co_spawn(io_, acceptLoop(acceptor, state_), asio::detached);
  // The lambda captures this, which is why the destructor stops io_ and joins before any member
  // goes away.
  thread_ = std::thread([this] { io_.run(); });
}

StubService::~StubService() {
  io_.stop();
  thread_.join();
}

std::vector<std::string> StubService::requests() const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->requests;
}

StalledListener::StalledListener() {
  listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  // A backlog of 0 keeps the queue as short as the kernel allows, and getsockname then reads back
  // the chosen port.
  if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
      ::listen(listener_, 0) != 0 || ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
    throw std::runtime_error("stalled listener: cannot listen");
  }
  port_ = ntohs(address.sin_port);
  // Enough connections to fill the accept queue; the ones beyond it stay in
  // their handshake, and so will the next.
  for (int i = 0; i < 4; ++i) {
    // Non-blocking, so connect returns at once. Its result is ignored, and the poll below decides.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    fillers_.push_back(fd);
  }
  const auto giveUp = std::chrono::steady_clock::now() + 15s;
  while (!acceptQueueFull(listener_)) {
    if (std::chrono::steady_clock::now() >= giveUp) throw std::runtime_error("stalled listener: queue never filled");
    std::this_thread::sleep_for(1ms);
  }
}

StalledListener::~StalledListener() {
  for (const int fd : fillers_) ::close(fd);
  ::close(listener_);
}

std::string httpResponse(int status, const std::string& body, const std::string& extraHeaders) {
  // Each extraHeaders line must end in CRLF itself. For example, httpResponse(200, "{}") gives
  // "HTTP/1.1 200 Stub\r\nContent-Type: application/json\r\nContent-Length: 2\r\n\r\n{}".
  return "HTTP/1.1 " + std::to_string(status) + " Stub\r\nContent-Type: application/json\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n" + extraHeaders + "\r\n" + body;
}

std::string requestBody(const std::string& request) {
  const auto at = request.find("\r\n\r\n");
  return at == std::string::npos ? std::string() : request.substr(at + 4);
}

}  // namespace velmora::detect_test
