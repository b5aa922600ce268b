#include "bench/detection_load/engine_stub.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <nlohmann/json.hpp>
#include <utility>

#include "bench/daemon_load/accept_each.h"
#include "bench/daemon_load/sample_upstream.h"

namespace velmora::bench {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using asio::ip::tcp;

struct Shared {
  std::shared_ptr<const EngineStub::Answer> answer;
  std::chrono::milliseconds delay;
  std::shared_ptr<std::atomic<int64_t>> analyses;
};

asio::awaitable<void> serve(tcp::socket socket, Shared shared) {
  boost::beast::flat_buffer buffer;
  for (;;) {
    http::request_parser<http::string_body> parser;
    // 64 MiB is well above Beast's default body limit for requests, so multi-megabyte texts are
    // read whole instead of failing the read.
    parser.body_limit(64 * 1024 * 1024);
    auto [readError, ignored] = co_await http::async_read(socket, buffer, parser, asio::as_tuple(asio::use_awaitable));
    if (readError) co_return;
    std::string out;
    if (parser.get().method() == http::verb::get) {
      out = wholeAnswer(R"({"status":"ok","precision":"int8"})");
    } else {
      ++*shared.analyses;
      if (!*shared.answer) {
        // Holds the connection until the daemon gives up on it.
        co_await socket.async_wait(tcp::socket::wait_error, asio::as_tuple(asio::use_awaitable));
        co_return;
      }
      // Parsed without exceptions: a body that is not a JSON object yields an empty text, which is
      // still passed to the Answer.
      const auto request = nlohmann::json::parse(parser.get().body(), nullptr, false);
      const std::string text = request.is_object() ? request.value("text", std::string()) : std::string();
      out = wholeAnswer(R"({"results":[{"entities":)" + (*shared.answer)(text) + "}]}");
      if (shared.delay.count() > 0) {
        asio::steady_timer wait(socket.get_executor(), shared.delay);
        co_await wait.async_wait(asio::as_tuple(asio::use_awaitable));
      }
    }
    auto [writeError, written] = co_await asio::async_write(socket, asio::buffer(out), asio::as_tuple(asio::use_awaitable));
    if (writeError) co_return;
  }
}

}  // namespace

EngineStub::EngineStub(Answer answer, std::chrono::milliseconds delay)
    : acceptor_(io_, tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0)) {
  port_ = acceptor_.local_endpoint().port();
  Shared shared{std::make_shared<const Answer>(std::move(answer)), delay, analyses_};
  const auto serveOne = [shared](tcp::socket socket) { return serve(std::move(socket), shared); };
  asio::co_spawn(io_, acceptEach(acceptor_, serveOne), asio::detached);
  for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
}

EngineStub::~EngineStub() {
  // run() would not return on its own while the accept loop waits, so stop comes before the joins.
  io_.stop();
  for (std::thread& thread : threads_) thread.join();
}

}  // namespace velmora::bench
