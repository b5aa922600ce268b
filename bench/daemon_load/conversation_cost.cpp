#include "bench/daemon_load/conversation_cost.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bench/daemon_load/bench_clock.h"
#include "bench/daemon_load/bench_daemon.h"
#include "bench/daemon_load/daemon_child.h"
#include "bench/daemon_load/http_client.h"
#include "bench/daemon_load/pasted_list.h"
#include "bench/daemon_load/sample_upstream.h"
#include "detect/lexicon.h"
#include "bench/daemon_load/tls_http_client.h"
#include "bench/daemon_load/tool_conversation.h"
#include "bench/daemon_load/upstream_pki.h"

namespace velmora::bench {
namespace {

namespace http = boost::beast::http;
using nlohmann::json;

double median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// The median, the 10th and the 90th percentile.
std::vector<double> spread(std::vector<double> values) {
  if (values.empty()) return {0, 0, 0};
  std::sort(values.begin(), values.end());
  return {values[values.size() / 2], values[values.size() / 10], values[values.size() * 9 / 10]};
}

// A Messages request with this body, as it is.
HttpRequest messagesPost(uint16_t port, const std::string& body) {
  HttpRequest request(http::verb::post, "/v1/messages", 11);
  request.set(http::field::host, "127.0.0.1:" + std::to_string(port));
  request.set(http::field::content_type, "application/json");
  request.body() = body;
  request.prepare_payload();
  return request;
}

// Milliseconds for one exchange; throws unless it was answered with 200.
template <typename Connection>
double timedExchange(Connection& connection, const HttpRequest& request) {
  const auto start = Clock::now();
  const HttpResponse response = connection.exchange(request);
  const double ms = msSince(start);
  if (response.result_int() != 200) {
    throw std::runtime_error("status " + std::to_string(response.result_int()) + ": " + response.body().substr(0, 300));
  }
  return ms;
}

// A pasted customer list: a phone number and an e-mail address per row, the
// numbers all sharing their first bytes.
std::string pastedRows(int rows, const std::string& tag) {
  std::string text = "Please check this customer list " + tag + " for duplicates:\n";
  for (int k = 0; k < rows; ++k) {
    text += "row " + std::to_string(k) + ": phone +49 151 " + std::to_string(2000000 + k) + ", mail customer" +
            std::to_string(k) + "." + tag + "@example.de\n";
  }
  return text;
}

struct Side {
  std::string name;
  std::string binary;  // empty: this build
};

void printRow(const char* what, const std::vector<double>& values, const char* unit) {
  std::printf("  %-52s", what);
  for (const double v : values) std::printf(" %12.1f %-3s", v, unit);
  std::printf("\n");
  std::fflush(stdout);
}

// Each side's median with its 10th to 90th percentile.
void printSpreadRow(const char* what, const std::vector<std::vector<double>>& all, size_t index) {
  std::printf("  %-52s", what);
  for (const auto& figures : all) {
    std::printf(" %12.1f ms [p10 %.1f, p90 %.1f]", figures[index], figures[index + 1], figures[index + 2]);
  }
  std::printf("\n");
  std::fflush(stdout);
}

std::vector<double> transcriptMemory(const Side& side, uint16_t upstream) {
  BenchDaemon daemon(side.binary, false, upstream);
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const double idle = daemon.residentMb();
  HttpConnection connection(daemon.port());
  const std::string mib(size_t{1} << 20, 'x');
  for (int k = 0; k < 100; ++k) {
    timedExchange(connection, messagesRequest({std::to_string(k) + mib}, daemon.port()));
  }
  std::this_thread::sleep_for(std::chrono::seconds(1));
  return {idle, daemon.residentMb()};
}

std::vector<double> conversationMemory(const Side& side, uint16_t upstream, int conversations) {
  BenchDaemon daemon(side.binary, true, upstream);
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const double idle = daemon.residentMb();
  HttpConnection connection(daemon.port());
  const auto start = Clock::now();
  for (int c = 0; c < conversations; ++c) {
    const std::string id = std::to_string(c);
    timedExchange(connection,
                  messagesRequest({"[" + id + "] please write to user" + id + "@example.org about it"}, daemon.port()));
  }
  const double seconds = msSince(start) / 1000.0;
  std::this_thread::sleep_for(std::chrono::seconds(1));
  return {idle, daemon.residentMb(), seconds};
}

// The first request of a mixed pasted list: its time (the median of `runs`,
// each in a fresh daemon) and, when asked, what stays resident after it and
// that per pair the daemon made (medians too), read once the daemon has
// looked at its freed memory (every ten seconds) and given it back.
std::vector<double> firstMixedRequest(const Side& side, uint16_t upstream, int rows, bool names, int runs,
                                      bool memory) {
  std::vector<double> times, after, perPair;
  for (int run = 0; run < runs; ++run) {
    BenchDaemon daemon(side.binary, true, upstream, names ? std::vector<std::string>{"--names"} : std::vector<std::string>{});
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const double idle = daemon.residentMb();
    HttpConnection connection(daemon.port());
    times.push_back(timedExchange(connection, messagesRequest({mixedRows(rows)}, daemon.port())));
    if (!memory) continue;
    std::this_thread::sleep_for(std::chrono::seconds(11));
    after.push_back(daemon.residentMb());
    perPair.push_back((after.back() - idle) * 1024.0 * 1024.0 /
                      static_cast<double>(std::max<int64_t>(daemon.entitiesProtected(), 1)));
  }
  if (!memory) return {median(times), 0, 0};
  return {median(times), median(after), median(perPair)};
}

double firstRequestMs(const Side& side, uint16_t upstream, int rows) {
  BenchDaemon daemon(side.binary, true, upstream);
  HttpConnection connection(daemon.port());
  return timedExchange(connection, messagesRequest({pastedRows(rows, "r")}, daemon.port()));
}

// Median milliseconds of a turn that adds no pair and of one that adds one,
// in a conversation that already holds about `pairs` pairs.
std::vector<double> turnCost(const Side& side, uint16_t upstream, int pairs) {
  BenchDaemon daemon(side.binary, true, upstream);
  HttpConnection connection(daemon.port());
  std::vector<std::string> texts = {pastedRows(pairs / 2, "t")};
  timedExchange(connection, messagesRequest(texts, daemon.port()));
  std::vector<double> plain, added;
  for (int turn = 0; turn < 16; ++turn) {
    texts.push_back("Noted.");
    const bool adds = turn % 2 == 1;
    texts.push_back(adds ? "Also add newcomer" + std::to_string(turn) + "@example.net to it."
                         : "Thanks, go on with turn " + std::to_string(turn) + ".");
    const double ms = timedExchange(connection, messagesRequest(texts, daemon.port()));
    if (turn >= 2) (adds ? added : plain).push_back(ms);
  }
  return {median(plain), median(added), median(added) - median(plain)};
}

// `count` distinct people as the name lists write them, "Given Surname",
// from `first` on.
std::vector<std::string> people(size_t first, size_t count) {
  std::vector<std::string_view> given, surnames;
  for (const LexiconEntry& e : givenNameLexicon()) {
    if (e.text.find(' ') == std::string_view::npos && (e.flags & kFlagAmbiguous) == 0) given.push_back(e.text);
  }
  for (const LexiconEntry& e : surnameLexicon()) {
    if (e.text.find(' ') == std::string_view::npos && (e.flags & kFlagAmbiguous) == 0) surnames.push_back(e.text);
  }
  std::vector<std::string> out;
  for (size_t i = first; out.size() < count; ++i) {
    out.push_back(std::string(given[i % given.size()]) + " " +
                  std::string(surnames[(i / given.size() + i) % surnames.size()]));
  }
  return out;
}

// The same for a conversation whose first message named `count` people,
// found by the name lists: a turn naming nobody new, and one naming one
// more person, each by full name and by surname alone; and the first
// request itself.
std::vector<double> personTurnCost(const Side& side, uint16_t upstream, int count) {
  BenchDaemon daemon(side.binary, true, "http://127.0.0.1:" + std::to_string(upstream), std::vector<std::string>{"--names"});
  HttpConnection connection(daemon.port());
  std::string list = "Please greet these people:";
  for (const std::string& person : people(0, static_cast<size_t>(count))) list += " " + person + ",";
  std::vector<std::string> texts = {list};
  const double first = timedExchange(connection, messagesRequest(texts, daemon.port()));
  const std::vector<std::string> newcomers = people(static_cast<size_t>(count) + 1000, 16);
  std::vector<double> plain, added;
  for (int turn = 0; turn < 16; ++turn) {
    texts.push_back("Noted.");
    const bool adds = turn % 2 == 1;
    const std::string& person = newcomers[static_cast<size_t>(turn)];
    texts.push_back(adds ? "Also greet " + person + "; " + person.substr(person.find(' ') + 1) + " is new."
                         : "Thanks, go on with turn " + std::to_string(turn) + ".");
    const double ms = timedExchange(connection, messagesRequest(texts, daemon.port()));
    if (turn >= 2) (adds ? added : plain).push_back(ms);
  }
  return {median(plain), median(added), median(added) - median(plain), first};
}

std::vector<double> startupMs(const Side& side, uint16_t upstream) {
  std::vector<double> times;
  for (int run = 0; run < 9; ++run) {
    const auto start = Clock::now();
    BenchDaemon daemon(side.binary, false, upstream);
    times.push_back(msSince(start));
  }
  return {median(times)};
}

// A coding agent's request as it is sent: a system prompt and tool schemas,
// then turns of tool calls whose results quote source files, with escapes
// and text past ASCII throughout, about `bytes` long in all.
json agentBody(size_t bytes) {
  const std::string source =
      "// Zähler für „Aufträge“ → siehe README §3 ✓\n"
      "#include <map>\n\nint count(const std::map<std::string, int>& m) {\n"
      "\tint total = 0;  // naïve: \"sum\" of values 🚀\n"
      "\tfor (const auto& [k, v] : m) total += v;\n\treturn total;  /* 合計 */\n}\n";
  json tools = json::array();
  for (int t = 0; t < 24; ++t) {
    tools.push_back({{"name", "tool_" + std::to_string(t)},
                     {"description", "Runs step " + std::to_string(t) + ".\nUse it \"carefully\"; never on /etc."},
                     {"input_schema",
                      {{"type", "object"},
                       {"properties", {{"path", {{"type", "string"}}}, {"limit", {{"type", "integer"}, {"minimum", 1}}}}},
                       {"required", json::array({"path"})}}}});
  }
  json messages = json::array({{{"role", "user"}, {"content", "Fix the counting bug in src/zähler.cpp, please."}}});
  size_t size = 0;
  for (int turn = 0; size < bytes; ++turn) {
    const std::string id = "toolu_" + std::to_string(100000 + turn);
    messages.push_back(
        {{"role", "assistant"},
         {"content", json::array({{{"type", "text"}, {"text", "Reading the file → next step."}},
                                  {{"type", "tool_use"}, {"id", id}, {"name", "tool_3"},
                                   {"input", {{"path", "src/zähler_" + std::to_string(turn) + ".cpp"}, {"limit", 400}}}}})}});
    std::string file;
    while (file.size() < 6000) file += source;
    messages.push_back({{"role", "user"},
                        {"content", json::array({{{"type", "tool_result"}, {"tool_use_id", id}, {"content", file}}})}});
    size += messages[messages.size() - 2].dump().size() + messages.back().dump().size();
  }
  const json body = {{"model", "claude-sonnet-4-20250514"},
                     {"max_tokens", 32000},
                     {"stream", false},
                     {"system", json::array({{{"type", "text"}, {"text", "You are a coding agent.\n\"Be exact.\""}}})},
                     {"tools", tools},
                     {"messages", messages}};
  return body;
}

// Median milliseconds of the same request straight to the fake provider and
// through a monitoring velmorad, taken in turns, and what the daemon adds.
std::vector<double> monitorLatency(const Side& side, uint16_t upstream, const std::string& body) {
  BenchDaemon daemon(side.binary, false, upstream);
  HttpConnection direct(upstream);
  HttpConnection through(daemon.port());
  const HttpRequest toUpstream = messagesPost(upstream, body);
  const HttpRequest toDaemon = messagesPost(daemon.port(), body);
  std::vector<double> straight, relayed;
  for (int round = 0; round < 43; ++round) {
    const double a = timedExchange(direct, toUpstream);
    const double b = timedExchange(through, toDaemon);
    if (round < 3) continue;
    straight.push_back(a);
    relayed.push_back(b);
  }
  return {median(straight), median(relayed), median(relayed) - median(straight)};
}

// The agent's conversation through a protecting velmorad: the first request,
// which detects everything afresh, then turns that resend it with one short
// exchange more (naming an e-mail address, so the conversation holds a pair
// to rewrite and to guard), each beside the same body straight to the fake
// provider. Milliseconds: the first request, then the medians of the turns
// direct and through velmorad, and what velmorad adds.
std::vector<double> protectLatency(const Side& side, uint16_t upstream, json body) {
  BenchDaemon daemon(side.binary, true, upstream);
  HttpConnection direct(upstream);
  HttpConnection through(daemon.port());
  const double first = timedExchange(through, messagesPost(daemon.port(), body.dump()));
  std::vector<double> straight, relayed;
  for (int turn = 0; turn < 23; ++turn) {
    body["messages"].push_back({{"role", "assistant"}, {"content", "Done with step " + std::to_string(turn) + "."}});
    body["messages"].push_back(
        {{"role", "user"}, {"content", "Go on with step " + std::to_string(turn) + "; cc jan.kowalski@firma.pl."}});
    const std::string text = body.dump();
    const double a = timedExchange(direct, messagesPost(upstream, text));
    const double b = timedExchange(through, messagesPost(daemon.port(), text));
    if (turn < 3) continue;
    straight.push_back(a);
    relayed.push_back(b);
  }
  return {first, median(straight), median(relayed), median(relayed) - median(straight)};
}

// Per side: in milliseconds, the first request; over the turns, the median
// straight to the provider; the median, 10th and 90th percentile through
// velmorad; the same of what velmorad added to each turn. Then how many of
// the requests through velmorad reached the provider with the customer's
// e-mail address in clear, and the median, 10th and 90th percentile of this
// build's time minus this side's within each turn.
constexpr size_t kFollowUpFigures = 12;

// The next turns of an agent's tool conversation through a protecting
// velmorad (name lists on) whose provider is reached over TLS, each turn one
// exchange longer than the one before (and three before them to warm up). Every
// side's daemon runs at once, each with a provider of its own, and the sides
// take each turn in alternating order, so that a busy machine weighs on them
// alike; each turn also goes straight to the last provider over TLS, and
// what a daemon adds is its difference from that within the turn. A side
// that fails shows as nan.
std::vector<std::vector<double>> tlsFollowUp(const std::vector<Side>& sides,
                                             const std::vector<std::unique_ptr<SampleUpstream>>& providers,
                                             boost::asio::ssl::context& trust, json body) {
  struct Running {
    std::unique_ptr<BenchDaemon> daemon;
    std::unique_ptr<HttpConnection> connection;
    double first = std::nan("");
    std::vector<double> through, added, thisBuildMinus;
    bool failed = false;
  };
  std::vector<Running> running(sides.size());
  const auto fail = [&](size_t s, const std::exception& e) {
    std::fprintf(stderr, "%s: %s\n", sides[s].name.c_str(), e.what());
    running[s].failed = true;
  };
  const std::string firstText = body.dump();
  for (size_t s = 0; s < sides.size(); ++s) {
    try {
      const std::string upstream = "https://127.0.0.1:" + std::to_string(providers[s]->port());
      running[s].daemon =
          std::make_unique<BenchDaemon>(sides[s].binary, true, upstream, std::vector<std::string>{"--names"});
      running[s].connection = std::make_unique<HttpConnection>(running[s].daemon->port());
      running[s].first = timedExchange(*running[s].connection, messagesPost(running[s].daemon->port(), firstText));
    } catch (const std::exception& e) {
      fail(s, e);
    }
  }
  const uint16_t provider = providers.back()->port();
  TlsHttpConnection direct(provider, trust);
  std::vector<double> straight;
  for (int turn = 0; turn < 103; ++turn) {
    appendFollowUp(body, turn);
    const std::string text = body.dump();
    const double a = timedExchange(direct, messagesPost(provider, text));
    std::vector<double> b(sides.size(), std::nan(""));
    for (size_t k = 0; k < sides.size(); ++k) {
      const size_t s = turn % 2 == 0 ? k : sides.size() - 1 - k;
      if (running[s].failed) continue;
      try {
        b[s] = timedExchange(*running[s].connection, messagesPost(running[s].daemon->port(), text));
      } catch (const std::exception& e) {
        fail(s, e);
      }
    }
    if (turn < 3) continue;
    straight.push_back(a);
    for (size_t s = 0; s < sides.size(); ++s) {
      running[s].through.push_back(b[s]);
      running[s].added.push_back(b[s] - a);
      running[s].thisBuildMinus.push_back(b[0] - b[s]);
    }
  }
  std::vector<std::vector<double>> all;
  for (size_t s = 0; s < sides.size(); ++s) {
    if (running[s].failed) {
      all.push_back(std::vector<double>(kFollowUpFigures, std::nan("")));
      continue;
    }
    std::vector<double> figures = {running[s].first, median(straight)};
    for (const double v : spread(running[s].through)) figures.push_back(v);
    for (const double v : spread(running[s].added)) figures.push_back(v);
    figures.push_back(static_cast<double>(providers[s]->counters().marked.load()));
    const std::vector<double> apart =
        running[0].failed ? std::vector<double>(3, std::nan("")) : spread(running[s].thisBuildMinus);
    figures.insert(figures.end(), apart.begin(), apart.end());
    all.push_back(figures);
  }
  return all;
}

}  // namespace

int runPastedList(const std::string& reference, const std::string& samplesDir, int runs) {
  std::vector<Side> sides = {{"this build", ""}};
  if (!reference.empty()) sides.push_back({"reference", reference});
  SampleUpstream upstream(loadSampleAnswers(samplesDir), "", 4);
  std::printf("first protected request of a pasted list (name, e-mail, phone, IBAN per row), median of %d;"
              " columns:", runs);
  for (const Side& side : sides) std::printf(" %s%s", side.name.c_str(), side.binary.empty() ? "" : (" = " + side.binary).c_str());
  std::printf("\n");
  for (const bool names : {false, true}) {
    // The sides take turns, so that a busy moment of the machine falls on both.
    std::vector<std::vector<double>> small(sides.size()), large(sides.size());
    for (size_t s = 0; s < sides.size(); ++s) small[s] = firstMixedRequest(sides[s], upstream.port(), 2000, names, runs, false);
    for (size_t s = 0; s < sides.size(); ++s) large[s] = firstMixedRequest(sides[s], upstream.port(), 20000, names, runs, true);
    const std::string mode = names ? "--protect --names: " : "--protect: ";
    const auto row = [&](const std::string& what, const char* unit, const auto& pick) {
      std::vector<double> values;
      for (size_t s = 0; s < sides.size(); ++s) values.push_back(pick(s));
      printRow((mode + what).c_str(), values, unit);
    };
    row("2,000 rows", "ms", [&](size_t s) { return small[s][0]; });
    row("20,000 rows", "ms", [&](size_t s) { return large[s][0]; });
    row("ratio 20,000 / 2,000", "x", [&](size_t s) { return large[s][0] / small[s][0]; });
    row("resident after 20,000 rows", "MB", [&](size_t s) { return large[s][1]; });
    row("resident added per pair", "B", [&](size_t s) { return large[s][2]; });
  }
  return 0;
}

int runConversationCost(const std::string& reference, const std::string& samplesDir, CostFigures figures) {
  std::vector<Side> sides = {{"this build", ""}};
  if (!reference.empty()) sides.push_back({"reference", reference});
  // Before any thread starts: it sets SSL_CERT_FILE for the daemons.
  UpstreamPki pki;
  SampleUpstream upstream(loadSampleAnswers(samplesDir), "", 4);
  const uint16_t port = upstream.port();

  std::printf("velmorad side by side, fake provider on loopback; columns:");
  for (const Side& side : sides) std::printf(" %s%s", side.name.c_str(), side.binary.empty() ? "" : (" = " + side.binary).c_str());
  std::printf("\n");

  // A side that fails (a protection past its deadline on a busy machine)
  // shows as nan; the other sides still run.
  const auto each = [&](const auto& measure) {
    std::vector<std::vector<double>> all;
    for (const Side& side : sides) {
      try {
        all.push_back(measure(side));
      } catch (const std::exception& e) {
        std::fprintf(stderr, "%s: %s\n", side.name.c_str(), e.what());
        all.push_back(std::vector<double>(4, std::nan("")));
      }
    }
    return all;
  };
  const auto print = [&](const char* what, const char* unit, const std::vector<std::vector<double>>& all, size_t index) {
    std::vector<double> values;
    for (const auto& figures : all) values.push_back(figures[index]);
    printRow(what, values, unit);
  };
  const auto latencyRows = [&] {
    const json agent = agentBody(1'700'000);
    const std::string text = agent.dump();
    const auto latency = each([&](const Side& s) { return monitorLatency(s, port, text); });
    const std::string what = "monitor: " + std::to_string(text.size() / 1000) + " kB agent body, ";
    print((what + "direct").c_str(), "ms", latency, 0);
    print((what + "through velmorad").c_str(), "ms", latency, 1);
    print((what + "added").c_str(), "ms", latency, 2);
    const auto guarded = each([&](const Side& s) { return protectLatency(s, port, agent); });
    const std::string protect = "protect: " + std::to_string(text.size() / 1000) + " kB agent body, ";
    print((protect + "first request").c_str(), "ms", guarded, 0);
    print((protect + "next turn direct").c_str(), "ms", guarded, 1);
    print((protect + "next turn through velmorad").c_str(), "ms", guarded, 2);
    print((protect + "next turn added").c_str(), "ms", guarded, 3);

    std::vector<std::unique_ptr<SampleUpstream>> providers;  // one a side, the last for the direct turns
    for (size_t k = 0; k <= sides.size(); ++k) {
      providers.push_back(std::make_unique<SampleUpstream>(loadSampleAnswers(samplesDir),
                                                           std::string(kToolConversationMail), 2, pki.serverContext()));
    }
    const json tools = toolConversation(200 * 1024);
    const auto followUp = tlsFollowUp(sides, providers, pki.clientContext(), tools);
    std::printf("  protect --names, provider over TLS, %zu KiB tool conversation, streamed, 100 turns:\n",
                tools.dump().size() / 1024);
    print("  first request", "ms", followUp, 0);
    print("  next turn direct", "ms", followUp, 1);
    printSpreadRow("  next turn through velmorad", followUp, 2);
    printSpreadRow("  next turn added", followUp, 5);
    printSpreadRow("  next turn, this build's time minus the column's", followUp, 9);
    print("  requests that reached it with the e-mail in clear", "", followUp, 8);
    return 0;
  };
  if (figures == CostFigures::Latency) return latencyRows();
  const auto turnRows = [&] {
    for (const int pairs : {100, 40000}) {
      const auto turns = each([&](const Side& s) { return turnCost(s, port, pairs); });
      const std::string at = " at " + std::to_string(pairs) + " pairs";
      print(("protect: turn adding no pair" + at).c_str(), "ms", turns, 0);
      print(("protect: turn adding one pair" + at).c_str(), "ms", turns, 1);
      print(("protect: added by the new pair" + at).c_str(), "ms", turns, 2);
    }
    for (const int count : {1000, 20000}) {
      const auto turns = each([&](const Side& s) { return personTurnCost(s, port, count); });
      const std::string at = " at " + std::to_string(count) + " people";
      print(("protect: first request naming " + std::to_string(count) + " people").c_str(), "ms", turns, 3);
      print(("protect: turn naming nobody new" + at).c_str(), "ms", turns, 0);
      print(("protect: turn naming one more person" + at).c_str(), "ms", turns, 1);
      print(("protect: added by the new person" + at).c_str(), "ms", turns, 2);
    }
  };
  if (figures == CostFigures::Turns) {
    turnRows();
    return 0;
  }

  const auto startup = each([&](const Side& s) { return startupMs(s, port); });
  print("start-up, exec to every listener bound (median of 9)", "ms", startup, 0);

  const auto transcript = each([&](const Side& s) { return transcriptMemory(s, port); });
  print("monitor: resident when idle", "MB", transcript, 0);
  print("monitor: resident after 100 requests of 1 MiB", "MB", transcript, 1);

  const auto conversations = each([&](const Side& s) { return conversationMemory(s, port, 10000); });
  print("protect: resident when idle", "MB", conversations, 0);
  print("protect: resident after 10,000 short conversations", "MB", conversations, 1);
  print("protect: time for those 10,000 requests", "s", conversations, 2);

  for (const int rows : {2000, 5000, 20000}) {
    const auto first = each([&](const Side& s) { return std::vector<double>{firstRequestMs(s, port, rows)}; });
    const std::string what = "protect: first request, " + std::to_string(rows) + " pasted rows";
    print(what.c_str(), "ms", first, 0);
  }

  turnRows();
  return latencyRows();
}

}  // namespace velmora::bench
