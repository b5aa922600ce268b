// velmorad under load, as a separate process: start-up time and idle memory,
// a soak of mixed exchanges in monitor and protect mode against a fake
// provider, and control API timings over a large metrics database.
//
//   velmora_daemon_bench startup [runs]
//   velmora_daemon_bench model-startup [runs]
//   velmora_daemon_bench soak [exchanges] [client threads]
//   velmora_daemon_bench control [stored turns]
//   velmora_daemon_bench cost [reference velmorad]
//   velmora_daemon_bench latency [reference velmorad]
//   velmora_daemon_bench turns [reference velmorad]
//   velmora_daemon_bench tls-memory [reference velmorad] [bursts] [clients]
//   velmora_daemon_bench shared-history [reference velmorad] [strings] [large run's strings]
//   velmora_daemon_bench pasted [reference velmorad] [runs]
//   velmora_daemon_bench pair-memory [reference velmorad] [runs]
//   velmora_daemon_bench people [reference velmorad[,another...] or -] [runs] [list, from 1]
//   velmora_daemon_bench idle-clients [reference velmorad] [idle clients]
// people takes the median of nine runs unless told: one first request of a
// few seconds varies by a sixth from run to run on a shared machine.

#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "bench/daemon_load/bench_clock.h"
#include "bench/daemon_load/conversation_cost.h"
#include "bench/daemon_load/daemon_child.h"
#include "bench/daemon_load/first_people.h"
#include "bench/daemon_load/http_client.h"
#include "bench/daemon_load/idle_clients.h"
#include "bench/daemon_load/pair_memory.h"
#include "bench/daemon_load/sample_upstream.h"
#include "bench/daemon_load/shared_history.h"
#include "bench/daemon_load/tls_memory.h"
#include "bench/synthetic_tokenizer.h"
#include "observe/turn_record.h"
#include "records/metrics_db.h"

