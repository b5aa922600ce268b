#include "bench/daemon_load/first_people.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <span>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "bench/daemon_load/bench_clock.h"
#include "bench/daemon_load/bench_daemon.h"
#include "bench/daemon_load/daemon_child.h"
#include "bench/daemon_load/http_client.h"
#include "bench/daemon_load/sample_upstream.h"
#include "detect/lexicon.h"

namespace velmora::bench {
namespace {

namespace http = boost::beast::http;
using nlohmann::json;

constexpr int kCounts[] = {10000, 25000, 50000, 100000};

// Single plain words of a lexicon, in its (sorted) order.
std::vector<std::string_view> plainWords(std::span<const LexiconEntry> lexicon) {
  std::vector<std::string_view> words;
  for (const LexiconEntry& e : lexicon) {
    if (e.text.find(' ') == std::string_view::npos && (e.flags & kFlagAmbiguous) == 0) words.push_back(e.text);
  }
  return words;
}

// Which words stand after the given names.
enum class Surnames { Plain, WithPlaces, Places };

// `count` distinct people of plain list words, "Given Surname". With places,
// the surnames are the surname and place lists merged in sorted order: many
// a word is then a surname, a city and another name's pseudonym at once.
// With places alone, many a "Given Place" reads as a lone given name beside
// a city, which the short messages of a conversation give other names'
// words as replacements: the rewrite gives those words pairs of their own.
std::vector<std::string> people(size_t count, Surnames kind) {
  const std::vector<std::string_view> given = plainWords(givenNameLexicon());
  std::vector<std::string_view> surnames = plainWords(surnameLexicon());
  if (kind != Surnames::Plain) {
    const std::vector<std::string_view> places = plainWords(placeLexicon());
    std::vector<std::string_view> merged;
    std::merge(surnames.begin(), surnames.end(), places.begin(), places.end(), std::back_inserter(merged));
    merged.erase(std::unique(merged.begin(), merged.end()), merged.end());
    surnames = kind == Surnames::Places ? places : std::move(merged);
  }
  std::vector<std::string> out;
  out.reserve(count);
  for (size_t i = 0; i < count; ++i) {
    out.push_back(std::string(given[i % given.size()]) + " " +
                  std::string(surnames[(i / given.size() + i) % surnames.size()]));
  }
  return out;
}

// One Messages request greeting the people, `perMessage` of them in each
// user message (0: all in one), an assistant's "Noted." between two.
std::string greetingBody(const std::vector<std::string>& named, size_t perMessage) {
  json messages = json::array();
  std::string list;
  for (size_t i = 0; i < named.size(); ++i) {
    list += list.empty() ? "Please greet these people: " : ", ";
    list += named[i];
    if (i + 1 < named.size() && (perMessage == 0 || (i + 1) % perMessage != 0)) continue;
    if (!messages.empty()) messages.push_back({{"role", "assistant"}, {"content", "Noted."}});
    messages.push_back({{"role", "user"}, {"content", list}});
    list.clear();
  }
  const json body = {{"model", "claude-sonnet-4-20250514"}, {"max_tokens", 64}, {"messages", messages}};
  return body.dump();
}

struct Sample {
  double ms = 0;
  int64_t protectedValues = 0;
  bool refused = false;
};

// A request the egress guard refuses once its rounds of repairs run out is
// timed too, where the list allows it: the protector did all its work, but
// nothing went to the provider, so it is the quicker.
Sample firstRequest(const std::string& binary, uint16_t upstream, const std::string& body, bool mayBeRefused) {
  BenchDaemon daemon(binary, true, upstream, {"--names"});
  HttpConnection connection(daemon.port());
  HttpRequest request(http::verb::post, "/v1/messages", 11);
  request.set(http::field::host, "127.0.0.1:" + std::to_string(daemon.port()));
  request.set(http::field::content_type, "application/json");
  request.body() = body;
  request.prepare_payload();
  const auto start = Clock::now();
  const HttpResponse response = connection.exchange(request);
  const double ms = msSince(start);
  const bool refused =
      response.result_int() == 400 && response.body().find("egress guard") != std::string::npos;
  if (response.result_int() != 200 && !(mayBeRefused && refused)) {
    throw std::runtime_error("status " + std::to_string(response.result_int()) + ": " + response.body().substr(0, 300));
  }
  return {ms, daemon.entitiesProtected(), refused};
}

double median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

}  // namespace

int runFirstPeople(const std::string& references, const std::string& samplesDir, int runs, int only) {
  struct Side {
    std::string name;
    std::string binary;  // empty: this build
  };
  std::vector<Side> sides = {{"this build", ""}};
  // Several references, comma-separated, run beside this build in turn.
  for (size_t at = 0; at < references.size();) {
    const size_t comma = std::min(references.find(',', at), references.size());
    if (comma > at) sides.push_back({"reference " + std::to_string(sides.size()), references.substr(at, comma - at)});
    at = comma + 1;
  }
  SampleUpstream upstream(loadSampleAnswers(samplesDir), "", 4);
  std::printf("first request naming N distinct people, --protect --names, median of %d; columns:", runs);
  for (const Side& side : sides) {
    std::printf(" %s%s", side.name.c_str(), side.binary.empty() ? "" : (" = " + side.binary).c_str());
  }
  std::printf("\n");
  // The same people all in one message, and a hundred in each of many: a
  // conversation's later messages meet the pairs its earlier ones made.
  // Then surnames and places merged in one message; then places for
  // surnames, ten to a message, whose words need pairs of their own.
  struct List {
    const char* name;
    Surnames surnames;
    size_t perMessage;  // 0: all in one
    bool mayBeRefused;
  };
  const List lists[] = {
      {"all in one message", Surnames::Plain, 0, false},
      {"100 in each user message", Surnames::Plain, 100, false},
      {"all in one message, surnames and places", Surnames::WithPlaces, 0, false},
      // Repairs bring more repairs, and the guard refuses some of these
      // requests once the rounds run out.
      {"10 in each user message, places for surnames (repairs)", Surnames::Places, 10, true},
  };
  for (const List& list : lists) {
    if (only != 0 && &list != &lists[only - 1]) continue;
    std::printf(" %s\n", list.name);
    std::vector<std::vector<double>> medians(sides.size());
    for (const int count : kCounts) {
      const std::string body = greetingBody(people(static_cast<size_t>(count), list.surnames), list.perMessage);
      std::vector<std::vector<double>> times(sides.size());
      std::vector<int64_t> found(sides.size(), 0);
      std::vector<int> refused(sides.size(), 0);
      for (int run = 0; run < runs; ++run) {
        // The sides take turns, so that a busy moment of the machine falls on all.
        for (size_t k = 0; k < sides.size(); ++k) {
          const size_t s = run % 2 == 0 ? k : sides.size() - 1 - k;
          const Sample sample = firstRequest(sides[s].binary, upstream.port(), body, list.mayBeRefused);
          times[s].push_back(sample.ms);
          found[s] = sample.protectedValues;
          refused[s] += sample.refused ? 1 : 0;
        }
      }
      std::printf("  %7d people", count);
      for (size_t s = 0; s < sides.size(); ++s) {
        medians[s].push_back(median(times[s]));
        std::printf("   %10.1f ms (%lld protected", medians[s].back(), static_cast<long long>(found[s]));
        if (list.mayBeRefused) std::printf(", %d of %d refused", refused[s], runs);
        std::printf(")");
      }
      std::printf("\n");
      std::fflush(stdout);
    }
    std::printf("  ratio 100,000 / 50,000");
    for (size_t s = 0; s < sides.size(); ++s) std::printf("   %10.2f x", medians[s][3] / medians[s][2]);
    std::printf("\n");
    std::fflush(stdout);
  }
  return 0;
}

}  // namespace velmora::bench
