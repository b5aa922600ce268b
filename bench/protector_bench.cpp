// Protector: a ~200 KiB agent-style Anthropic request (system prompt, tool
// definitions, 40 messages with tool calls and results, a sprinkling of
// e-mail addresses, phone numbers and IBANs) through the pattern detector.
// First the opening request of a conversation, then the follow-up: the same
// body plus one new message, with the conversation's vault and detection
// cache as the first request left them.
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>

#include <cstdio>
#include <memory>
#include <random>
#include <string>

#include "detect/local_pattern_detector.h"
#include "detect/tests/test_surrogate_secret.h"
#include "protect/protector.h"

namespace velmora {
namespace {

using velmora::detect_test::testSurrogateSecret;

// Also passed as the third argument of the follow-up's protectRequest.
constexpr int kMessages = 40;

// All output comes from one generator seeded with 42, so the same order of calls gives the same
// bodies on every run.
class TextMaker {
 public:
  std::string sentence() {
    static const char* const kWords[] = {
        "the", "build", "fails", "when", "config", "is", "loaded", "from", "disk", "and", "parser",
        "returns", "an", "empty", "value", "so", "we", "retry", "request", "handler", "module",
        "cache", "invoice", "customer", "record", "update", "ticket", "deploy", "service", "log"};
    std::string out;
    // Each sentence has 8 to 17 words taken from the 30 below.
    const int words = 8 + static_cast<int>(random_() % 10);
    for (int i = 0; i < words; ++i) {
      if (i > 0) out += ' ';
      out += kWords[random_() % 30];
    }
    return out + ". ";
  }

  // Roughly `bytes` of prose, with a personal value every few sentences
  // unless `plain`.
  std::string paragraphs(size_t bytes, bool plain = false) {
    std::string out;
    while (out.size() < bytes) {
      out += sentence();
      // When plain, 24 lies outside 0..2, so no personal value is added. Otherwise each of the
      // three kinds has a 1-in-24 chance per sentence.
      const unsigned roll = plain ? 24 : random_() % 24;
      if (roll == 0) out += "Contact " + email() + " about it. ";
      if (roll == 1) out += "Call " + phone() + " after lunch. ";
      if (roll == 2) out += "Pay to IBAN " + iban() + " by Friday. ";
      // On average one sentence in six ends its line.
      if (random_() % 6 == 0) out += "\n";
    }
    return out;
  }

  std::string email() {
    static const char* const kNames[] = {"jan.kowalski", "maria.rossi", "p.novak", "lena.berg", "ops-team"};
    static const char* const kDomains[] = {"firma.pl", "acme.io", "beispiel.de", "mail.example.org"};
    return std::string(kNames[random_() % 5]) + std::to_string(random_() % 50) + "@" + kDomains[random_() % 4];
  }

  std::string phone() {
    char buffer[32];
    // Zero-padded groups keep the shape fixed, as in "+48 605 042 917". The 15 characters fit the
    // buffer with room to spare.
    std::snprintf(buffer, sizeof buffer, "+48 6%02u %03u %03u", static_cast<unsigned>(random_() % 100),
                  static_cast<unsigned>(random_() % 1000), static_cast<unsigned>(random_() % 1000));
    return buffer;
  }

  std::string iban() {
    static const char* const kIbans[] = {"DE89 3704 0044 0532 0130 00", "GB82 WEST 1234 5698 7654 32",
                                         "FR14 2004 1010 0505 0001 3M02 606", "NL91 ABNA 0417 1643 00"};
    return kIbans[random_() % 4];
  }

