// Loopback load on the forwarding proxy: a fake provider (a JSON answer and
// an event stream), the proxy's listener in monitor mode in front of it, and
// a load client that compares the direct path with each proxy side by side.
//
//   velmora_proxy_bench serve [--ports-file FILE] [--events N] [--event-gap-us N] [--upstream-threads N]
//       starts both fake providers and a listener in front of each (one
//       event-loop thread for the listeners), writes their ports to FILE and
//       runs until SIGINT or SIGTERM.
//   velmora_proxy_bench load --path NAME:JSONPORT:STREAMPORT ... [--rounds N] [--seconds S]
//       [--warmup S] [--clients 1,32] [--threads N] [--raw FILE] [--email ADDRESS]
//       runs every scenario on every path, the first path being the direct
//       one the others are measured against, and prints medians over rounds;
//       with --email the requests name that address.
//   velmora_proxy_bench streams --stream-port P [--json-port P] [--streams N] [--turn-clients N]
//       [--seconds S] [--warmup S] [--email ADDRESS] [--vary-email yes] [--turn-conversations fresh|shared]
//       [--label NAME]
//       several event streams at once while other clients finish JSON turns;
//       prints the time to first event and between events as one line (what
//       bench/stream_sync_delay.sh puts side by side). With fresh turn
//       conversations (the default) each JSON turn opens a conversation of its
//       own; shared ones all continue the streams' conversation.

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "bench/proxy_load/bench_upstream.h"
#include "bench/proxy_load/load_client.h"
#include "observe/price_table.h"
#include "proxy/listener_config.h"
#include "proxy/proxy_server.h"

namespace velmora::bench {
namespace {

using Args = std::vector<std::string>;

// The value after `name`, or `fallback`; every --name takes one value.
std::string option(const Args& args, std::string_view name, std::string fallback) {
  for (size_t i = 0; i + 1 < args.size(); ++i) {
    if (args[i] == name) return args[i + 1];
  }
  return fallback;
}

std::vector<std::string> options(const Args& args, std::string_view name) {
  std::vector<std::string> values;
  for (size_t i = 0; i + 1 < args.size(); ++i) {
    if (args[i] == name) values.push_back(args[i + 1]);
  }
  return values;
}

std::vector<std::string> split(std::string_view text, char separator) {
  std::vector<std::string> parts;
  size_t at = 0;
  for (;;) {
    const size_t end = text.find(separator, at);
    parts.emplace_back(text.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at));
    if (end == std::string_view::npos) return parts;
    at = end + 1;
  }
}

std::string loadAverage() {
  std::ifstream in("/proc/loadavg");
  std::string one, five, fifteen;
  in >> one >> five >> fifteen;
  return one + " " + five + " " + fifteen;
}

// ---------------------------------------------------------------- serve

int serve(const Args& args) {
  const int64_t events = std::stoll(option(args, "--events", "200"));
  const auto gap = std::chrono::microseconds(std::stoll(option(args, "--event-gap-us", "0")));
  const int64_t upstreamThreads = std::stoll(option(args, "--upstream-threads", "2"));
  const std::string portsFile = option(args, "--ports-file", "");

  // Signals are taken by sigwait below, never by a handler on another thread.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  BenchUpstream jsonUpstream(jsonAnswer(), upstreamThreads);
  BenchUpstream streamUpstream(streamAnswer(events, gap), upstreamThreads);

  std::atomic<int64_t> turns{0};
  const PriceTable prices = defaultPriceTable();
  boost::asio::io_context loop(1);
  auto guard = boost::asio::make_work_guard(loop);
  auto listenerFor = [&](uint16_t upstreamPort) {
    ListenerConfig config;
    config.upstreamHost = "127.0.0.1";
    config.upstreamPort = upstreamPort;
    config.upstreamTls = false;
    config.app = "bench";
    config.mode = 0;
    auto server = std::make_unique<ProxyServer>(
        loop, std::move(config), &prices, [&turns](TurnRecord) { turns.fetch_add(1, std::memory_order_relaxed); },
        nullptr, nullptr);
    server->start();
    return server;
  };
  std::unique_ptr<ProxyServer> jsonListener = listenerFor(jsonUpstream.port());
  std::unique_ptr<ProxyServer> streamListener = listenerFor(streamUpstream.port());
  std::thread loopThread([&loop] {
    // Named so that top and perf tell the listeners' thread from the fakes'.
    pthread_setname_np(pthread_self(), "velmora-proxy");
    loop.run();
  });

  std::ostringstream ports;
  ports << "json_upstream=" << jsonUpstream.port() << "\n"
        << "stream_upstream=" << streamUpstream.port() << "\n"
        << "velmora_json=" << jsonListener->port() << "\n"
        << "velmora_stream=" << streamListener->port() << "\n";
  if (portsFile.empty()) {
    std::cout << ports.str() << std::flush;
  } else {
    // Written whole under another name first: whoever waits for the file
    // never reads half of it.
    const std::string partial = portsFile + ".partial";
    std::ofstream(partial) << ports.str();
    std::rename(partial.c_str(), portsFile.c_str());
  }

  int received = 0;
  sigwait(&stopSignals, &received);
  loop.stop();
  loopThread.join();
  std::cerr << "velmora listeners recorded " << turns.load() << " turns\n";
  return 0;
}

// ---------------------------------------------------------------- load

struct Path {
  std::string name;
  uint16_t jsonPort = 0;
  uint16_t streamPort = 0;
};

struct Scenario {
  std::string name;
  bool stream = false;
  int64_t clients = 1;
};

// One run's figures, latencies in microseconds.
struct Figures {
  double rps = 0;
  double p50 = 0;
  double p99 = 0;
  double firstEventP50 = 0;
  double firstEventP99 = 0;
  int64_t errors = 0;
};

// With an address, the last message names it, as a protected request would.
// A question number makes the first message, and so the conversation, a new
// one.
std::string messagesRequest(bool stream, const std::string& email, int64_t question = -1) {
  std::string body = R"({"model":"claude-sonnet-4-5","max_tokens":1024,)";
  if (stream) body += R"("stream":true,)";
  body +=
      R"("system":"You are a concise assistant.","messages":[{"role":"user","content":"What is the capital )"
      R"(of France? Answer in two sentences and mention how long it has been the capital.)";
  if (question >= 0) body += " (question " + std::to_string(question) + ")";
  body +=
      R"("},{"role":"assistant","content":"Paris."},{"role":"user","content":"And roughly how many people )"
      R"(live there? Keep it short, please.)";
  if (!email.empty()) body += " Send the answer to " + email + " as well.";
  body += R"("}]})";
  std::string request = "POST /v1/messages HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  request += "Content-Type: application/json\r\nAccept: application/json\r\n";
  request += "x-api-key: sk-bench-not-a-real-key\r\nanthropic-version: 2023-06-01\r\n";
  request += "User-Agent: velmora-proxy-bench\r\n";
  request += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  request += body;
  return request;
}

