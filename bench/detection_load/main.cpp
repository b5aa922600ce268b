// Detection under hostile and unlucky inputs, on the real velmorad in protect
// mode, each case beside its reference in one run:
//
//   velmora_detection_bench names [pairs]     one message naming that many distinct
//                                             people, with --names and without
//   velmora_detection_bench engine [runs]     an agent's request with 30 tools, with
//                                             no engine, a 20 ms one and a dead one
//   velmora_detection_bench hostile [finds]   that many engine finds at the end of a
//                                             3 MB text, and a small request beside it
//   velmora_detection_bench sessions [rounds] [reference velmorad]
//                                             two sessions of one agent (one conversation
//                                             key, 200 messages each) taking turns against
//                                             a 20 ms engine, beside the reference
//
// VELMORAD names the program to run (by default the one built here).

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "bench/daemon_load/daemon_child.h"
#include "bench/daemon_load/http_client.h"
#include "bench/daemon_load/sample_upstream.h"
#include "bench/detection_load/engine_stub.h"
#include "detect/lexicon.h"

namespace velmora::bench {
namespace {

namespace http = boost::beast::http;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

// The stub engine's GET answer reports precision int8, so this is the banner end a daemon started
// with --model-endpoint against an EngineStub prints once it has checked the engine.
constexpr std::string_view kEndpointBannerEnd = "Endpoint healthy: precision=int8\n";

double secondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// One protect-mode daemon in a fresh state directory.
struct Protecting {
  // All listening ports are 0 so the daemon picks its own, and both upstreams point at the same
  // local provider; extra flags in `more` go after --protect.
  Protecting(uint16_t upstream, std::vector<std::string> more, std::string_view bannerEnd,
             const std::string& binary = "")
      : daemon([&] {
          const std::string url = "http://127.0.0.1:" + std::to_string(upstream);
          std::vector<std::string> args = {"--state-dir",     makeTempDir(), "--anthropic-port",     "0",
                                           "--openai-port",   "0",           "--control-port",       "0",
                                           "--anthropic-upstream", url,      "--openai-upstream", url, "--protect"};
          args.insert(args.end(), more.begin(), more.end());
          return args;
        }(), binary) {
    // Waits up to 60 s for the banner and reads the Anthropic port from it; a missing or
    // unparsable URL gives 0, which aborts the whole benchmark through main's catch.
    const std::string banner = daemon.readBanner(bannerEnd, std::chrono::seconds(60));
    port = portAfter(banner, "ANTHROPIC_BASE_URL=http://127.0.0.1:");
    if (port == 0) throw std::runtime_error("velmorad did not start: " + banner);
  }
  // Declared before port, so the daemon is constructed and started before the body reads its
  // banner.
  DaemonChild daemon;
  uint16_t port = 0;
};

struct Timed {
  double seconds = 0;
  int status = 0;  // 0: no answer
};

// Opens a new HTTP/1.1 connection per request, so connection setup is part of the measured time.
// Any exception, from connecting or from the exchange, leaves status 0 while seconds still records
// how long it took to fail.
Timed post(uint16_t port, const std::string& body) {
  HttpRequest request(http::verb::post, "/v1/messages", 11);
  request.set(http::field::host, "127.0.0.1:" + std::to_string(port));
  request.set(http::field::content_type, "application/json");
  request.set("anthropic-version", "2023-06-01");
  request.body() = body;
  request.prepare_payload();
  const auto start = Clock::now();
  Timed timed;
  try {
    HttpConnection connection(port);
    timed.status = connection.exchange(request).result_int();
  } catch (const std::exception&) {
    timed.status = 0;
  }
  timed.seconds = secondsSince(start);
  return timed;
}

std::string messagesBody(const std::string& text, json tools = json::array()) {
  json body = {{"model", "claude-sonnet-4-5"},
               {"max_tokens", 64},
               {"system", "You are a careful assistant."},
               {"messages", json::array({{{"role", "user"}, {"content", text}}})}};
  // An empty tools array is left out rather than sent as an empty list.
  if (!tools.empty()) body["tools"] = std::move(tools);
  return body.dump();
}

SampleUpstream provider() {
  return SampleUpstream(loadSampleAnswers(std::string(VELMORA_SOURCE_DIR) + "/samples"), "", 4);
}

// "Given Surname" pairs from the lexicons, no two alike.
std::string distinctPairs(size_t pairs) {
  std::vector<std::string_view> given, surnames;
  for (const LexiconEntry& e : givenNameLexicon()) {
    if (e.text.find(' ') == std::string_view::npos) given.push_back(e.text);
  }
  for (const LexiconEntry& e : surnameLexicon()) {
    if (e.text.find(' ') == std::string_view::npos) surnames.push_back(e.text);
  }
  std::string text;
  for (size_t i = 0; i < pairs; ++i) {
    // The given name cycles with i and the surname shifts one further each full cycle: with 3
    // given names and 5 surnames, i = 0, 3, 6 all use given name 0 with surnames 0, 4 and 3.
    text.append(given[i % given.size()]).append(" ").append(surnames[(i / given.size() + i) % surnames.size()]);
    // Every twelfth pair closes a sentence and line, the others are joined by commas.
    text += i % 12 == 11 ? ".\n" : ", ";
  }
  return text;
}

void printTimed(const char* what, const Timed& t) {
  std::printf("  %-52s %8.2f s   status %d\n", what, t.seconds, t.status);
}

int runNames(size_t pairs) {
  SampleUpstream upstream = provider();
  const std::string text = distinctPairs(pairs);
  std::printf("%zu distinct \"Given Surname\" pairs (%.1f MB) in one message, --protect\n", pairs,
              static_cast<double>(text.size()) / 1e6);
  const std::string body = messagesBody(text);
  // Both daemons are started before either request, so neither timing includes a startup, and both
  // get the identical body.
  Protecting plain(upstream.port(), {}, kProtectBannerEnd);
  Protecting names(upstream.port(), {"--names"}, kProtectBannerEnd);
  const Timed without = post(plain.port, body);
  printTimed("without --names", without);
  const Timed with = post(names.port, body);
  printTimed("with --names", with);
  // Resident sizes are read after both requests, so each reflects the daemon's state after its one
  // large message.
  std::printf("  ratio %.2f   resident with --names %lld KiB, without %lld KiB\n", with.seconds / without.seconds,
              static_cast<long long>(names.daemon.residentKb()), static_cast<long long>(plain.daemon.residentKb()));
  return 0;
}

json thirtyTools() {
  json tools = json::array();
  for (int i = 0; i < 30; ++i) {
    tools.push_back({{"name", "tool_" + std::to_string(i)},
                     {"description", "Looks up record " + std::to_string(i) + " in the customer database."},
                     {"input_schema",
                      {{"type", "object"},
                       {"properties", {{"query", {{"type", "string"}, {"description", "what to look for"}}}}},
                       {"required", json::array({"query"})}}}});
  }
  return tools;
}

// Three daemons share one provider: one without an engine, one whose engine answers an empty
// entity list after 20 ms, and one whose engine holds every analysis open. The e-mail address
// changes with each run, so no request repeats an earlier text.
int runEngine(int runs) {
  SampleUpstream upstream = provider();
  EngineStub quick([](const std::string&) { return std::string("[]"); }, std::chrono::milliseconds(20));
  EngineStub dead(nullptr, std::chrono::milliseconds(0));
  std::printf("an agent's request with 30 tools, --protect, median of %d (fresh text each time)\n", runs);
  Protecting none(upstream.port(), {}, kProtectBannerEnd);
  Protecting slow(upstream.port(), {"--model-endpoint", quick.url()}, kEndpointBannerEnd);
  Protecting gone(upstream.port(), {"--model-endpoint", dead.url()}, kEndpointBannerEnd);
  struct Row {
    const char* name;
    Protecting* daemon;
    EngineStub* engine;
    std::vector<double> seconds;
    int status = 0;
    int64_t analyses = 0;
  };
  std::vector<Row> rows = {{"no engine", &none, nullptr, {}}, {"20 ms engine", &slow, &quick, {}},
                           {"engine that never answers", &gone, &dead, {}}};
  for (Row& row : rows) {
    // The engine counter is read before and after the runs, so the difference counts only this
    // row's calls; the no-engine row reports 0.
    const int64_t before = row.engine != nullptr ? row.engine->analyses() : 0;
    for (int run = 0; run < runs; ++run) {
      const Timed t = post(row.daemon->port,
                           messagesBody("Mail ann.berg" + std::to_string(run) + "@example.org about it.", thirtyTools()));
      row.seconds.push_back(t.seconds);
      row.status = t.status;
    }
    row.analyses = row.engine != nullptr ? row.engine->analyses() - before : 0;
    // The median is the middle element after sorting: with 5 runs, index 2. runs must be at least
    // 1, or this indexes an empty vector.
    std::sort(row.seconds.begin(), row.seconds.end());
    std::printf("  %-28s %8.3f s   status %d   engine calls per request %.1f\n", row.name,
                row.seconds[row.seconds.size() / 2], row.status, static_cast<double>(row.analyses) / runs);
  }
  return 0;
}

int runHostile(size_t finds) {
  SampleUpstream upstream = provider();
  // The text ends in `finds` names; the engine reports every one of them by
  // its code-point offsets.
  const std::string name = "Alice Smith";
  std::string tail;
  for (size_t i = 0; i < finds; ++i) tail += name + " ";
  // The name tail is padded in front to make exactly 3 MiB: with 40000 finds, the tail is 40000 ×
  // 12 = 480000 bytes and the prefix 3145728 − 480000 = 2665728 bytes of pangrams.
  const size_t prefix = (size_t{3} << 20) - tail.size();
  std::string text;
  text.reserve(prefix + tail.size());
  while (text.size() < prefix) text += "the quick brown fox jumps over the lazy dog ";
  text.resize(prefix);
  text += tail;
  EngineStub engine(
      [finds, prefix, name](const std::string& asked) {
        // Only the large text gets finds; the small requests sent beside it are answered with an
        // empty list.
        if (asked.size() < (size_t{1} << 20)) return std::string("[]");
        std::string out = "[";
        for (size_t i = 0; i < finds; ++i) {
          // Each find starts 12 bytes after the last (11 for the name, 1 for the space); the text
          // is ASCII, so these byte offsets are also code-point offsets.
          const size_t start = prefix + i * (name.size() + 1);
          if (i != 0) out += ",";
          out += R"({"type":"PERSON","text":")" + name + R"(","confidence":0.9,"startIndex":)" +
                 std::to_string(start) + R"(,"endIndex":)" + std::to_string(start + name.size()) + "}";
        }
        return out + "]";
      },
      std::chrono::milliseconds(0));
  std::printf("%zu engine finds at the end of a 3 MB text, --protect --model-endpoint\n", finds);
  Protecting daemon(upstream.port(), {"--model-endpoint", engine.url()}, kEndpointBannerEnd);
  // Timed first on an idle daemon, as the reference for the small request sent during the hostile
  // one.
  const Timed alone = post(daemon.port, messagesBody("A short question for bob@example.org."));
  printTimed("small request alone", alone);
  auto hostile = std::async(std::launch::async, [&] { return post(daemon.port, messagesBody(text)); });
  // The half-second pause lets the hostile request reach the daemon before the small one is sent.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const Timed beside = post(daemon.port, messagesBody("Another short question for bob@example.org."));
  printTimed("small request sent 0.5 s after the hostile one", beside);
  // get() blocks until the hostile request has finished or failed.
  printTimed("hostile request", hostile.get());
  return 0;
}

// One session's next request: its history with the answer to its last
// request and a new question. Every session's first message is the same.
std::string sessionRequest(std::vector<std::string>& history, const std::string& name, int turn) {
  // Each call appends two entries, so the history stays even in length and, by index, alternates
  // user and assistant starting with user.
  if (history.empty()) {
    history.push_back("Go through the customer file with me, one record at a time.");
  } else {
    history.push_back(name + ": record " + std::to_string(turn) + " is done, what next?");
  }
  history.push_back(name + ": now record " + std::to_string(turn) + ", please check the address.");
  json messages = json::array();
  for (size_t k = 0; k < history.size(); ++k) {
    messages.push_back({{"role", k % 2 == 0 ? "user" : "assistant"}, {"content", history[k]}});
  }
  return json{{"model", "claude-sonnet-4-5"}, {"max_tokens", 64}, {"messages", messages}}.dump();
}

// Each side gets its own engine and a daemon started from its own binary, an empty name meaning
// the one built here; the reference side runs only if a path is given.
int runSessions(int rounds, const std::string& reference) {
  SampleUpstream upstream = provider();
  struct Side {
    const char* name;
    std::string binary;
  };
  std::vector<Side> sides = {{"this build", ""}};
  if (!reference.empty()) sides.push_back({"reference", reference});
  std::printf("two sessions of one conversation key, 200 messages each, taking turns %d times, 20 ms engine\n",
              rounds);
  for (const Side& side : sides) {
    EngineStub engine([](const std::string&) { return std::string("[]"); }, std::chrono::milliseconds(20));
    Protecting daemon(upstream.port(), {"--model-endpoint", engine.url()}, kEndpointBannerEnd, side.binary);
    std::vector<std::string> a, b;
    int turn = 0;
    // 99 calls build each history to 198 entries without sending anything; the next call brings it
    // to the 200 messages the benchmark names.
    for (; turn < 99; ++turn) {
      sessionRequest(a, "A", turn);
      sessionRequest(b, "B", turn);
    }
    // Each session's first request brings its history; the turns after it
    // are what is measured.
    for (auto* history : {&a, &b}) post(daemon.port, sessionRequest(*history, history == &a ? "A" : "B", turn));
    ++turn;
    // Engine calls during the warm-up are excluded; the per-request figure divides by the 2 ×
    // rounds measured requests.
    const int64_t before = engine.analyses();
    std::vector<double> seconds;
    int status = 0;
    // Sessions A and B alternate, and each request adds two messages to its own history.
    for (int round = 0; round < rounds; ++round, ++turn) {
      for (auto* history : {&a, &b}) {
        const Timed t = post(daemon.port, sessionRequest(*history, history == &a ? "A" : "B", turn));
        seconds.push_back(t.seconds);
        status = t.status;
      }
    }
    // rounds must be at least 1, or the median indexes an empty vector; status is that of the last
    // request.
    std::sort(seconds.begin(), seconds.end());
    std::printf("  %-12s median %8.3f s per request   engine calls per request %6.1f   status %d\n", side.name,
                seconds[seconds.size() / 2],
                static_cast<double>(engine.analyses() - before) / static_cast<double>(seconds.size()), status);
  }
  return 0;
}

}  // namespace
}  // namespace velmora::bench

int main(int argc, char** argv) {
  using namespace velmora::bench;
  const std::string command = argc > 1 ? argv[1] : "";
  // The count comes from the second argument when present; std::atoll gives 0 for text that is not
  // a number.
  const auto number = [&](long long fallback) { return argc > 2 ? std::atoll(argv[2]) : fallback; };
  try {
    if (command == "names") return runNames(static_cast<size_t>(number(100000)));
    if (command == "engine") return runEngine(static_cast<int>(number(5)));
    if (command == "hostile") return runHostile(static_cast<size_t>(number(40000)));
    if (command == "sessions") return runSessions(static_cast<int>(number(5)), argc > 3 ? argv[3] : "");
  } catch (const std::exception& e) {
    std::fprintf(stderr, "velmora_detection_bench: %s\n", e.what());
    return 1;
  }
  // An unknown or missing command prints the usage and exits with status 2.
  std::fprintf(stderr,
               "usage: velmora_detection_bench names|engine|hostile [count] | sessions [rounds] [reference velmorad]\n");
  return 2;
}
