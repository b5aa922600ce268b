// How many people `--names` leaves in clear, on the real velmorad in protect
// mode: distinct "Given Surname" pairs of each language's most common names,
// written apart from the lexicons' sources (common_names.txt beside this
// file), one request each and so each its own conversation, through a fake
// provider on 127.0.0.1 that records what reaches it.
//
//   velmora_name_coverage_bench [pairs] [velmorad ...]
//
// Each velmorad named (by default the one built here) is measured in turn,
// so an older build and this one are compared in one run.

#include <algorithm>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bench/daemon_load/accept_each.h"
#include "bench/daemon_load/daemon_child.h"
#include "bench/daemon_load/http_client.h"
#include "bench/daemon_load/sample_upstream.h"
#include "detect/lexicon.h"

namespace velmora::bench {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using asio::ip::tcp;
using nlohmann::json;

// VELMORA_SOURCE_DIR is a compile-time macro. It is used here to find the names list and the
// sample answers.
const std::string kSourceDir = VELMORA_SOURCE_DIR;
// Each client thread has its own connection. Ids are dealt round-robin, so client c sends ids c,
// c+8, c+16 and so on.
constexpr int kClients = 8;

struct Pair {
  std::string language;
  std::string given;
  std::string surname;
};

// Splits on commas, trims spaces and tabs on both sides plus a trailing carriage return, and drops
// empty fields. Looping while at <= size also reads the field after the last comma. For example,
// "a, ,b," gives {"a", "b"}.
std::vector<std::string> splitNames(const std::string& line) {
  std::vector<std::string> names;
  size_t at = 0;
  while (at <= line.size()) {
    const size_t comma = std::min(line.find(',', at), line.size());
    std::string name = line.substr(at, comma - at);
    // For an all-blank field, find_first_not_of returns npos and the erase empties it. On the next
    // line npos + 1 wraps to 0, so the field stays empty and is skipped.
    name.erase(0, name.find_first_not_of(" \t"));
    name.erase(name.find_last_not_of(" \t\r") + 1);
    if (!name.empty()) names.push_back(name);
    at = comma + 1;
  }
  return names;
}

// Sections "[given.de]", "[surname.de]", ... of comma-separated names.
std::map<std::string, std::vector<std::string>> readSections(const std::string& path) {
  std::map<std::string, std::vector<std::string>> sections;
  std::vector<std::string>* current = nullptr;
  std::string text = readTextFile(path);
  size_t at = 0;
  while (at < text.size()) {
    // Clamping to the text size lets a final line without a newline still be read.
    const size_t end = std::min(text.find('\n', at), text.size());
    const std::string line = text.substr(at, end - at);
    at = end + 1;
    if (line.empty() || line[0] == '#') continue;
    if (line[0] == '[') {
      // A bracket line selects the section named between the brackets. Later names append to it,
      // and a repeated header appends to the same list. Names before any header are dropped.
      current = &sections[line.substr(1, line.find(']') - 1)];
      continue;
    }
    if (current != nullptr) {
      for (std::string& name : splitNames(line)) current->push_back(std::move(name));
    }
  }
  return sections;
}

// How many of each language's test names the lexicons built here hold, and
// which they miss, so the figures can be read against the lists.
void printLexiconCover(const std::map<std::string, std::vector<std::string>>& sections) {
  std::printf("names of the test list the lexicons built here hold:\n");
  for (const auto& [section, names] : sections) {
    const bool given = section.starts_with("given.");
    // Any section not starting with "given." is checked against the surname lexicon.
    const auto lexicon = given ? givenNameLexicon() : surnameLexicon();
    size_t held = 0;
    size_t ambiguous = 0;
    std::string missing;
    for (const std::string& name : names) {
      const LexiconEntry* entry = findLexiconEntry(lexicon, name);
      if (entry == nullptr) {
        missing += " " + name;
        continue;
      }
      ++held;
      if ((entry->flags & kFlagAmbiguous) != 0) ++ambiguous;
    }
    std::printf("  %-12s %3zu of %3zu (%zu flagged ambiguous)%s%s\n", section.c_str(), held, names.size(), ambiguous,
                missing.empty() ? "" : "; missing:", missing.c_str());
  }
}

// Near the same share of every language, drawn from each language's given names
// times its surnames in an order fixed by the seed.
std::vector<Pair> choosePairs(size_t count) {
  const auto sections = readSections(kSourceDir + "/bench/name_coverage/common_names.txt");
  printLexiconCover(sections);
  std::vector<std::string> languages;
  // Languages come from the given.* sections. If a language has no surname section, sections.at
  // throws, and main reports the exception.
  for (const auto& [name, names] : sections) {
    if (name.starts_with("given.")) languages.push_back(name.substr(6));
  }
  // With a fixed seed the shuffled order repeats from run to run on the same standard library.
  std::mt19937 random(20260);
  std::vector<std::vector<Pair>> perLanguage;
  for (const std::string& language : languages) {
    const auto& given = sections.at("given." + language);
    const auto& surnames = sections.at("surname." + language);
    std::vector<Pair> all;
    for (const std::string& g : given) {
      for (const std::string& s : surnames) all.push_back({language, g, s});
    }
    std::shuffle(all.begin(), all.end(), random);
    perLanguage.push_back(std::move(all));
  }
  // A pair two languages share ("Thomas Martin") is measured once.
  std::vector<Pair> pairs;
  std::set<std::string> taken;
  // Takes the k-th pair of each language in turn, so languages contribute evenly until the shorter
  // lists run out. It stops at count or once every list is exhausted.
  for (size_t k = 0; pairs.size() < count; ++k) {
    bool any = false;
    for (const auto& list : perLanguage) {
      if (k < list.size() && pairs.size() < count) {
        any = true;
        // A duplicate is skipped but k still advances, so a language sharing pairs with another
        // ends with slightly fewer.
        if (taken.insert(list[k].given + " " + list[k].surname).second) pairs.push_back(list[k]);
      }
    }
    if (!any) break;
  }
  return pairs;
}

// The text starts with "item K" and the id, so RecordingUpstream can file what reached it under
// the same index into pairs.
std::string requestText(size_t id, const Pair& pair) {
  return "item K" + std::to_string(id) + ": Please write a short note to " + pair.given + " " + pair.surname +
         " about the meeting on Thursday.";
}

// A fake provider that keeps the first user message of every request by the
// number the text begins with.
class RecordingUpstream {
 public:
  // Binding to port 0 lets the OS choose a free port, which is read back for the daemon's upstream
  // URL. Four threads run the context, so several connections are served at once.
  RecordingUpstream() : acceptor_(io_, tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0)) {
    answer_ = loadSampleAnswers(kSourceDir + "/samples").anthropicWhole;
    port_ = acceptor_.local_endpoint().port();
    asio::co_spawn(io_, acceptEach(acceptor_, [this](tcp::socket socket) { return serve(std::move(socket)); }),
                   asio::detached);
    for (int i = 0; i < 4; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  ~RecordingUpstream() {
    io_.stop();
    for (std::thread& thread : threads_) thread.join();
  }
  uint16_t port() const { return port_; }
  // Hands over everything recorded and leaves the map empty. The mutex is needed because serve
  // runs on four threads.
  std::map<size_t, std::string> take() {
    std::lock_guard lock(mutex_);
    return std::exchange(seen_, {});
  }

 private:
  // Serves requests on one connection until a read or write fails, for example when the client
  // closes. The body is parsed without exceptions, so non-JSON is simply not recorded, and every
  // request gets the same canned answer.
  asio::awaitable<void> serve(tcp::socket socket) {
    boost::beast::flat_buffer buffer;
    for (;;) {
      http::request_parser<http::string_body> parser;
      parser.body_limit(16 * 1024 * 1024);
      auto [readError, ignored] =
          co_await http::async_read(socket, buffer, parser, asio::as_tuple(asio::use_awaitable));
      if (readError) co_return;
      const json body = json::parse(parser.get().body(), nullptr, false);
      if (body.is_object() && body.contains("messages")) {
        const std::string text = body["messages"][0].value("content", "");
        if (text.starts_with("item K")) {
          std::lock_guard lock(mutex_);
          // strtoull starts after the six characters of "item K" and stops at the colon. If an id
          // arrives twice, the later text replaces the earlier one.
          seen_[std::strtoull(text.c_str() + 6, nullptr, 10)] = text;
        }
      }
      auto [writeError, written] =
          co_await asio::async_write(socket, asio::buffer(answer_), asio::as_tuple(asio::use_awaitable));
      if (writeError) co_return;
    }
  }

  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::string answer_;
  std::mutex mutex_;
  std::map<size_t, std::string> seen_;
  std::vector<std::thread> threads_;
  uint16_t port_ = 0;
};

// ASCII letters, digits, apostrophes and hyphens count as word bytes. Every byte of 0x80 or above
// counts too, so a multi-byte UTF-8 letter never acts as a boundary.
bool isWordByte(char c) {
  const auto b = static_cast<unsigned char>(c);
  return b >= 0x80 || (b >= '0' && b <= '9') || (b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') || c == '\'' ||
         c == '-';
}

// Counts an occurrence only when no word byte touches it on either side. For example, "Mar" inside
// "Martin" does not stand as a word.
bool standsAsWord(const std::string& text, const std::string& word) {
  for (size_t at = text.find(word); at != std::string::npos; at = text.find(word, at + 1)) {
    const bool left = at == 0 || !isWordByte(text[at - 1]);
    const bool right = at + word.size() == text.size() || !isWordByte(text[at + word.size()]);
    if (left && right) return true;
  }
  return false;
}

struct Tally {
  size_t pairs = 0;
  size_t whole = 0;    // the pair reached the provider as written
  size_t partly = 0;   // at least one of its two names did
  size_t missing = 0;  // no request reached the provider
};

void measure(const std::string& binary, const std::vector<Pair>& pairs) {
  RecordingUpstream upstream;
  const std::string url = "http://127.0.0.1:" + std::to_string(upstream.port());
  DaemonChild daemon({"--state-dir", makeTempDir(), "--anthropic-port", "0", "--openai-port", "0", "--control-port",
                      "0", "--anthropic-upstream", url, "--openai-upstream", url, "--protect", "--names"},
                     binary);
  // Waits up to 60 s for the banner. portAfter returning 0 means the expected line never appeared.
  const std::string banner = daemon.readBanner(kProtectBannerEnd, std::chrono::seconds(60));
  const uint16_t port = portAfter(banner, "ANTHROPIC_BASE_URL=http://127.0.0.1:");
  if (port == 0) throw std::runtime_error("velmorad did not start: " + banner);

  const auto start = std::chrono::steady_clock::now();
  // Atomic because all eight client threads increment it.
  std::atomic<size_t> failed{0};
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c) {
    // c is captured by value because the loop variable changes. The rest is captured by reference,
    // which is sound because the threads are joined before those locals go out of scope.
    clients.emplace_back([&, c] {
      HttpConnection connection(port);
      for (size_t id = static_cast<size_t>(c); id < pairs.size(); id += kClients) {
        const json body = {{"model", "claude-sonnet-4-5"},
                           {"max_tokens", 64},
                           {"messages", json::array({{{"role", "user"}, {"content", requestText(id, pairs[id])}}})}};
        HttpRequest request(http::verb::post, "/v1/messages", 11);
        request.set(http::field::host, "127.0.0.1:" + std::to_string(port));
        request.set(http::field::content_type, "application/json");
        request.set("anthropic-version", "2023-06-01");
        request.body() = body.dump();
        request.prepare_payload();
        try {
          // A non-200 status and a thrown exception both count as a failed request.
          if (connection.exchange(request).result_int() != 200) ++failed;
        } catch (const std::exception&) {
          ++failed;
        }
      }
    });
  }
  for (std::thread& client : clients) client.join();
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

  const std::map<size_t, std::string> seen = upstream.take();
  Tally total;
  std::map<std::string, Tally> byLanguage;
  for (size_t id = 0; id < pairs.size(); ++id) {
    const Pair& pair = pairs[id];
    // Every pair is tallied twice: once in the total and once in its own language.
    for (Tally* t : {&total, &byLanguage[pair.language]}) {
      ++t->pairs;
      const auto it = seen.find(id);
      if (it == seen.end()) {
        ++t->missing;
        continue;
      }
      // "whole" looks for the raw "Given Surname" substring. "partly" requires word boundaries
      // around either name alone.
      if (it->second.find(pair.given + " " + pair.surname) != std::string::npos) ++t->whole;
      if (standsAsWord(it->second, pair.given) || standsAsWord(it->second, pair.surname)) ++t->partly;
    }
  }
  // A zero denominator gives 0 instead of a division by zero.
  const auto share = [](size_t n, size_t of) { return of == 0 ? 0.0 : 100.0 * static_cast<double>(n) / of; };
  std::printf("%s\n", binary.empty() ? "velmorad built here" : binary.c_str());
  std::printf("  %zu pairs in %.1f s, %zu failed requests, %zu not seen by the provider\n", total.pairs, seconds,
              failed.load(), total.missing);
  std::printf("  %-10s %7s %20s %24s\n", "language", "pairs", "whole pair", "one name or both");
  const auto row = [&](const char* language, const Tally& t, const char* note) {
    std::printf("  %-10s %7zu %7zu = %9.1f%% %7zu = %13.1f%%%s\n", language, t.pairs, t.whole, share(t.whole, t.pairs),
                t.partly, share(t.partly, t.pairs), note);
  };
  for (const auto& [language, t] : byLanguage) row(language.c_str(), t, "");
  row("all", total, "   left in clear");
  // The daemon is stopped after printing. The upstream's threads are joined when it leaves scope
  // at the end of measure.
  daemon.stop();
}

}  // namespace
}  // namespace velmora::bench

int main(int argc, char** argv) {
  using namespace velmora::bench;
  try {
    // The default is 20000 pairs. A non-numeric argument parses as 0, which yields no pairs.
    const size_t count = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 20000;
    const std::vector<Pair> pairs = choosePairs(count);
    // Counts distinct names for the header line. choosePairs already drops repeats, so this equals
    // the number of pairs.
    std::set<std::string> distinct;
    for (const Pair& p : pairs) distinct.insert(p.given + " " + p.surname);
    std::printf("%zu distinct \"Given Surname\" pairs of common names, --protect --names\n", distinct.size());
    std::vector<std::string> binaries;
    for (int i = 2; i < argc; ++i) binaries.emplace_back(argv[i]);
    // An empty path stands for the velmorad built here.
    if (binaries.empty()) binaries.emplace_back("");
    for (const std::string& binary : binaries) measure(binary, pairs);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
  return 0;
}
