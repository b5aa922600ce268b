#include "bench/daemon_load/shared_history.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/daemon_load/bench_clock.h"
#include "bench/daemon_load/daemon_child.h"
#include "bench/daemon_load/http_client.h"
#include "bench/daemon_load/sample_upstream.h"
#include "bench/detection_load/engine_stub.h"

namespace velmora::bench {
namespace {

namespace http = boost::beast::http;
using nlohmann::json;

constexpr std::string_view kEndpointBannerEnd = "Endpoint healthy: precision=int8\n";
constexpr auto kEngineDelay = std::chrono::milliseconds(20);
// The person the shared first message names: the engine finds her, and no
// request the provider sees may hold her name.
constexpr const char* kPerson = "Ingrid Halvorsen";
// New strings per request while a history is built: at most about 5 s of
// engine time, well within the daemon's deadline on either build.
constexpr size_t kGrowthStep = 200;

// The engine's finds: the person wherever the text names her (the texts are
// ASCII, so byte offsets are code-point offsets).
std::string engineFinds(const std::string& text) {
  const size_t at = text.find(kPerson);
  if (at == std::string::npos) return "[]";
  const size_t length = std::string_view(kPerson).size();
  return json::array({{{"type", "PERSON"},
                       {"text", kPerson},
                       {"confidence", 0.9},
                       {"startIndex", at},
                       {"endIndex", at + length}}})
      .dump();
}

// One velmorad --protect asking the engine, with its own state directory on
// the ordinary disk.
class Daemon {
 public:
  Daemon(const std::string& binary, uint16_t upstreamPort, const std::string& engineUrl) : dir_(makeTempDir()) {
    const std::string upstream = "http://127.0.0.1:" + std::to_string(upstreamPort);
    const std::vector<std::string> args = {"--state-dir",          dir_,     "--anthropic-port",  "0",
                                           "--openai-port",        "0",      "--control-port",    "0",
                                           "--anthropic-upstream", upstream, "--openai-upstream", upstream,
                                           "--protect",            "--model-endpoint",            engineUrl};
    child_ = std::make_unique<DaemonChild>(args, binary);
    anthropic_ = portAfter(child_->readBanner(kEndpointBannerEnd, std::chrono::seconds(60)),
                           "ANTHROPIC_BASE_URL=http://127.0.0.1:");
    if (anthropic_ == 0) {
      throw std::runtime_error("velmorad did not start: " + (binary.empty() ? "this build" : binary));
    }
  }
  ~Daemon() {
    child_->stop();
    std::filesystem::remove_all(dir_);
  }
  Daemon(const Daemon&) = delete;
  Daemon& operator=(const Daemon&) = delete;

  uint16_t port() const { return anthropic_; }

 private:
  std::string dir_;
  std::unique_ptr<DaemonChild> child_;
  uint16_t anthropic_ = 0;
};

// A message of an agent's long task, about 300 bytes: long enough that even
// a string sent out unrewritten would have its finds kept.
std::string sessionMessage(const std::string& session, size_t index) {
  const std::string n = std::to_string(index);
  if (index % 2 == 1) {
    return "Session " + session + ", answer " + n + ": I went through record " + n +
           " of the customer file. The address block is complete, the postcode matches the city, and the contact "
           "history shows two calls last spring that nobody followed up. I noted that in the ticket, moved the "
           "record to the reviewed pile and left the invoice lines as they were.";
  }
  return "Session " + session + ", question " + n + ": good, now take record " + n +
         " and check its delivery address against the last three orders; if the street or the postcode differs, "
         "list both versions with the order dates, say which one the courier used, and draft a short note to the "
         "customer that asks which address is current.";
}

// One session's history: the shared first message, then its own answers and
// questions, always ending with a question.
class Session {
 public:
  explicit Session(std::string name) : name_(std::move(name)) {
    history_.push_back(std::string("Go through the customer file with me, one record at a time, and write to ") +
                       kPerson +
                       " in accounts about any record whose address is incomplete or out of date. Keep the notes "
                       "short, keep the invoice lines as they are, and tell me when a record needs a call rather "
                       "than a letter.");
  }

  // The last answer and the next question, until the history holds at least
  // `strings` messages.
  void growTo(size_t strings) {
    while (history_.size() < strings) {
      history_.push_back(sessionMessage(name_, history_.size()));
      history_.push_back(sessionMessage(name_, history_.size()));
    }
  }
  size_t size() const { return history_.size(); }

  HttpRequest request(uint16_t port) const {
    json messages = json::array();
    for (size_t k = 0; k < history_.size(); ++k) {
      messages.push_back({{"role", k % 2 == 0 ? "user" : "assistant"}, {"content", history_[k]}});
    }
    HttpRequest out(http::verb::post, "/v1/messages", 11);
    out.set(http::field::host, "127.0.0.1:" + std::to_string(port));
    out.set(http::field::content_type, "application/json");
    out.set("anthropic-version", "2023-06-01");
    out.body() = json{{"model", "claude-sonnet-4-5"}, {"max_tokens", 64}, {"messages", messages}}.dump();
    out.prepare_payload();
    return out;
  }

