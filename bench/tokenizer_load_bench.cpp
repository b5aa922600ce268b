// Loading a model bundle's tokenizer.json of 5, 34 (the real bundle's) and
// 90 MB: throughput in MB/s of file, and the process's peak resident memory
// while loading, above what it held before.

#include <benchmark/benchmark.h>
#include <malloc.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "bench/synthetic_tokenizer.h"
#include "detect/tokenizer.h"

namespace velmora {
namespace {

const std::string kFixtureTokenizer = std::string(VELMORA_SOURCE_DIR) + "/detect/tests/fixtures/model/tokenizer.json";

// A /proc/self/status figure in KiB.
int64_t statusKb(const std::string& key) {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with(key + ":")) return std::stoll(line.substr(key.size() + 1));
  }
  return 0;
}

void BM_TokenizerLoad(benchmark::State& state) {
  const size_t megabytes = static_cast<size_t>(state.range(0));
  const std::filesystem::path path = std::filesystem::temp_directory_path() /
                                     ("velmora-tokenizer-bench-" + std::to_string(::getpid()) + ".json");
  const std::string text = bench::syntheticTokenizer(megabytes * 1000000, kFixtureTokenizer);
  std::ofstream(path, std::ios::binary) << text;
  double peakMb = 0;
  for (auto _ : state) {
    state.PauseTiming();
    // Freed memory goes back to the system, and the peak resident figure
    // starts again from what is left, so the load's own memory shows.
    ::malloc_trim(0);
    std::ofstream("/proc/self/clear_refs") << "5";
    const int64_t before = statusKb("VmRSS");
    state.ResumeTiming();
    {
      const Tokenizer tokenizer = Tokenizer::load(path.string());
      benchmark::DoNotOptimize(tokenizer.bosId());
      state.PauseTiming();
    }
    peakMb = std::max(peakMb, static_cast<double>(statusKb("VmHWM") - before) / 1024.0);
    state.ResumeTiming();
  }
  std::filesystem::remove(path);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
  state.counters["file_MB"] = static_cast<double>(text.size()) / 1e6;
  state.counters["peak_MB_above_start"] = peakMb;
}
BENCHMARK(BM_TokenizerLoad)->Arg(5)->Arg(34)->Arg(90)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
}  // namespace velmora