namespace velmora::bench {
namespace {

namespace http = boost::beast::http;
using nlohmann::json;

// Three order statistics of one sample, in milliseconds as printSummary prints them.
struct Summary {
  double median = 0, p90 = 0, max = 0;
};

// Sorts its own copy and picks by index: with 20 values the median is values[10] (the upper of the
// two middle ones), p90 is values[18] and max is values[19]. An empty sample gives all zeros.
Summary summarise(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  if (values.empty()) return {};
  return {values[values.size() / 2], values[values.size() * 9 / 10], values.back()};
}

// The 44-character label field keeps the figures of every row in aligned columns.
void printSummary(const char* what, const Summary& s) {
  std::printf("  %-44s median %8.2f ms   p90 %8.2f ms   max %8.2f ms\n", what, s.median, s.p90, s.max);
}

// Port 0 on every listener lets the system pick free ports, so runs never collide; the chosen
// ports are read back from the banner with portAfter.
std::vector<std::string> portArgs(const std::string& stateDir) {
  return {"--state-dir", stateDir, "--anthropic-port", "0", "--openai-port", "0", "--control-port", "0"};
}

// Connects until the control port answers /healthz.
bool waitHealthy(uint16_t port) {
  // Each refused connection is followed by a 200 µs pause, so a control port that never opens is
  // given up after 2,000 tries.
  for (int attempt = 0; attempt < 2000; ++attempt) {
    try {
      HttpConnection connection(port);
      // A new connection on each attempt. A refused one throws and the catch pauses. An answer
      // other than 200 goes straight to the next attempt without a pause.
      if (connection.exchange(getRequest("/healthz", port, "")).result_int() == 200) return true;
    } catch (const std::exception&) {
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  }
  return false;
}

// Runs the series twice: first with a new state directory per run, then reusing one directory, so
// the second series starts over what earlier daemons left behind. Both times to the banner and to
// /healthz are taken for each run, but memory only for the last.
int runStartup(int runs) {
  std::printf("start-up of velmorad, monitor mode, no model (%d runs each)\n", runs);
  for (const bool fresh : {true, false}) {
    // Made in both passes but used only when the state is not fresh; removed at the end of its
    // pass.
    const std::string reused = makeTempDir();
    std::vector<double> toBanner, toHealthy;
    int64_t idleKb = 0;
    for (int run = 0; run < runs; ++run) {
      const std::string dir = fresh ? makeTempDir() : reused;
      // Taken before the constructor, so fork and exec fall inside the measured time.
      const auto start = Clock::now();
      DaemonChild daemon(portArgs(dir));
      // The monitor banner is printed once every listener is bound, so reaching its ending marks
      // all ports as ready.
      const std::string banner = daemon.readBanner(kMonitorBannerEnd);
      toBanner.push_back(msSince(start));
      if (!waitHealthy(portAfter(banner, "  control    http://127.0.0.1:"))) {
        std::fprintf(stderr, "daemon did not answer\n");
        return 1;
      }
      toHealthy.push_back(msSince(start));
      // Only the last run's daemon is sampled, after two seconds with no traffic.
      if (run == runs - 1) {
        std::this_thread::sleep_for(std::chrono::seconds(2));
        idleKb = daemon.residentKb();
      }
      // stop sends SIGTERM and waits; a nonzero status is printed but does not end the series.
      if (const int status = daemon.stop(); status != 0) std::fprintf(stderr, "exit status %d\n", status);
      if (fresh) std::filesystem::remove_all(dir);
    }
    std::filesystem::remove_all(reused);
    std::printf(" %s state directory\n", fresh ? "new" : "existing");
    printSummary("exec to banner (every listener bound)", summarise(toBanner));
    printSummary("exec to first /healthz answer", summarise(toHealthy));
    std::printf("  idle resident memory after 2 s: %.1f MB\n", static_cast<double>(idleKb) / 1024.0);
  }
  return 0;
}

// Start-up to the first /healthz answer with the on-device model: the test
// bundle's model beside a 34 MB tokenizer (the real bundle's size), side by
// side with the same daemon without a model. The command-line tool waits 5 s
// for that answer.
int runModelStartup(int runs) {
  const std::string bundle = makeTempDir();
  const std::string fixtures = std::string(VELMORA_SOURCE_DIR) + "/detect/tests/fixtures/model";
  std::filesystem::copy(fixtures, bundle,
                        std::filesystem::copy_options::recursive | std::filesystem::copy_options::overwrite_existing);
  // Asks for a tokenizer of 34,000,000 bytes built from the fixture's; the printed size is what
  // actually came back. It replaces the copied tokenizer.json so the bundle loads it.
  const std::string tokenizer = syntheticTokenizer(34000000, fixtures + "/tokenizer.json");
  std::ofstream(bundle + "/tokenizer.json", std::ios::binary) << tokenizer;
  std::printf("start-up of velmorad with a %.1f MB tokenizer, monitor mode (%d runs each)\n",
              static_cast<double>(tokenizer.size()) / 1e6, runs);
  // The run without a model comes first as the baseline. Every run gets a new state directory, so
  // no run reuses another's state.
  for (const bool withModel : {false, true}) {
    std::vector<double> toHealthy;
    int64_t idleKb = 0;
    for (int run = 0; run < runs; ++run) {
      const std::string dir = makeTempDir();
      std::vector<std::string> args = portArgs(dir);
      if (withModel) args.insert(args.end(), {"--model", bundle});
      const auto start = Clock::now();
      DaemonChild daemon(args);
      const std::string banner = daemon.readBanner(kMonitorBannerEnd);
      if (!waitHealthy(portAfter(banner, "  control    http://127.0.0.1:"))) {
        std::fprintf(stderr, "daemon did not answer\n");
        return 1;
      }
      toHealthy.push_back(msSince(start));
      // Unlike runStartup, memory is read right after the first healthy answer, with no idle wait.
      if (run == runs - 1) idleKb = daemon.residentKb();
      if (const int status = daemon.stop(); status != 0) std::fprintf(stderr, "exit status %d\n", status);
      std::filesystem::remove_all(dir);
    }
    std::printf(" %s\n", withModel ? "with the model" : "without a model");
    printSummary("exec to first /healthz answer", summarise(toHealthy));
    std::printf("  resident memory once healthy: %.1f MB\n", static_cast<double>(idleKb) / 1024.0);
  }
  std::filesystem::remove_all(bundle);
  return 0;
}

// One kind of exchange: a recorded request, where it goes, and a body per
// conversation with personal data in its last user message.
struct Kind {
  // Label printed on failures and in the summary.
  std::string name;
  // Which daemon listener the exchange goes to: the OpenAI-style one when true, the
  // Anthropic-style one otherwise.
  bool openaiPort = false;
  std::string target;
  // One serialized JSON body per conversation, indexed by conversation number from 0 to
  // kConversations - 1.
  std::vector<std::string> bodies;
};

// Exchanges cycle over this many conversations of each kind, so in a long soak every conversation
// comes back many times.
constexpr int kConversations = 250;
// Domain of every test address. SampleUpstream is given it too, and its marked counter is read as
// the number of request bodies upstream that still hold a test address.
constexpr const char* kMarker = "@soak.example";

std::string personalData(int conversation) {
  return " -- reply to user" + std::to_string(conversation) + kMarker + " from host 10.20." +
         std::to_string(conversation / 100) + "." + std::to_string(conversation % 100 + 1) + ".";
}

// Appends `extra` to the text of the last message and puts a conversation
// tag in front of the first, so each conversation has its own key.
void personalise(json& messages, const std::string& tag, const std::string& extra) {
  // Content is either a plain string or an array of parts. In the array case only the first part
  // with a "text" field is changed, and a message with no such part is left as it is.
  auto appendText = [](json& message, const std::string& text, bool front) {
    json& content = message["content"];
    if (content.is_string()) {
      content = front ? text + content.get<std::string>() : content.get<std::string>() + text;
      return;
    }
    for (json& part : content) {
      if (part.contains("text")) {
        part["text"] = front ? text + part["text"].get<std::string>() : part["text"].get<std::string>() + text;
        return;
      }
    }
  };
  // With a single message, both the tag and the extra text go onto that one message.
  appendText(messages.front(), tag, true);
  appendText(messages.back(), extra, false);
}

std::vector<Kind> loadKinds(const std::string& dir) {
  struct Source {
    const char* name;
    bool openai;
    const char* target;
    const char* file;
    // Decides where personalData goes: into that JSON list through personalise, or, when empty,
    // around the single "prompt" string.
    const char* list;  // "messages", "input" or "" (the web app's prompt)
  };
  const Source sources[] = {
      {"anthropic.messages stream", false, "/v1/messages", "anthropic-stream", "messages"},
      {"anthropic.messages whole", false, "/v1/messages", "anthropic-whole", "messages"},
      {"openai.chat stream", true, "/v1/chat/completions", "openai-chat-stream", "messages"},
      {"openai.chat whole", true, "/v1/chat/completions", "openai-chat-whole", "messages"},
      {"openai.responses stream", true, "/v1/responses", "openai-responses-stream", "input"},
      {"openai.responses whole", true, "/v1/responses", "openai-responses-whole", "input"},
      {"claude_ai.completion stream", false,
       "/api/organizations/3f6c2a8e-1b7d-4c95-a0e4-8d2f6b9c1e57/chat_conversations/"
       "9a4d7e2c-5f1b-4836-b0c9-e3a7f1d6c852/completion",
       "claude-web-stream", ""},
  };
  std::vector<Kind> kinds;
  for (const Source& source : sources) {
    Kind kind{source.name, source.openai, source.target, {}};
    // Parsed once per kind; each conversation edits its own copy.
    const json base = json::parse(readTextFile(dir + "/" + source.file + ".request.json"));
    for (int c = 0; c < kConversations; ++c) {
      json body = base;
      // Built piece by piece: GCC 12 warns falsely on "[" + std::to_string(c).
      std::string tag = "[";
      tag += std::to_string(c);
      tag += "] ";
      if (std::string_view(source.list).empty()) {
        body["prompt"] = tag + body["prompt"].get<std::string>() + personalData(c);
      } else {
        personalise(body[source.list], tag, personalData(c));
      }
      // Serialized here, once, so the soak loop only copies ready strings.
      kind.bodies.push_back(body.dump());
    }
    kinds.push_back(std::move(kind));
  }
  return kinds;
}

HttpRequest postRequest(const Kind& kind, int conversation, uint16_t port) {
  // Version 11 is HTTP/1.1. prepare_payload below sets Content-Length from the body.
  HttpRequest request(http::verb::post, kind.target, 11);
  request.set(http::field::host, "127.0.0.1:" + std::to_string(port));
  request.set(http::field::content_type, "application/json");
  request.body() = kind.bodies[static_cast<size_t>(conversation)];
  request.prepare_payload();
  return request;
}

// Counters as /v1/stats reports them. The same struct also holds per-kind deltas and the expected
// sums.
struct Totals {
  int64_t requests = 0, inputTokens = 0, outputTokens = 0, toolCalls = 0, costMicros = 0, entitiesProtected = 0;
};

Totals readTotals(uint16_t controlPort, const std::string& token) {
  // A new connection for each read, apart from the clients' connections; the control token goes
  // with the request.
  HttpConnection connection(controlPort);
  const json stats = json::parse(connection.exchange(getRequest("/v1/stats", controlPort, token)).body());
  return {stats["requests"], stats["input_tokens"],       stats["output_tokens"],
          stats["tool_calls"], stats["cost_micros"], stats["entities_protected"]};
}

int64_t countTurnRows(const std::string& path) {
  sqlite3* db = nullptr;
  // Stays -1 if the database cannot be opened or the query fails, and -1 never equals the sent
  // count in the record check.
  int64_t rows = -1;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT COUNT(*) FROM turns", -1, &statement, nullptr) == SQLITE_OK &&
        sqlite3_step(statement) == SQLITE_ROW) {
      rows = sqlite3_column_int64(statement, 0);
    }
    // sqlite3_finalize and sqlite3_close accept a null handle, so this cleanup is safe to run on
    // every path.
    sqlite3_finalize(statement);
  }
  sqlite3_close(db);
  return rows;
}

// metrics.sqlite and its write-ahead log together, in KiB: the database's
// page cache grows with it.
int64_t databaseKb(const std::string& dir) {
  std::error_code ec;
  int64_t bytes = 0;
  // A file that does not exist yet, such as a WAL before the first write, sets the error code and
  // is skipped instead of throwing.
  for (const char* name : {"/metrics.sqlite", "/metrics.sqlite-wal"}) {
    const auto size = std::filesystem::file_size(dir + name, ec);
    if (!ec) bytes += static_cast<int64_t>(size);
  }
  return bytes / 1024;
}

// Sends exchanges [from, to) spread over `threads` clients; returns how many
// did not come back with status 200.
int64_t drive(const std::vector<Kind>& kinds, int64_t from, int64_t to, int threads, uint16_t anthropic,
              uint16_t openai) {
  // Shared by all workers. Only the increment from 0 prints, so exactly one failure message
  // appears however many fail.
  std::atomic<int64_t> failures{0};
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    // Each worker owns two keep-alive connections, one per listener, and reuses them for all its
    // exchanges.
    workers.emplace_back([&, t] {
      HttpConnection toAnthropic(anthropic);
      HttpConnection toOpenai(openai);
      // The workers stride through the range: with from = 7 and 4 threads, thread 1 sends 8, 12,
      // 16 and so on, so together they cover [from, to) exactly once.
      for (int64_t i = from + t; i < to; i += threads) {
        const Kind& kind = kinds[static_cast<size_t>(i) % kinds.size()];
        // With seven kinds, exchange i is kind i mod 7 in conversation (i / 7) mod 250. So i = 7
        // to 13 are conversation 1 of each kind, and a conversation moves on only after every kind
        // has had its turn.
        const int conversation = static_cast<int>((i / static_cast<int64_t>(kinds.size())) % kConversations);
        const uint16_t port = kind.openaiPort ? openai : anthropic;
        try {
          const HttpResponse response =
              (kind.openaiPort ? toOpenai : toAnthropic).exchange(postRequest(kind, conversation, port));
          if (response.result_int() != 200) {
            if (failures++ == 0) std::fprintf(stderr, "first failure: status %d\n", response.result_int());
          }
        } catch (const std::exception& e) {
          // An exception from the exchange counts as a failure, just like a status other than 200.
          if (failures++ == 0) std::fprintf(stderr, "first failure: %s\n", e.what());
        }
      }
    });
  }
  for (std::thread& worker : workers) worker.join();
  return failures.load();
}

