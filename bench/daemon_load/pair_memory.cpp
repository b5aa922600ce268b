/*
 * Measures the resident memory a protecting velmorad adds per protected value. Each load starts a
 * fresh BenchDaemon against the shared SampleUpstream and reads the resident size after a second
 * at rest. It then sends its requests, waits kSettle for freed memory to be given back, and reads
 * the size again. runPairMemory runs every load for each side in alternating order and prints the
 * median of each Growth field.
 */
#include "bench/daemon_load/pair_memory.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bench/daemon_load/bench_daemon.h"
#include "bench/daemon_load/daemon_child.h"
#include "bench/daemon_load/http_client.h"
#include "bench/daemon_load/pasted_list.h"
#include "bench/daemon_load/sample_upstream.h"

namespace velmora::bench {
namespace {

namespace http = boost::beast::http;
using nlohmann::json;

constexpr int kPastedRows = 20000;
constexpr int kConversations = 10000;
// The daemon looks at its freed memory every ten seconds and gives it back.
constexpr auto kSettle = std::chrono::seconds(11);

// Throws on any status but 200, so a failed request ends the measurement instead of giving figures
// for load the daemon never handled.
void post(HttpConnection& connection, const HttpRequest& request) {
  const HttpResponse response = connection.exchange(request);
  if (response.result_int() != 200) {
    throw std::runtime_error("status " + std::to_string(response.result_int()) + ": " + response.body().substr(0, 300));
  }
}

// Resident memory when idle, after the load, and the growth per value.
struct Growth {
  double idleMb = 0;
  double afterMb = 0;
  double perValue = 0;  // bytes
};

Growth pastedList(const std::string& binary, uint16_t upstream, bool names) {
  BenchDaemon daemon(binary, true, upstream, names ? std::vector<std::string>{"--names"} : std::vector<std::string>{});
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const double idle = daemon.residentBytes();
  HttpConnection connection(daemon.port());
  post(connection, messagesRequest({mixedRows(kPastedRows)}, daemon.port()));
  std::this_thread::sleep_for(kSettle);
  const double after = daemon.residentBytes();
  // At least 1, so a daemon that reports nothing protected gives the raw growth in bytes rather
  // than a division by zero.
  const double values = static_cast<double>(std::max<int64_t>(daemon.entitiesProtected(), 1));
  return {idle / 1048576.0, after / 1048576.0, (after - idle) / values};
}

// Each conversation names an address in its first turn and another in its
// second, which resends the first with the answer to it: two values.
Growth conversations(const std::string& binary, uint16_t upstream) {
  BenchDaemon daemon(binary, true, upstream);
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const double idle = daemon.residentBytes();
  HttpConnection connection(daemon.port());
  for (int c = 0; c < kConversations; ++c) {
    const std::string id = std::to_string(c);
    std::vector<std::string> texts = {"[" + id + "] please write to user" + id + "@example.org about it"};
    post(connection, messagesRequest(texts, daemon.port()));
    // The second request carries three messages: the first text again, the assistant's answer, and
    // the text with the second address.
    texts.push_back("Sure, what should it say?");
    texts.push_back("That the meeting moved; cc colleague" + id + "@example.net.");
    post(connection, messagesRequest(texts, daemon.port()));
  }
  std::this_thread::sleep_for(kSettle);
  const double after = daemon.residentBytes();
  // Divided by the known count, not by entitiesProtected: two addresses per conversation, so
  // 10,000 conversations give 20,000 values.
  return {idle / 1048576.0, after / 1048576.0, (after - idle) / (2.0 * kConversations)};
}

// Upper median: with four runs it takes the third smallest value.
double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values.empty() ? 0 : values[values.size() / 2];
}

}  // namespace

int runPairMemory(const std::string& reference, const std::string& samplesDir, int runs) {
  struct Side {
    std::string name;
    std::string binary;  // empty: this build
  };
  std::vector<Side> sides = {{"this build", ""}};
  if (!reference.empty()) sides.push_back({"reference", reference});
  SampleUpstream upstream(loadSampleAnswers(samplesDir), "", 4);
  std::printf("resident memory a protecting velmorad keeps per value, median of %d; columns:", runs);
  for (const Side& side : sides) {
    std::printf(" %s%s", side.name.c_str(), side.binary.empty() ? "" : (" = " + side.binary).c_str());
  }
  std::printf("\n");
  struct Load {
    const char* what;
    const char* per;
    std::function<Growth(const std::string&)> run;
  };
  // The lambdas capture upstream by reference; they are called only within this function, while
  // upstream lives.
  const std::vector<Load> loads = {
      {"--protect: pasted list of 20,000 rows", "pair",
       [&](const std::string& b) { return pastedList(b, upstream.port(), false); }},
      {"--protect --names: pasted list of 20,000 rows", "pair",
       [&](const std::string& b) { return pastedList(b, upstream.port(), true); }},
      {"--protect: 10,000 two-turn conversations", "value",
       [&](const std::string& b) { return conversations(b, upstream.port()); }},
  };
  for (const Load& load : loads) {
    std::vector<std::vector<Growth>> all(sides.size());
    // The sides take turns, so that a busy moment of the machine falls on both.
    for (int run = 0; run < runs; ++run) {
      for (size_t k = 0; k < sides.size(); ++k) {
        // Even runs go in list order and odd runs in reverse, so with two sides run 0 starts with
        // this build and run 1 with the reference.
        const size_t s = run % 2 == 0 ? k : sides.size() - 1 - k;
        all[s].push_back(load.run(sides[s].binary));
      }
    }
    std::printf(" %s\n", load.what);
    // `field` points to a Growth member, so one routine prints all three rows, with one median per
    // side in the sides' order.
    const auto row = [&](const std::string& what, const char* unit, double Growth::*field) {
      std::printf("  %-40s", what.c_str());
      for (const auto& figures : all) {
        std::vector<double> values;
        for (const Growth& g : figures) values.push_back(g.*field);
        std::printf(" %10.1f %-2s", median(values), unit);
      }
      std::printf("\n");
    };
    row("resident when idle", "MB", &Growth::idleMb);
    row("resident after it", "MB", &Growth::afterMb);
    row(std::string("resident added per ") + load.per, "B", &Growth::perValue);
    std::fflush(stdout);
  }
  return 0;
}

}  // namespace velmora::bench