 private:
  std::mt19937 random_{42};
};

// The body holds a 10 KiB system text, 12 tools with plain descriptions and 40 messages. After the
// opening user message, odd indices are assistant turns with a tool_use "toolu_i". Even indices
// are user tool_results of about 7600 bytes that answer toolu_(i-1). The last index, 39, is odd,
// so the body ends on a tool_use.
nlohmann::json agentRequest(TextMaker& text) {
  nlohmann::json body;
  body["model"] = "claude-sonnet-4-5";
  body["max_tokens"] = 8192;
  body["stream"] = true;
  body["system"] = nlohmann::json::array(
      {{{"type", "text"}, {"text", text.paragraphs(10 * 1024)}, {"cache_control", {{"type", "ephemeral"}}}}});
  nlohmann::json tools = nlohmann::json::array();
  for (int t = 0; t < 12; ++t) {
    tools.push_back({{"name", "tool_" + std::to_string(t)},
                     {"description", text.paragraphs(1200, true)},
                     {"input_schema",
                      {{"type", "object"},
                       {"properties", {{"path", {{"type", "string"}}}, {"query", {{"type", "string"}}}}}}}});
  }
  body["tools"] = tools;
  nlohmann::json messages = nlohmann::json::array();
  messages.push_back({{"role", "user"}, {"content", text.paragraphs(1500)}});
  for (int i = 1; i < kMessages; ++i) {
    const std::string id = "toolu_" + std::to_string(i);
    if (i % 2 == 1) {
      messages.push_back(
          {{"role", "assistant"},
           {"content",
            {{{"type", "text"}, {"text", text.paragraphs(600)}},
             {{"type", "tool_use"},
              {"id", id},
              {"name", "tool_" + std::to_string(i % 12)},
              {"input", {{"path", "/srv/app/module_" + std::to_string(i) + ".py"}, {"query", text.sentence()}}}}}}});
    } else {
      messages.push_back(
          {{"role", "user"},
           {"content",
            {{{"type", "tool_result"}, {"tool_use_id", "toolu_" + std::to_string(i - 1)},
              {"content", text.paragraphs(7600)}}}}});
    }
  }
  body["messages"] = messages;
  return body;
}

struct Bodies {
  std::string first;
  std::string followUp;
};

// The follow-up reuses the same TextMaker after the first body, so its e-mail and phone are fresh
// draws. Apart from the added message, it is the same JSON dumped again.
const Bodies& bodies() {
  static const Bodies built = [] {
    TextMaker text;
    nlohmann::json request = agentRequest(text);
    Bodies b;
    b.first = request.dump();
    request["messages"].push_back(
        {{"role", "user"}, {"content", "Thanks. Now also notify " + text.email() + " and call " + text.phone() + "."}});
    b.followUp = request.dump();
    return b;
  }();
  return built;
}

// One conversation's state. Taking it down is no part of either request, so
// the benchmarks do that with the clock stopped (it frees the detection cache
// and the rewrite memo).
struct Conversation {
  // Stays empty until the first protectRequest fills it.
  Vault vault;
  // After the first request, this holds what that request detected.
  DetectionCache cache;
};

// Protector construction counts toward the time. The conversation and the result reset with the
// clock paused, so freeing the last iteration's vault, cache and body is never timed.
void BM_ProtectFirstRequest(benchmark::State& state) {
  const Bodies& b = bodies();
  LocalPatternDetector detector(testSurrogateSecret());
  Protector::Result result;
  std::unique_ptr<Conversation> conv;
  for (auto _ : state) {
    state.PauseTiming();
    conv = std::make_unique<Conversation>();
    result = {};
    state.ResumeTiming();
    result = Protector{&conv->vault, &detector, &conv->cache}.protectRequest(Protocol::AnthropicMessages, b.first, 0);
    benchmark::DoNotOptimize(result.body.data());
  }
  // The counters and any refusal come from the last iteration only.
  if (result.refused) state.SkipWithError(result.message.c_str());
  state.counters["body_bytes"] = static_cast<double>(b.first.size());
  state.counters["new_pseudonyms"] = static_cast<double>(result.vaultAssignments);
  state.counters["substitutions"] = static_cast<double>(result.substitutions);
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(b.first.size()));
}
BENCHMARK(BM_ProtectFirstRequest)->Unit(benchmark::kMillisecond);

void BM_ProtectFollowUp(benchmark::State& state) {
  const Bodies& b = bodies();
  LocalPatternDetector detector(testSurrogateSecret());
  Protector::Result result;
  std::unique_ptr<Conversation> conv;
  for (auto _ : state) {
    // The conversation as the first request left it, rebuilt outside the clock
    // so that the new message is new every time.
    state.PauseTiming();
    conv = std::make_unique<Conversation>();
    result = {};
    // Priming runs with the clock stopped. The conversation is fresh each time, so the follow-up
    // always starts from the state the first request left.
    Protector{&conv->vault, &detector, &conv->cache}.protectRequest(Protocol::AnthropicMessages, b.first, 0);
    state.ResumeTiming();
    // Only this call is timed, over the first body plus the one added user message.
    result = Protector{&conv->vault, &detector, &conv->cache}.protectRequest(Protocol::AnthropicMessages, b.followUp,
                                                                             kMessages);
    benchmark::DoNotOptimize(result.body.data());
  }
  if (result.refused) state.SkipWithError(result.message.c_str());
  state.counters["body_bytes"] = static_cast<double>(b.followUp.size());
  state.counters["substitutions"] = static_cast<double>(result.substitutions);
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(b.followUp.size()));
}
BENCHMARK(BM_ProtectFollowUp)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace velmora