// Runs one daemon with both providers pointed at the fake upstream. It first measures what one
// exchange of each kind adds to /v1/stats, then drives the soak in ten slices while sampling
// memory, then waits for descriptors to settle. Finally it checks memory growth, descriptors,
// recorded turns, stats sums, leaked addresses and the exit status, and returns true only if all
// pass. It returns false at once if the daemon never answers.
bool soakOneMode(bool protect, int64_t exchanges, int threads, const std::vector<Kind>& kinds,
                 SampleUpstream& upstream) {
  const std::string dir = makeTempDir();
  const std::string upstreamUrl = "http://127.0.0.1:" + std::to_string(upstream.port());
  std::vector<std::string> args = portArgs(dir);
  // Both providers share the fake upstream, and its counters carry over between the two modes,
  // hence the reset below.
  args.insert(args.end(), {"--anthropic-upstream", upstreamUrl, "--openai-upstream", upstreamUrl});
  if (protect) args.push_back("--protect");
  DaemonChild daemon(args);
  // Protect mode ends its banner differently, so the wait has to match the mode.
  const std::string banner = daemon.readBanner(protect ? kProtectBannerEnd : kMonitorBannerEnd);
  const uint16_t control = portAfter(banner, "  control    http://127.0.0.1:");
  const uint16_t anthropic = portAfter(banner, "ANTHROPIC_BASE_URL=http://127.0.0.1:");
  const uint16_t openai = portAfter(banner, "OPENAI_BASE_URL=http://127.0.0.1:");
  if (!waitHealthy(control)) return false;
  const std::string token = readTextFile(dir + "/control.token");
  // Taken before any traffic; this is the baseline the settled count must come back to.
  const int64_t idleDescriptors = daemon.openDescriptors();
  // Clears what an earlier soak on the same upstream counted, so only this daemon's bodies are
  // counted.
  upstream.counters().marked = 0;

  // One exchange of each kind first, to learn what each adds to the totals.
  std::vector<Totals> perKind;
  // Each kind sends conversation 0 once. The difference between successive /v1/stats reads is what
  // that one exchange added.
  Totals before = readTotals(control, token);
  for (const Kind& kind : kinds) {
    HttpConnection connection(kind.openaiPort ? openai : anthropic);
    // The response is not checked, but these exchanges still count in `sent`.
    connection.exchange(postRequest(kind, 0, kind.openaiPort ? openai : anthropic));
    const Totals after = readTotals(control, token);
    perKind.push_back({after.requests - before.requests, after.inputTokens - before.inputTokens,
                       after.outputTokens - before.outputTokens, after.toolCalls - before.toolCalls,
                       after.costMicros - before.costMicros, after.entitiesProtected - before.entitiesProtected});
    before = after;
  }
  // The calibration used indices 0 to kinds - 1, so the soak starts right after them. That keeps
  // index i on kind i mod kinds, matching the per-kind deltas, and conversation 0 only comes round
  // again at i = 7 × 250.
  const int64_t calibration = static_cast<int64_t>(kinds.size());

  // Ten slices, memory sampled after each. The first three are the warm-up:
  // caches that fill to a fixed bound must have reached it before growth
  // counts. SQLite's page cache (2 MB a connection) fills only once the
  // metrics database has outgrown it, about 15,000 turns in; measured from
  // the first slice, that filling alone read as +18% in monitor mode.
  constexpr int64_t kWarmUpSlices = 3;
  // The last slice takes the remainder: for 50,003 exchanges, slices 0 to 8 send 5,000 each and
  // slice 9 sends 5,003.
  const int64_t slice = exchanges / 10;
  const auto start = Clock::now();
  int64_t failures = 0;
  int64_t warmKb = 0, warmDescriptors = 0, warmDbKb = 0, halfKb = 0;
  for (int64_t part = 0; part < 10; ++part) {
    const int64_t from = calibration + part * slice;
    const int64_t to = part == 9 ? calibration + exchanges : from + slice;
    failures += drive(kinds, from, to, threads, anthropic, openai);
    // Taken after part 2, the end of the third slice: the baseline for growth, descriptors and
    // database size.
    if (part == kWarmUpSlices - 1) {
      warmKb = daemon.residentKb();
      warmDescriptors = daemon.openDescriptors();
      warmDbKb = databaseKb(dir);
    }
    // A leak keeps climbing through the second half too.
    if (part == 4) halfKb = daemon.residentKb();
    // The count excludes calibration exchanges.
    std::printf("  after %7lld: %s\n", static_cast<long long>(to - calibration), daemon.residentSplit().c_str());
  }
  // Covers the ten slices only, not the calibration or the settling wait.
  const double seconds = msSince(start) / 1000.0;
  const int64_t endKb = daemon.residentKb();
  const int64_t endDbKb = databaseKb(dir);
  // The workers' connections are gone once drive returns; the pause comes before the end
  // descriptor count, while memory and database size are already taken.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const int64_t endDescriptors = daemon.openDescriptors();
  // Idle upstream connections may be kept for reuse a while; a leaked
  // descriptor never goes. Wait for the count to fall back.
  const auto settleStart = Clock::now();
  int64_t settledDescriptors = endDescriptors;
  // Polls every 250 ms for at most 90 s, and stops as soon as the count is at or below the idle
  // baseline.
  while (settledDescriptors > idleDescriptors && msSince(settleStart) < 90000) {
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    settledDescriptors = daemon.openDescriptors();
  }
  const double settleSeconds = msSince(settleStart) / 1000.0;

  // Every exchange, calibration included, should produce one request in /v1/stats and one row in
  // turns.
  const int64_t sent = calibration + exchanges;
  Totals expected;
  // Assumes each exchange of a kind adds exactly what that kind's calibration exchange added, and
  // sums the per-kind deltas over every index sent.
  for (int64_t i = 0; i < sent; ++i) {
    const Totals& k = perKind[static_cast<size_t>(i) % kinds.size()];
    expected.requests += k.requests;
    expected.inputTokens += k.inputTokens;
    expected.outputTokens += k.outputTokens;
    expected.toolCalls += k.toolCalls;
    expected.costMicros += k.costMicros;
    // Only a value's first sighting in its conversation counts as new.
  }
  const Totals seen = readTotals(control, token);
  const int64_t rows = countTurnRows(dir + "/metrics.sqlite");
  // Covers only this mode, thanks to the reset before calibration; it is read before the daemon
  // stops.
  const int64_t leaked = upstream.counters().marked.load();
  const int status = daemon.stop();
  std::filesystem::remove_all(dir);

  // Measured from the warm-up sample: 100 MB then and 108 MB at the end gives +8%, which is under
  // the 10% limit below.
  const double growth = 100.0 * static_cast<double>(endKb - warmKb) / static_cast<double>(warmKb);
  std::printf(" %s mode: %lld exchanges in %.1f s (%.0f/s), %lld failed\n", protect ? "protect" : "monitor",
              static_cast<long long>(exchanges), seconds, static_cast<double>(exchanges) / seconds,
              static_cast<long long>(failures));
  std::printf("  resident memory: %.1f MB after warm-up (%lld exchanges), %.1f MB at the end (%+.1f%%); "
              "second half %+.1f%%\n",
              warmKb / 1024.0, static_cast<long long>(kWarmUpSlices * slice), endKb / 1024.0, growth,
              100.0 * static_cast<double>(endKb - halfKb) / static_cast<double>(halfKb));
  std::printf("  descriptors: %lld idle before, %lld after warm-up, %lld at the end with the clients gone, "
              "%lld after %.1f s more\n",
              static_cast<long long>(idleDescriptors), static_cast<long long>(warmDescriptors),
              static_cast<long long>(endDescriptors), static_cast<long long>(settledDescriptors), settleSeconds);
  std::printf("  turns: %lld sent, %lld rows in the database, /v1/stats requests %lld\n",
              static_cast<long long>(sent), static_cast<long long>(rows), static_cast<long long>(seen.requests));
  std::printf("  /v1/stats input %lld (expected %lld), output %lld (%lld), tool calls %lld (%lld), cost %lld (%lld)\n",
              static_cast<long long>(seen.inputTokens), static_cast<long long>(expected.inputTokens),
              static_cast<long long>(seen.outputTokens), static_cast<long long>(expected.outputTokens),
              static_cast<long long>(seen.toolCalls), static_cast<long long>(expected.toolCalls),
              static_cast<long long>(seen.costMicros), static_cast<long long>(expected.costMicros));
  if (protect) {
    std::printf("  entities protected %lld; request bodies upstream holding a test address: %lld\n",
                static_cast<long long>(seen.entitiesProtected), static_cast<long long>(leaked));
  }
  std::printf("  exit status after SIGTERM: %d\n", status);
  std::printf("  metrics database on disk: %.1f MB after warm-up, %.1f MB at the end\n", warmDbKb / 1024.0,
              endDbKb / 1024.0);
  const bool memoryOk = growth < 10.0;
  const bool descriptorsOk = settledDescriptors <= idleDescriptors;
  // A -1 from countTurnRows, or any failed exchange, fails this check.
  const bool recordsOk = failures == 0 && rows == sent && seen.requests == sent;
  const bool statsOk = seen.inputTokens == expected.inputTokens && seen.outputTokens == expected.outputTokens &&
                       seen.toolCalls == expected.toolCalls && seen.costMicros == expected.costMicros;
  // The leak check applies only in protect mode; in monitor mode it always passes.
  const bool privateOk = !protect || leaked == 0;
  auto verdict = [](bool ok) { return ok ? "ok" : "FAIL"; };
  std::printf("  checks: memory %s, descriptors %s, every turn recorded %s, /v1/stats %s, nothing leaked %s, exit %s\n",
              verdict(memoryOk), verdict(descriptorsOk), verdict(recordsOk), verdict(statsOk), verdict(privateOk),
              verdict(status == 0));
  return memoryOk && descriptorsOk && recordsOk && statsOk && privateOk && status == 0;
}