double micros(int64_t ns) { return static_cast<double>(ns) / 1000.0; }

double median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const size_t mid = values.size() / 2;
  return values.size() % 2 == 1 ? values[mid] : (values[mid - 1] + values[mid]) / 2;
}

std::string fixed(double value, int decimals = 0) {
  char text[64];
  std::snprintf(text, sizeof text, "%.*f", decimals, value);
  return text;
}

std::string signedFixed(double value, int decimals = 0) {
  char text[64];
  std::snprintf(text, sizeof text, "%+.*f", decimals, value);
  return text;
}

std::string pad(std::string text, size_t width) {
  if (text.size() < width) text.insert(0, width - text.size(), ' ');
  return text;
}

int load(const Args& args) {
  std::vector<Path> paths;
  for (const std::string& spec : options(args, "--path")) {
    const std::vector<std::string> parts = split(spec, ':');
    if (parts.size() != 3) throw std::invalid_argument("--path takes NAME:JSONPORT:STREAMPORT, got " + spec);
    paths.push_back({parts[0], static_cast<uint16_t>(std::stoi(parts[1])), static_cast<uint16_t>(std::stoi(parts[2]))});
  }
  if (paths.empty()) throw std::invalid_argument("at least one --path is needed; the first is the direct one");
  const int64_t rounds = std::stoll(option(args, "--rounds", "3"));
  const double seconds = std::stod(option(args, "--seconds", "5"));
  const double warmup = std::stod(option(args, "--warmup", "1"));
  const int64_t threads = std::stoll(option(args, "--threads", "4"));
  const std::string rawFile = option(args, "--raw", "");
  std::vector<Scenario> scenarios;
  for (const std::string& kind : split(option(args, "--kinds", "json,stream"), ',')) {
    for (const std::string& clients : split(option(args, "--clients", "1,32"), ',')) {
      if (kind != "json" && kind != "stream") throw std::invalid_argument("--kinds takes json and stream, got " + kind);
      const int64_t n = std::stoll(clients);
      const bool stream = kind == "stream";
      scenarios.push_back({std::string(stream ? "event stream" : "JSON answer") + ", " + clients +
                               (n == 1 ? " client" : " clients"),
                           stream, n});
    }
  }

  const std::string email = option(args, "--email", "");
  const std::string jsonRequest = messagesRequest(false, email);
  const std::string streamRequest = messagesRequest(true, email);
  const std::string loadBefore = loadAverage();

  // runs[scenario][path] holds one Figures per round. Paths take turns in a
  // rotating order so that a burst of outside load does not always land on
  // the same one.
  std::vector<std::vector<std::vector<Figures>>> runs(scenarios.size(), std::vector<std::vector<Figures>>(paths.size()));
  std::ofstream raw;
  if (!rawFile.empty()) {
    raw.open(rawFile);
    raw << "round\tscenario\tpath\trps\tp50_us\tp99_us\tfirst_event_p50_us\tfirst_event_p99_us\terrors\n";
  }
  for (int64_t round = 0; round < rounds; ++round) {
    for (size_t s = 0; s < scenarios.size(); ++s) {
      const Scenario& scenario = scenarios[s];
      for (size_t k = 0; k < paths.size(); ++k) {
        const size_t p = (k + static_cast<size_t>(round)) % paths.size();
        const Path& path = paths[p];
        LoadSpec spec;
        spec.port = scenario.stream ? path.streamPort : path.jsonPort;
        if (spec.port == 0) continue;
        spec.request = scenario.stream ? streamRequest : jsonRequest;
        spec.connections = scenario.clients;
        spec.threads = std::min(threads, scenario.clients);
        spec.warmupSeconds = warmup;
        spec.seconds = seconds;
        const LoadResult result = runLoad(spec);
        Figures figures;
        figures.rps = result.requestsPerSecond();
        figures.p50 = micros(quantile(result.latencyNs, 0.50));
        figures.p99 = micros(quantile(result.latencyNs, 0.99));
        figures.firstEventP50 = micros(quantile(result.firstEventNs, 0.50));
        figures.firstEventP99 = micros(quantile(result.firstEventNs, 0.99));
        figures.errors = result.errors;
        runs[s][p].push_back(figures);
        std::cerr << "round " << round + 1 << "/" << rounds << "  " << scenario.name << "  " << path.name << ": "
                  << fixed(figures.rps) << " req/s, p50 " << fixed(figures.p50, 1) << " us, p99 "
                  << fixed(figures.p99, 1) << " us";
        if (scenario.stream) std::cerr << ", first event p50 " << fixed(figures.firstEventP50, 1) << " us";
        if (result.errors > 0) std::cerr << ", " << result.errors << " errors";
        if (result.status != 200) std::cerr << ", status " << result.status;
        std::cerr << "\n";
        if (raw) {
          raw << round + 1 << "\t" << scenario.name << "\t" << path.name << "\t" << fixed(figures.rps) << "\t"
              << fixed(figures.p50, 1) << "\t" << fixed(figures.p99, 1) << "\t" << fixed(figures.firstEventP50, 1)
              << "\t" << fixed(figures.firstEventP99, 1) << "\t" << result.errors << "\n";
        }
      }
    }
  }

  auto medianOf = [](const std::vector<Figures>& list, double Figures::*field) {
    std::vector<double> values;
    for (const Figures& f : list) values.push_back(f.*field);
    return median(values);
  };
  // The added figure is taken per round against that round's direct run,
  // then the median of those.
  auto addedOf = [](const std::vector<Figures>& list, const std::vector<Figures>& direct, double Figures::*field) {
    std::vector<double> values;
    for (size_t r = 0; r < list.size() && r < direct.size(); ++r) values.push_back(list[r].*field - direct[r].*field);
    return median(values);
  };

  std::cout << "\nloopback, " << std::thread::hardware_concurrency() << " cores; " << rounds << " rounds of "
            << fixed(seconds, 1) << " s (after " << fixed(warmup, 1)
            << " s warm-up) per cell, medians over rounds; latencies in microseconds, '+' columns are added over "
            << paths.front().name << "\nload average before: " << loadBefore << "; after: " << loadAverage()
            << "\n";
  std::map<std::string, double> headline;
  for (size_t s = 0; s < scenarios.size(); ++s) {
    const Scenario& scenario = scenarios[s];
    std::cout << "\n" << scenario.name << "\n"
              << "  path          req/s      p50      p99     +p50     +p99";
    if (scenario.stream) std::cout << "   event p50  event p99  +event p50  +event p99";
    std::cout << "  errors\n";
    for (size_t p = 0; p < paths.size(); ++p) {
      const std::vector<Figures>& list = runs[s][p];
      if (list.empty()) continue;
      const std::vector<Figures>& direct = runs[s][0];
      const double rps = medianOf(list, &Figures::rps);
      const double added50 = addedOf(list, direct, &Figures::p50);
      const double added99 = addedOf(list, direct, &Figures::p99);
      int64_t errors = 0;
      for (const Figures& f : list) errors += f.errors;
      std::cout << "  " << paths[p].name << std::string(paths[p].name.size() < 10 ? 10 - paths[p].name.size() : 0, ' ')
                << pad(fixed(rps), 9) << pad(fixed(medianOf(list, &Figures::p50), 1), 9)
                << pad(fixed(medianOf(list, &Figures::p99), 1), 9)
                << pad(p == 0 ? "-" : signedFixed(added50, 1), 9) << pad(p == 0 ? "-" : signedFixed(added99, 1), 9);
      const double addedEvent50 = addedOf(list, direct, &Figures::firstEventP50);
      if (scenario.stream) {
        std::cout << pad(fixed(medianOf(list, &Figures::firstEventP50), 1), 12)
                  << pad(fixed(medianOf(list, &Figures::firstEventP99), 1), 11)
                  << pad(p == 0 ? "-" : signedFixed(addedEvent50, 1), 12)
                  << pad(p == 0 ? "-" : signedFixed(addedOf(list, direct, &Figures::firstEventP99), 1), 12);
      }
      std::cout << pad(std::to_string(errors), 8) << "\n";
      const std::string key = scenario.name + "|" + paths[p].name;
      headline[key + "|rps"] = rps;
      headline[key + "|+p50"] = added50;
      headline[key + "|+event p50"] = addedEvent50;
    }
  }

  // The goals, for the proxy under test against the direct path and the
  // reference proxy.
  const std::string proxy = option(args, "--proxy", "velmora");
  const std::string reference = option(args, "--reference", "nginx");
  std::cout << "\ngoals for " << proxy << "\n";
  auto find = [&](const std::string& key) -> std::optional<double> {
    const auto it = headline.find(key);
    if (it == headline.end()) return std::nullopt;
    return it->second;
  };
  auto verdict = [](bool met) { return met ? "met" : "NOT met"; };
  for (const Scenario& scenario : scenarios) {
    const std::string key = scenario.name + "|" + proxy;
    if (!scenario.stream && scenario.clients == 1) {
      if (const auto added = find(key + "|+p50")) {
        std::cout << "  added p50, " << scenario.name << ": " << fixed(*added, 1) << " us (goal < 150 us): "
                  << verdict(*added < 150) << "\n";
      }
    }
    if (scenario.clients > 1) {
      const auto ours = find(key + "|rps");
      const auto theirs = find(scenario.name + "|" + reference + "|rps");
      if (ours && theirs && *theirs > 0) {
        const double share = *ours / *theirs;
        std::cout << "  req/s against " << reference << ", " << scenario.name << ": " << fixed(100 * share, 0)
                  << "% (goal >= 70%): " << verdict(share >= 0.70) << "\n";
      }
    }
    if (scenario.stream) {
      if (const auto added = find(key + "|+event p50")) {
        std::cout << "  added time to first event (p50), " << scenario.name << ": " << fixed(*added, 1)
                  << " us (goal < 1000 us): " << verdict(*added < 1000) << "\n";
      }
    }
  }
  return 0;
}

