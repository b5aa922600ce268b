/*
 * Measures how long a new request waits at a velmorad whose listeners hold many silent
 * connections. measure starts the daemon under a soft descriptor limit lowered by LoweredLimit and
 * reads both ports from its banner. It then opens `idle` sockets to the Anthropic listener and
 * times one request there with answeredAfter, then does the same on the control port while the
 * first sockets stay open. runIdleClients raises this process's own limit first and prints one row
 * per binary, the reference before this build.
 */
#include "bench/daemon_load/idle_clients.h"

#include <sys/resource.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

#include "bench/daemon_load/bench_clock.h"
#include "bench/daemon_load/daemon_child.h"
#include "bench/daemon_load/http_client.h"

namespace velmora::bench {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using asio::ip::tcp;

constexpr int kPatienceSeconds = 60;

// Milliseconds until `request` on a new connection is answered, whatever
// the answer; negative when it is not within the patience.
double answeredAfter(uint16_t port, const HttpRequest& request) {
  const auto start = Clock::now();
  asio::io_context io;
  tcp::socket socket(io);
  boost::beast::flat_buffer buffer;
  HttpResponse response;
  bool answered = false;
  // Connect, write and read run as a chain of handlers on a private io_context; `answered` is set
  // only when the read completes without error, so the daemon's 502 still counts as an answer,
  // while a refused connection or a stalled read leaves -1.
  socket.async_connect(tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), port), [&](boost::system::error_code ec) {
    if (ec) return;
    http::async_write(socket, request, [&](boost::system::error_code writeError, size_t) {
      if (writeError) return;
      http::async_read(socket, buffer, response,
                       [&](boost::system::error_code readError, size_t) { answered = !readError; });
    });
  });
  io.run_for(std::chrono::seconds(kPatienceSeconds));
  return answered ? msSince(start) : -1;
}

// Lowers the soft descriptor limit for as long as it lives.
class LoweredLimit {
 public:
  // The new soft limit never rises above the current one, and the hard limit stays as it was, so
  // the destructor can put back the saved soft limit.
  explicit LoweredLimit(rlim_t to) {
    ::getrlimit(RLIMIT_NOFILE, &saved_);
    rlimit lowered = saved_;
    lowered.rlim_cur = std::min(to, saved_.rlim_cur);
    ::setrlimit(RLIMIT_NOFILE, &lowered);
  }
  ~LoweredLimit() { ::setrlimit(RLIMIT_NOFILE, &saved_); }

 private:
  rlimit saved_{};
};

struct Waits {
  double provider = 0;
  double control = 0;
};

Waits measure(const std::string& binary, int idle) {
  const std::string dir = makeTempDir();
  // The daemon gets the usual limit of 1024 descriptors, and with it 154
  // places a provider listener.
  std::optional<LoweredLimit> usual(std::in_place, 1024);
  // Nothing listens on port 9: the provider's answer is the daemon's own 502.
  DaemonChild daemon({"--state-dir", dir, "--anthropic-port", "0", "--openai-port", "0", "--control-port", "0",
                      "--anthropic-upstream", "http://127.0.0.1:9", "--openai-upstream", "http://127.0.0.1:9"},
                     binary);
  // Restored once the child has started, so only the daemon was started under 1024 and this
  // process gets back the room it set for its own idle sockets.
  usual.reset();
  const std::string banner = daemon.readBanner(kMonitorBannerEnd);
  const uint16_t control = portAfter(banner, "  control    http://127.0.0.1:");
  const uint16_t anthropic = portAfter(banner, "ANTHROPIC_BASE_URL=http://127.0.0.1:");
  asio::io_context io;
  // Held until measure returns, so the idle clients on the provider listener are still connected
  // while the control port is measured.
  std::vector<std::unique_ptr<tcp::socket>> held;
  Waits waits;
  // Provider listener first, then the control port; with idle = 500, the control request meets
  // 1,000 held sockets.
  for (const bool toControl : {false, true}) {
    const uint16_t port = toControl ? control : anthropic;
    for (int i = 0; i < idle; ++i) {
      held.push_back(std::make_unique<tcp::socket>(io));
      held.back()->connect(tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), port));
    }
    HttpRequest request = getRequest(toControl ? "/healthz" : "/v1/models", port, "");
    (toControl ? waits.control : waits.provider) = answeredAfter(port, request);
  }
  daemon.stop();
  std::filesystem::remove_all(dir);
  return waits;
}

}  // namespace

int runIdleClients(const std::string& reference, int idle) {
  // Room for this process's idle clients.
  rlimit limit{};
  ::getrlimit(RLIMIT_NOFILE, &limit);
  // This process holds `idle` sockets per port plus spare descriptors; for example, idle = 1000
  // asks for 2,256, capped at the hard limit.
  limit.rlim_cur = std::min<rlim_t>(limit.rlim_max, static_cast<rlim_t>(2 * idle + 256));
  ::setrlimit(RLIMIT_NOFILE, &limit);
  std::printf("a new request to a daemon with %d idle clients on a provider listener and %d on the control port\n",
              idle, idle);
  std::printf("  %-12s %22s %22s   (-1: no answer within %d s)\n", "velmorad", "provider request (ms)",
              "/healthz (ms)", kPatienceSeconds);
  const auto row = [&](const char* name, const std::string& binary) {
    const Waits waits = measure(binary, idle);
    std::printf("  %-12s %22.1f %22.1f\n", name, waits.provider, waits.control);
    std::fflush(stdout);
  };
  if (!reference.empty()) row("reference", reference);
  row("this build", "");
  return 0;
}

}  // namespace velmora::bench
