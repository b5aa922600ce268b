// Blind tunnel throughput on loopback: 1 GiB from a local server to a
// client, once directly and once through the intercepting listener's
// CONNECT tunnel, with the same sender and receiver both times.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/connect.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "observe/price_table.h"
#include "proxy/cert_authority.h"
#include "proxy/proxy_server.h"
#include "records/tests/temp_dir.h"

namespace velmora {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

constexpr int64_t kTransferBytes = int64_t{1} << 30;

using records_test::TempDir;

// Sends kTransferBytes to every connection in writes of `chunk` bytes, then
// closes it; one connection at a time.
class Sender {
 public:
  explicit Sender(size_t chunk) : chunk(chunk), acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    thread = std::thread([this] { run(); });
  }
  ~Sender() {
    stopping = true;
    // Wakes the blocking accept.
    boost::system::error_code ignored;
    tcp::socket poke(io);
    poke.connect(acceptor.local_endpoint(), ignored);
    thread.join();
  }
  uint16_t port() const { return acceptor.local_endpoint().port(); }

 private:
  void run() {
    const std::vector<char> block(chunk, 'x');
    while (!stopping) {
      boost::system::error_code ec;
      tcp::socket socket(io);
      acceptor.accept(socket, ec);
      if (ec || stopping) continue;
      for (int64_t left = kTransferBytes; left > 0 && !ec;) {
        const size_t size = static_cast<size_t>(std::min<int64_t>(left, static_cast<int64_t>(chunk)));
        asio::write(socket, asio::buffer(block.data(), size), ec);
        left -= static_cast<int64_t>(size);
      }
      socket.shutdown(tcp::socket::shutdown_send, ec);
      socket.close(ec);
    }
  }

  size_t chunk;
  asio::io_context io;
  tcp::acceptor acceptor;
  std::thread thread;
  std::atomic<bool> stopping{false};
};

// Reads to end of stream, asking for `size` bytes at a time; returns the
// number of bytes.
int64_t drain(tcp::socket& socket, size_t size) {
  std::vector<char> chunk(size);
  int64_t total = 0;
  for (;;) {
    boost::system::error_code ec;
    const size_t got = socket.read_some(asio::buffer(chunk), ec);
    total += static_cast<int64_t>(got);
    if (ec) return total;
  }
}

// The intercepting listener with no routes, so every CONNECT is tunnelled.
class TunnellingProxy {
 public:
  TunnellingProxy() : guard(asio::make_work_guard(io)), authority(dir.path("state"), {"localhost"}) {
    ListenerConfig config;
    config.app = "intercepted";
    config.interceptCa = &authority;
    // The sender on 127.0.0.1 stands in for a host elsewhere.
    config.reachableLocalAddresses = {asio::ip::make_address("127.0.0.1")};
    server = std::make_unique<ProxyServer>(io, std::move(config), &prices, TurnSink{}, nullptr, nullptr);
    server->start();
    thread = std::thread([this] { io.run(); });
  }
  ~TunnellingProxy() {
    guard.reset();
    io.stop();
    thread.join();
    server.reset();
  }
  uint16_t port() const { return server->port(); }

 private:
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> guard;
  TempDir dir;
  CertificateAuthority authority;
  PriceTable prices = defaultPriceTable();
  std::unique_ptr<ProxyServer> server;
  std::thread thread;
};

tcp::endpoint loopback(uint16_t port) { return {asio::ip::make_address("127.0.0.1"), port}; }

// The argument is the size of the endpoints' writes and reads: 16 KiB as a
// TLS peer writes its records, 64 KiB as a bulk copy does.
void BM_DirectTransfer(benchmark::State& state) {
  const auto chunk = static_cast<size_t>(state.range(0));
  Sender sender(chunk);
  asio::io_context io;
  for (auto _ : state) {
    tcp::socket socket(io);
    socket.connect(loopback(sender.port()));
    if (drain(socket, chunk) != kTransferBytes) state.SkipWithError("short transfer");
  }
  state.SetBytesProcessed(state.iterations() * kTransferBytes);
}
BENCHMARK(BM_DirectTransfer)->Arg(16384)->Arg(65536)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

void BM_TunnelTransfer(benchmark::State& state) {
  const auto chunk = static_cast<size_t>(state.range(0));
  Sender sender(chunk);
  TunnellingProxy proxy;
  asio::io_context io;
  const std::string connect =
      "CONNECT 127.0.0.1:" + std::to_string(sender.port()) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  const std::string established = "HTTP/1.1 200 Connection Established\r\n\r\n";
  for (auto _ : state) {
    tcp::socket socket(io);
    socket.connect(loopback(proxy.port()));
    asio::write(socket, asio::buffer(connect));
    std::string reply(established.size(), '\0');
    asio::read(socket, asio::buffer(reply));
    if (reply != established) {
      state.SkipWithError("no tunnel");
      break;
    }
    if (drain(socket, chunk) != kTransferBytes) state.SkipWithError("short transfer");
  }
  state.SetBytesProcessed(state.iterations() * kTransferBytes);
}
BENCHMARK(BM_TunnelTransfer)->Arg(16384)->Arg(65536)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

}  // namespace
}  // namespace velmora