// ---------------------------------------------------------------- streams

// An address made distinct by a number, so that each request names one the
// protection has not seen: ann.lee@corp-mail.io becomes ann.lee.7@corp-mail.io.
std::string numberedAddress(const std::string& email, int64_t n) {
  const size_t at = email.find('@');
  if (at == std::string::npos) return email;
  return email.substr(0, at) + "." + std::to_string(n) + email.substr(at);
}

// Several event streams at once on one path while other clients finish JSON
// turns beside them, so that records are written and committed meanwhile.
// Prints one tab-separated line: the label, streams completed, time to first
// event (p50, p99, max) and time between events (p50, p99, max) in
// microseconds, JSON turns a second and errors.
int streams(const Args& args) {
  const auto streamPort = static_cast<uint16_t>(std::stoul(option(args, "--stream-port", "0")));
  const auto jsonPort = static_cast<uint16_t>(std::stoul(option(args, "--json-port", "0")));
  if (streamPort == 0) throw std::invalid_argument("--stream-port is required");
  const int64_t streamCount = std::stoll(option(args, "--streams", "4"));
  const int64_t turnClients = std::stoll(option(args, "--turn-clients", "2"));
  const double seconds = std::stod(option(args, "--seconds", "5"));
  const double warmup = std::stod(option(args, "--warmup", "1"));
  const std::string email = option(args, "--email", "");
  const bool varyEmail = option(args, "--vary-email", "no") == "yes";
  const std::string turnConversations = option(args, "--turn-conversations", "fresh");
  if (turnConversations != "fresh" && turnConversations != "shared") {
    throw std::invalid_argument("--turn-conversations is fresh or shared");
  }
  const bool freshTurns = turnConversations == "fresh";
  const std::string label = option(args, "--label", "run");

  LoadSpec streamSpec;
  streamSpec.port = streamPort;
  streamSpec.request = messagesRequest(true, email);
  streamSpec.connections = streamCount;
  streamSpec.threads = 1;
  streamSpec.warmupSeconds = warmup;
  streamSpec.seconds = seconds;
  streamSpec.eventGaps = true;

  LoadSpec turnSpec;
  turnSpec.port = jsonPort;
  turnSpec.request = messagesRequest(false, email);
  if ((varyEmail && !email.empty()) || freshTurns) {
    // Started from the clock so that a later run names addresses, and opens
    // conversations, no run before it did.
    const int64_t base = std::chrono::duration_cast<std::chrono::milliseconds>(
                             std::chrono::system_clock::now().time_since_epoch())
                             .count() *
                         1000;
    const bool vary = varyEmail && !email.empty();
    turnSpec.requestFor = [email, base, vary, freshTurns](int64_t n) {
      return messagesRequest(false, vary ? numberedAddress(email, base + n) : email, freshTurns ? base + n : -1);
    };
  }
  turnSpec.connections = turnClients;
  turnSpec.threads = 1;
  turnSpec.warmupSeconds = warmup;
  turnSpec.seconds = seconds;

  LoadResult turns;
  std::thread turnThread;
  if (jsonPort != 0 && turnClients > 0) turnThread = std::thread([&] { turns = runLoad(turnSpec); });
  const LoadResult result = runLoad(streamSpec);
  if (turnThread.joinable()) turnThread.join();

  std::cout << label << "\t" << result.completed << "\t" << fixed(micros(quantile(result.firstEventNs, 0.50)), 1)
            << "\t" << fixed(micros(quantile(result.firstEventNs, 0.99)), 1) << "\t"
            << fixed(micros(quantile(result.firstEventNs, 1.0)), 1) << "\t"
            << fixed(micros(quantile(result.eventGapNs, 0.50)), 1) << "\t"
            << fixed(micros(quantile(result.eventGapNs, 0.99)), 1) << "\t"
            << fixed(micros(quantile(result.eventGapNs, 1.0)), 1) << "\t" << fixed(turns.requestsPerSecond())
            << "\t" << result.errors + turns.errors << "\n";
  if (result.status != 200 || (jsonPort != 0 && turnClients > 0 && turns.status != 200)) {
    std::cerr << "velmora_proxy_bench streams: status " << result.status << " (streams), " << turns.status
              << " (turns)\n";
  }
  return 0;
}

