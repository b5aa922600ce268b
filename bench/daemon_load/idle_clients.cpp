#include "bench/daemon_load/idle_clients.h"

#include <sys/resource.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <vector>

#include "bench/daemon_load/bench_clock.h"
#include "bench/daemon_load/daemon_child.h"
#include "bench/daemon_load/http_client.h"

namespace velmora::bench {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using asio::ip::tcp;

// Milliseconds until `request` on a new connection is answered, whatever
// the answer; negative when it fails.
double answeredAfter(uint16_t port, const HttpRequest& request) {
  const auto start = Clock::now();
  try {
    HttpConnection connection(port);
    connection.exchange(request);
  } catch (const std::exception&) {
    return -1;
  }
  return msSince(start);
}

struct Waits {
  double provider = 0;
  double control = 0;
};

Waits measure(const std::string& binary, int idle) {
  const std::string dir = makeTempDir();
  // Nothing listens on port 9: the provider's answer is the daemon's own 502.
  DaemonChild daemon({"--state-dir", dir, "--anthropic-port", "0", "--openai-port", "0", "--control-port", "0",
                      "--anthropic-upstream", "http://127.0.0.1:9", "--openai-upstream", "http://127.0.0.1:9"},
                     binary);
  const std::string banner = daemon.readBanner(kMonitorBannerEnd);
  const uint16_t control = portAfter(banner, "  control    http://127.0.0.1:");
  const uint16_t anthropic = portAfter(banner, "ANTHROPIC_BASE_URL=http://127.0.0.1:");
  asio::io_context io;
  std::vector<std::unique_ptr<tcp::socket>> held;
  Waits waits;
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
  // Room for this process's idle clients, and the daemon's listeners get
  // what the usual limit of 1024 gives them.
  rlimit limit{};
  ::getrlimit(RLIMIT_NOFILE, &limit);
  limit.rlim_cur = std::min<rlim_t>(limit.rlim_max, static_cast<rlim_t>(2 * idle + 256));
  ::setrlimit(RLIMIT_NOFILE, &limit);
  std::printf("a new request to a daemon with %d idle clients on a provider listener and %d on the control port\n",
              idle, idle);
  std::printf("  %-12s %22s %22s\n", "velmorad", "provider request (ms)", "/healthz (ms)");
  const auto row = [&](const char* name, const std::string& binary) {
    const Waits waits = measure(binary, idle);
    std::printf("  %-12s %22.1f %22.1f\n", name, waits.provider, waits.control);
  };
  if (!reference.empty()) row("reference", reference);
  row("this build", "");
  return 0;
}

}  // namespace velmora::bench
