// One address repeated 10,000 times in a ~600 KB Anthropic request, as an
// agent pasting a log that names one user, through the protector with the
// pattern detector: the time per request, and the peak resident memory above
// the idle process (VmHWM after freed memory went back to the system and the
// mark was reset).
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>

#include <malloc.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <string>

#include "detect/local_pattern_detector.h"
#include "detect/tests/test_surrogate_secret.h"
#include "protect/protector.h"

namespace velmora {
namespace {

using velmora::detect_test::testSurrogateSecret;

std::string repeatedAddressBody(int repeats) {
  std::string log;
  for (int i = 0; i < repeats; ++i) {
    log += "2026-12-12 10:00:";
    log += std::to_string(10 + i % 50);
    log += " auth ok for jan.kowalski@firma.pl node-";
    log += std::to_string(i % 7);
    log += "\n";
  }
  nlohmann::json body;
  body["model"] = "claude-sonnet-4-5";
  body["max_tokens"] = 1024;
  body["messages"] = nlohmann::json::array({{{"role", "user"}, {"content", "Why does this log repeat?\n" + log}}});
  return body.dump();
}

// The process's peak resident set so far, in bytes (VmHWM).
int64_t peakResidentBytes() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stoll(line.substr(6)) * 1024;
  }
  return 0;
}

// Resets the high-water mark to the current resident set, so that the next
// reading shows only what came after.
void resetPeakResident() {
  malloc_trim(0);
  std::ofstream("/proc/self/clear_refs") << "5";
}

void BM_ProtectRepeatedAddress(benchmark::State& state) {
  const std::string body = repeatedAddressBody(static_cast<int>(state.range(0)));
  LocalPatternDetector detector(testSurrogateSecret());
  Protector::Result result;
  int64_t peakAbove = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto vault = std::make_unique<Vault>();
    auto cache = std::make_unique<DetectionCache>();
    result = {};
    resetPeakResident();
    const int64_t idle = peakResidentBytes();
    state.ResumeTiming();
    result = Protector{vault.get(), &detector, cache.get()}.protectRequest(Protocol::AnthropicMessages, body, 0);
    benchmark::DoNotOptimize(result.body.data());
    state.PauseTiming();
    peakAbove = std::max(peakAbove, peakResidentBytes() - idle);
    vault.reset();
    cache.reset();
    state.ResumeTiming();
  }
  if (result.refused) state.SkipWithError(result.message.c_str());
  state.counters["body_bytes"] = static_cast<double>(body.size());
  state.counters["substitutions"] = static_cast<double>(result.substitutions);
  state.counters["peak_mb_above_idle"] = static_cast<double>(peakAbove) / (1024.0 * 1024.0);
}
// 10,000 repeats (~600 KB), and ten times as many to show the growth is linear.
BENCHMARK(BM_ProtectRepeatedAddress)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace velmora