int usage() {
  std::cerr << "usage: velmora_proxy_bench serve [--ports-file FILE] [--events N] [--event-gap-us N] "
               "[--upstream-threads N]\n"
               "       velmora_proxy_bench load --path NAME:JSONPORT:STREAMPORT... [--rounds N] [--seconds S] "
               "[--warmup S] [--clients 1,32] [--kinds json,stream] [--threads N] [--raw FILE] [--proxy NAME] "
               "[--reference NAME] [--email ADDRESS]\n"
               "       velmora_proxy_bench streams --stream-port P [--json-port P] [--streams N] "
               "[--turn-clients N] [--seconds S] [--warmup S] [--email ADDRESS] [--vary-email yes] "
               "[--turn-conversations fresh|shared] [--label NAME]\n";
  return 2;
}

}  // namespace
}  // namespace velmora::bench

int main(int argc, char** argv) {
  using namespace velmora::bench;
  if (argc < 2) return usage();
  const std::string command = argv[1];
  const Args args(argv + 2, argv + argc);
  try {
    if (command == "serve") return serve(args);
    if (command == "load") return load(args);
    if (command == "streams") return streams(args);
  } catch (const std::exception& e) {
    std::cerr << "velmora_proxy_bench: " << e.what() << "\n";
    return 1;
  }
  return usage();
}