int runSoak(int64_t exchanges, int threads) {
  const std::string samples = std::string(VELMORA_SOURCE_DIR) + "/samples";
  const std::vector<Kind> kinds = loadKinds(samples);
  // The fake upstream is built once and shared by both modes.
  SampleUpstream upstream(loadSampleAnswers(samples), kMarker, 4);
  std::printf("soak: %lld exchanges, half in monitor and half in protect mode, %d clients (8 at most in protect mode), %zu kinds\n",
              static_cast<long long>(exchanges), threads, kinds.size());
  // For an odd count the extra exchange goes to protect mode: 100,001 gives 50,000 monitor and
  // 50,001 protect exchanges.
  bool ok = soakOneMode(false, exchanges / 2, threads, kinds, upstream);
  // The engine admits 8 protections at once and refuses the rest at once; a
  // soak that wants every exchange through keeps within that.
  ok = soakOneMode(true, exchanges - exchanges / 2, std::min(threads, 8), kinds, upstream) && ok;
  return ok ? 0 : 1;
}

// Every field varies with i modulo a small number, so the stored turns spread over apps, models,
// protocols, token counts and tool calls in a fixed pattern.
TurnRecord storedTurn(int64_t i, int64_t nowMs) {
  static const char* apps[] = {"anthropic-client", "openai-client", "claude-desktop", "cursor"};
  static const char* models[] = {"claude-fable-5-1-20260701", "gpt-4o-2026-01-01", "o3-mini-2026-01-31"};
  TurnRecord turn;
  // One turn per second: turn 0 is 200,000 s before now and turn 199,999 is one second before it.
  turn.started_at_ms = nowMs - (200000 - i) * 1000;
  turn.app = apps[i % 4];
  turn.model = models[i % 3];
  // Cycles through protocol values 1 to 4.
  turn.protocol = static_cast<Protocol>(1 + i % 4);
  turn.request_bytes = 2000 + i % 700;
  turn.response_bytes = 900 + i % 300;
  turn.message_count = 1 + i % 20;
  turn.usage.input_tokens = 1000 + i % 5000;
  turn.usage.output_tokens = 100 + i % 900;
  // Cache reads appear on every third turn only, so stored turns have both present and absent
  // values.
  turn.usage.cache_read_tokens = i % 3 == 0 ? std::optional<int64_t>(500) : std::nullopt;
  turn.tool_call_count = i % 3;
  turn.duration_ms = 800 + i % 4000;
  turn.ttft_ms = 300;
  turn.cost_micros = 1234 + i % 999;
  turn.cost_complete = true;
  turn.entities_protected = i % 5;
  return turn;
}

