#include "bench/daemon_load/tls_memory.h"

#include <openssl/ssl.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/daemon_load/daemon_child.h"

namespace velmora::bench {
namespace {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
using asio::ip::tcp;

// A host of the "chatgpt" app, terminated by the daemon when that app is
// intercepted.
constexpr const char* kHost = "chatgpt.com";
// The banner is read up to this line, and the proxy port is then parsed out of what was read.
constexpr const char* kInterceptBannerEnd = "Every other host is tunnelled byte for byte and never decrypted.\n";
// Longer than the daemon takes to give freed memory back.
constexpr auto kIdle = std::chrono::seconds(12);

using TlsClientStream = ssl::stream<tcp::socket>;

struct Burst {
  // Counts only streams that reached `held`, so clients minus this count is the burst's failures.
  int handshakes = 0;  // finished and checked against the root
  double seconds = 0;
};

// One client: CONNECT, the 200, a TLS handshake that checks the leaf for
// the host under the daemon's root. Kept open in `held` when it succeeded.
asio::awaitable<void> handshakeOnce(asio::io_context& io, ssl::context& context, uint16_t proxyPort,
                                    std::vector<std::unique_ptr<TlsClientStream>>& held) {
  auto stream = std::make_unique<TlsClientStream>(io, context);
  const tcp::endpoint proxy(asio::ip::make_address("127.0.0.1"), proxyPort);
  // Every step reports failure through as_tuple rather than throwing, and any failure ends this
  // client silently; the stream then never enters `held`.
  auto [connectError] = co_await stream->next_layer().async_connect(proxy, asio::as_tuple(asio::use_awaitable));
  if (connectError) co_return;
  const std::string connect = std::string("CONNECT ") + kHost + ":443 HTTP/1.1\r\nHost: " + kHost + ":443\r\n\r\n";
  auto [writeError, written] =
      co_await asio::async_write(stream->next_layer(), asio::buffer(connect), asio::as_tuple(asio::use_awaitable));
  if (writeError) co_return;
  std::string reply;
  auto [readError, headerEnd] = co_await asio::async_read_until(stream->next_layer(), asio::dynamic_buffer(reply),
                                                                "\r\n\r\n", asio::as_tuple(asio::use_awaitable));
  // The proxy must answer with a 200 status line before TLS starts; anything else, or the
  // connection closing first, counts as a failed handshake.
  if (readError || !reply.starts_with("HTTP/1.1 200 ")) co_return;
  // SNI tells the daemon which host to make a leaf for, and the verify callback then requires that
  // leaf to name kHost.
  SSL_set_tlsext_host_name(stream->native_handle(), kHost);
  stream->set_verify_callback(ssl::host_name_verification(kHost));
  auto [handshakeError] =
      co_await stream->async_handshake(ssl::stream_base::client, asio::as_tuple(asio::use_awaitable));
  if (handshakeError) co_return;
  held.push_back(std::move(stream));
}

// `clients` handshakes at once; every connection is held until the last has
// finished, then all close.
Burst runBurst(uint16_t proxyPort, const std::string& rootFile, int clients) {
  asio::io_context io;
  // A fresh client context is made per burst, trusting the daemon's root from its state directory.
  ssl::context context(ssl::context::tls_client);
  context.set_verify_mode(ssl::verify_peer);
  context.load_verify_file(rootFile);
  static const unsigned char kAlpn[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
  SSL_CTX_set_alpn_protos(context.native_handle(), kAlpn, sizeof kAlpn);
  std::vector<std::unique_ptr<TlsClientStream>> held;
  held.reserve(static_cast<size_t>(clients));
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < clients; ++i) {
    // All coroutines share `held` by reference; they all run on the single thread inside io.run,
    // so their pushes never overlap.
    asio::co_spawn(io, handshakeOnce(io, context, proxyPort, held), asio::detached);
  }
  // Returns once every coroutine has finished. The measured time covers connecting and handshaking
  // but not closing, since `held` is destroyed only when this function returns.
  io.run();
  Burst burst;
  burst.handshakes = static_cast<int>(held.size());
  burst.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return burst;
}

struct Figures {
  double startMb = 0;
  std::vector<double> afterBurstMb;  // a second after the burst
  std::vector<double> idleMb;        // after the daemon idled for a while
  double peakMb = 0;
  int failedHandshakes = 0;
  double slowestBurstSeconds = 0;
  std::string split;  // of the resident set after the last burst
};

// Converts kilobytes to mebibytes: 51200 kB gives 50.0.
double mb(int64_t kb) { return static_cast<double>(kb) / 1024.0; }

// Returns false only when the daemon never reported a proxy port; a non-zero exit status is
// printed but still counts as a measurement.
bool measure(const std::string& binary, const std::string& hostsFile, int bursts, int clients, Figures& out) {
  const std::string dir = makeTempDir();
  const std::vector<std::string> args = {"--state-dir",    dir + "/state", "--anthropic-port", "0",
                                         "--openai-port",  "0",            "--control-port",   "0",
                                         "--intercept",    "chatgpt",      "--intercept-port", "0"};
  DaemonChild daemon(args, binary, hostsFile);
  const std::string banner = daemon.readBanner(kInterceptBannerEnd);
  const uint16_t proxyPort = portAfter(banner, "\nIntercepting on http://127.0.0.1:");
  if (proxyPort == 0) {
    std::fprintf(stderr, "velmorad (%s) did not start intercepting\n", binary.empty() ? "this build" : binary.c_str());
    return false;
  }
  std::this_thread::sleep_for(std::chrono::seconds(3));
  out.startMb = mb(daemon.residentKb());
  for (int i = 0; i < bursts; ++i) {
    const Burst burst = runBurst(proxyPort, dir + "/state/mitm-root.pem", clients);
    // Clients whose handshake did not complete; with 1000 clients and 990 held, 10 are added.
    out.failedHandshakes += clients - burst.handshakes;
    out.slowestBurstSeconds = std::max(out.slowestBurstSeconds, burst.seconds);
    std::this_thread::sleep_for(std::chrono::seconds(1));
    out.afterBurstMb.push_back(mb(daemon.residentKb()));
    // Sleeps the rest of kIdle so the idle reading falls kIdle after the burst ended: with 12 s,
    // that is 1 s plus 11 s.
    std::this_thread::sleep_for(kIdle - std::chrono::seconds(1));
    out.idleMb.push_back(mb(daemon.residentKb()));
  }
  // Peak is read once, after all bursts, so it covers startup and every burst together.
  out.peakMb = mb(daemon.peakResidentKb());
  out.split = daemon.residentSplit();
  const int status = daemon.stop();
  std::filesystem::remove_all(dir);
  if (status != 0) std::fprintf(stderr, "velmorad exited with status %d\n", status);
  return true;
}

}  // namespace

int runTlsMemory(const std::string& reference, int bursts, int clients) {
  const std::string hostsDir = makeTempDir();
  const std::string hostsFile = hostsDir + "/hosts";
  // Each DaemonChild is handed this file as its hosts file, which maps both localhost and kHost to
  // 127.0.0.1.
  std::ofstream(hostsFile) << "127.0.0.1 localhost\n127.0.0.1 " << kHost << "\n";

  struct Column {
    std::string name;
    std::string binary;
    Figures figures;
  };
  std::vector<Column> columns;
  // The reference column comes first, so the reference binary is measured before this build.
  if (!reference.empty()) columns.push_back({"reference", reference, {}});
  columns.push_back({"this build", "", {}});
  for (Column& column : columns) {
    // A single daemon that never starts intercepting ends the whole run with status 1 before
    // anything is printed.
    if (!measure(column.binary, hostsFile, bursts, clients, column.figures)) return 1;
  }
  std::filesystem::remove_all(hostsDir);

  std::printf("velmorad --intercept chatgpt: resident memory over bursts of %d intercepted TLS handshakes at once\n"
              "(each burst's connections close together; read 1 s after the burst and after %d s idle)\n",
              clients, static_cast<int>(kIdle.count()));
  std::printf("  %-24s", "");
  for (const Column& column : columns) std::printf("  %-12s %12s", (column.name + ":").c_str(), "");
  std::printf("\n  %-24s", "");
  for (size_t i = 0; i < columns.size(); ++i) std::printf("  %12s %12s", "after 1 s", "idle");
  std::printf("\n  %-24s", "before the first burst");
  for (const Column& column : columns) std::printf("  %12s %9.1f MB", "", column.figures.startMb);
  for (int i = 0; i < bursts; ++i) {
    std::printf("\n  %-24s", ("burst " + std::to_string(i + 1)).c_str());
    for (const Column& column : columns) {
      // Each measure pushes one afterBurstMb and one idleMb value per burst, so index i exists in
      // every column.
      const auto at = static_cast<size_t>(i);
      std::printf("  %9.1f MB %9.1f MB", column.figures.afterBurstMb[at], column.figures.idleMb[at]);
    }
  }
  std::printf("\n  %-24s", "peak (VmHWM)");
  for (const Column& column : columns) std::printf("  %9.1f MB %12s", column.figures.peakMb, "");
  std::printf("\n  %-24s", "failed handshakes");
  for (const Column& column : columns) std::printf("  %12d %12s", column.figures.failedHandshakes, "");
  std::printf("\n  %-24s", "slowest burst");
  for (const Column& column : columns) std::printf("  %10.2f s %12s", column.figures.slowestBurstSeconds, "");
  std::printf("\n");
  for (const Column& column : columns) {
    std::printf("  %s, after the last burst: %s\n", column.name.c_str(), column.figures.split.c_str());
  }
  return 0;
}

}  // namespace velmora::bench