 private:
  std::string name_;
  std::vector<std::string> history_;
};

struct Exchange {
  int64_t engineCalls = 0;
  double seconds = 0;
  int status = 0;  // 0: no answer
};

Exchange send(HttpConnection& connection, const Session& session, uint16_t port, const EngineStub& engine) {
  const HttpRequest request = session.request(port);
  const int64_t before = engine.analyses();
  const auto start = Clock::now();
  Exchange exchange;
  try {
    exchange.status = connection.exchange(request).result_int();
  } catch (const std::exception&) {
    exchange.status = 0;
  }
  exchange.seconds = msSince(start) / 1000.0;
  exchange.engineCalls = engine.analyses() - before;
  return exchange;
}

struct Row {
  std::vector<Exchange> exchanges;  // each right after the other session's
  int setupFailures = 0;
  int64_t leaked = 0;  // requests the provider saw with the person's name
};

Row measure(const std::string& binary, size_t strings, int rounds, SampleUpstream& upstream) {
  EngineStub engine(engineFinds, kEngineDelay);
  Daemon daemon(binary, upstream.port(), engine.url());
  const int64_t leakedBefore = upstream.counters().marked.load();
  Row row;
  Session a("A"), b("B");
  HttpConnection toA(daemon.port()), toB(daemon.port());
  // Each history is built in steps, one session after the other, as a long
  // task's turns would have built it.
  for (auto [session, connection] : {std::pair{&a, &toA}, std::pair{&b, &toB}}) {
    while (session->size() < strings) {
      session->growTo(std::min(strings, session->size() + kGrowthStep));
      if (send(*connection, *session, daemon.port(), engine).status != 200) ++row.setupFailures;
    }
  }
  for (int round = 0; round < rounds; ++round) {
    for (auto [session, connection] : {std::pair{&a, &toA}, std::pair{&b, &toB}}) {
      session->growTo(session->size() + 2);
      row.exchanges.push_back(send(*connection, *session, daemon.port(), engine));
    }
  }
  row.leaked = upstream.counters().marked.load() - leakedBefore;
  return row;
}

template <typename Value>
std::pair<Value, Value> medianAndMax(std::vector<Value> values) {
  if (values.empty()) return {};
  std::sort(values.begin(), values.end());
  return {values[values.size() / 2], values.back()};
}

void printRow(const char* side, size_t strings, const Row& row) {
  std::vector<int64_t> calls;
  std::vector<double> seconds;
  int failed = 0;
  std::string failures;  // each answer that was not a 200, with its time
  for (const Exchange& e : row.exchanges) {
    calls.push_back(e.engineCalls);
    seconds.push_back(e.seconds);
    if (e.status == 200) continue;
    ++failed;
    char one[48];
    std::snprintf(one, sizeof one, " %d after %.1f s", e.status, e.seconds);
    failures += one;
  }
  const auto [callsMedian, callsMax] = medianAndMax(calls);
  const auto [secondsMedian, secondsMax] = medianAndMax(seconds);
  std::printf("  %-11s %7zu %9zu %9lld %7lld %10.3f %8.3f %8d %8d %7lld\n", side, strings, row.exchanges.size(),
              static_cast<long long>(callsMedian), static_cast<long long>(callsMax), secondsMedian, secondsMax, failed,
              row.setupFailures, static_cast<long long>(row.leaked));
  if (!failures.empty()) std::printf("    not 200:%s\n", failures.c_str());
  std::fflush(stdout);
}

}  // namespace

int runSharedHistory(const std::string& reference, size_t strings, size_t largeStrings) {
  SampleUpstream upstream(loadSampleAnswers(std::string(VELMORA_SOURCE_DIR) + "/samples"), kPerson, 4);
  struct Side {
    const char* name;
    std::string binary;
  };
  std::vector<Side> sides = {{"this build", ""}};
  if (!reference.empty()) sides.push_back({"reference", reference});
  struct Run {
    size_t strings;
    int rounds;
  };
  std::vector<Run> runs = {{strings, 5}};
  // Fewer turns in the large run: a build that analyses the history again
  // spends up to its deadline on each.
  if (largeStrings != 0) runs.push_back({largeStrings, 3});

  std::printf("two sessions sharing a conversation key take turns, --protect with a %lld ms engine;\n"
              "every request measured comes right after the other session's (messages of 280-320 bytes)\n",
              static_cast<long long>(kEngineDelay.count()));
  std::printf("  %-11s %7s %9s %17s %19s %8s %8s %7s\n", "", "strings", "", "engine calls", "seconds", "", "setup", "");
  std::printf("  %-11s %7s %9s %9s %7s %10s %8s %8s %8s %7s\n", "velmorad", "each", "requests", "median", "max",
              "median", "max", "not 200", "not 200", "leaked");
  for (const Run& run : runs) {
    for (const Side& side : sides) {
      printRow(side.name, run.strings, measure(side.binary, run.strings, run.rounds, upstream));
    }
  }
  return 0;
}

}  // namespace velmora::bench