// Fills the metrics database before any daemon exists, then starts a daemon on that state
// directory and times each control target 30 times.
int runControl(int64_t storedTurns) {
  const std::string dir = makeTempDir();
  {
    const auto start = Clock::now();
    MetricsDb metrics(dir + "/metrics.sqlite");
    const int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
    // One transaction around all the inserts, so they are committed together instead of one by
    // one.
    metrics.execOrThrow("BEGIN");
    for (int64_t i = 0; i < storedTurns; ++i) metrics.insertTurn(storedTurn(i, now));
    metrics.execOrThrow("COMMIT");
    std::printf("control API over %lld stored turns (filled in %.1f s)\n", static_cast<long long>(storedTurns),
                msSince(start) / 1000.0);
  }
  DaemonChild daemon(portArgs(dir));
  const uint16_t control = portAfter(daemon.readBanner(kMonitorBannerEnd), "  control    http://127.0.0.1:");
  if (!waitHealthy(control)) return 1;
  const std::string token = readTextFile(dir + "/control.token");
  // With one stored turn per second ending at now, an hour back selects roughly the last 3,600
  // turns.
  const int64_t hourAgo = std::chrono::duration_cast<std::chrono::milliseconds>(
                              std::chrono::system_clock::now().time_since_epoch())
                              .count() -
                          3600 * 1000;
  const std::string recent = std::to_string(hourAgo);
  const std::vector<std::string> targets = {
      "/v1/stats", "/v1/stats?since_ms=" + recent, "/v1/turns", "/v1/turns?limit=500", "/v1/turns?since_ms=" + recent,
      "/v1/stats/breakdown", "/v1/series", "/v1/status"};
  // One keep-alive connection carries all 240 requests (8 targets × 30), so connection setup is
  // not in the timings.
  HttpConnection connection(control);
  for (const std::string& target : targets) {
    std::vector<double> times;
    for (int run = 0; run < 30; ++run) {
      const auto start = Clock::now();
      const HttpResponse response = connection.exchange(getRequest(target, control, token));
      times.push_back(msSince(start));
      // A status other than 200 is reported, but its time still goes into the summary.
      if (response.result_int() != 200) std::fprintf(stderr, "%s: status %d\n", target.c_str(), response.result_int());
    }
    printSummary(target.c_str(), summarise(times));
  }
  std::printf("  resident memory after these reads: %.1f MB\n", static_cast<double>(daemon.residentKb()) / 1024.0);
  const int status = daemon.stop();
  std::filesystem::remove_all(dir);
  // The daemon's exit status becomes this command's status.
  return status;
}

}  // namespace
}  // namespace velmora::bench

// Dispatches on the first argument, with a default for each count left out. An unknown or missing
// command falls through to the usage text and returns 2, and an exception from any command returns
// 1.
int main(int argc, char** argv) {
  using namespace velmora::bench;
  const std::string command = argc > 1 ? argv[1] : "";
  try {
    if (command == "startup") return runStartup(argc > 2 ? std::atoi(argv[2]) : 20);
    if (command == "model-startup") return runModelStartup(argc > 2 ? std::atoi(argv[2]) : 10);
    if (command == "soak") return runSoak(argc > 2 ? std::atoll(argv[2]) : 100000, argc > 3 ? std::atoi(argv[3]) : 16);
    if (command == "control") return runControl(argc > 2 ? std::atoll(argv[2]) : 200000);
    if (command == "cost") return runConversationCost(argc > 2 ? argv[2] : "", VELMORA_SOURCE_DIR "/samples");
    if (command == "tls-memory") {
      const std::string reference = argc > 2 ? argv[2] : "";
      // "-" stands for no reference, so the later positional arguments can be given without a
      // reference binary.
      return runTlsMemory(reference == "-" ? "" : reference, argc > 3 ? std::atoi(argv[3]) : 8,
                          argc > 4 ? std::atoi(argv[4]) : 1000);
    }
    if (command == "shared-history") {
      const std::string reference = argc > 2 ? argv[2] : "";
      // std::stoul throws on text that is not a number, which the catch below turns into status 1;
      // std::atoi would give 0 instead.
      return runSharedHistory(reference == "-" ? "" : reference, argc > 3 ? std::stoul(argv[3]) : 200,
                              argc > 4 ? std::stoul(argv[4]) : 3000);
    }
    if (command == "pasted") {
      return runPastedList(argc > 2 ? argv[2] : "", VELMORA_SOURCE_DIR "/samples", argc > 3 ? std::atoi(argv[3]) : 3);
    }
    if (command == "pair-memory") {
      return runPairMemory(argc > 2 ? argv[2] : "", VELMORA_SOURCE_DIR "/samples", argc > 3 ? std::atoi(argv[3]) : 3);
    }
    if (command == "people") {
      const std::string reference = argc > 2 ? argv[2] : "";
      return runFirstPeople(reference == "-" ? "" : reference, VELMORA_SOURCE_DIR "/samples",
                            argc > 3 ? std::atoi(argv[3]) : 9, argc > 4 ? std::atoi(argv[4]) : 0);
    }
    if (command == "idle-clients") {
      const std::string reference = argc > 2 ? argv[2] : "";
      return runIdleClients(reference == "-" ? "" : reference, argc > 3 ? std::atoi(argv[3]) : 2000);
    }
    if (command == "latency") {
      return runConversationCost(argc > 2 ? argv[2] : "", VELMORA_SOURCE_DIR "/samples", CostFigures::Latency);
    }
    if (command == "turns") {
      return runConversationCost(argc > 2 ? argv[2] : "", VELMORA_SOURCE_DIR "/samples", CostFigures::Turns);
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "velmora_daemon_bench: %s\n", e.what());
    return 1;
  }
  std::fprintf(stderr,
               "usage: velmora_daemon_bench startup [runs] | model-startup [runs] | soak [exchanges] [clients] |"
               " control [turns] | cost [reference velmorad] | latency [reference velmorad] |"
               " turns [reference velmorad] | tls-memory [reference velmorad or -] [bursts] [clients] |"
               " shared-history [reference velmorad or -] [strings] [large run's strings, 0: none]"
               " | pasted [reference velmorad] [runs] | pair-memory [reference velmorad] [runs]"
               " | people [reference velmorad or -] [runs]"
               " | idle-clients [reference velmorad or -] [idle clients]\n");
  return 2;
}
