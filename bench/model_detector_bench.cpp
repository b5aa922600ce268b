// The on-device model detector with the test bundle of
// detect/tests/fixtures: windowed inference over a 4,000-token text (windows
// per second and the share of time spent outside the runtime's Run calls),
// how fast a running inference stops once its request is cancelled, and the
// tokenizer's throughput over 1 MiB of prose.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <iterator>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "detect/cancel_state.h"
#include "detect/model_detector.h"
#include "detect/model_spans.h"
#include "detect/tests/test_surrogate_secret.h"
#include "detect/tokenizer.h"

namespace velmora {
namespace {

using velmora::detect_test::testSurrogateSecret;

using Clock = std::chrono::steady_clock;

const std::filesystem::path kFixtures = std::filesystem::path(VELMORA_SOURCE_DIR) / "detect/tests/fixtures";
constexpr size_t kWindow = 512;
constexpr size_t kTextTokens = 4000;

// A copy of the test bundle with the default window and, when named, another
// model file from the fixtures.
class BenchBundle {
 public:
  explicit BenchBundle(const std::string& modelFixture) {
    dir_ = std::filesystem::temp_directory_path() / ("velmora-model-bench-" + std::to_string(::getpid()) + modelFixture);
    std::filesystem::remove_all(dir_);
    std::filesystem::copy(kFixtures / "model", dir_);
    if (!modelFixture.empty()) {
      std::filesystem::copy_file(kFixtures / modelFixture, dir_ / "model.fp32.onnx",
                                 std::filesystem::copy_options::overwrite_existing);
    }
    std::ofstream(dir_ / "manifest.json") << R"({"window": )" << kWindow << "}";
  }
  ~BenchBundle() {
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
  std::string model() const { return (dir_ / "model.fp32.onnx").string(); }
  std::string tokenizer() const { return (dir_ / "tokenizer.json").string(); }
  std::unique_ptr<ModelDetector> load() const {
    auto detector = ModelDetector::create({model(), tokenizer(), {}, 0.5f, 0}, testSurrogateSecret(), nullptr);
    if (!detector) throw std::runtime_error("the test bundle did not load");
    return detector;
  }

 private:
  std::filesystem::path dir_;
};

// Prose with names in it, cut to exactly `tokens` tokens by the bundle's
// tokenizer.
std::string textOfTokens(const Tokenizer& tokenizer, size_t tokens) {
  const std::string sentence =
      "Alice Smith wrote to Bob about the meeting in Paris, then took the train to Berlin and "
      "walked down Main Street to the office of Acme Corp where the review went well. ";
  std::string text;
  while (tokenizer.encode(text).size() < tokens) text += sentence;
  const std::vector<TokenSpan> spans = tokenizer.encode(text);
  const std::vector<size_t> offsets = utf8CodePointOffsets(text);
  return text.substr(0, offsets[spans[tokens].start]);
}

// With the lookup model a run costs next to nothing, so the share outside
// the runs is the detector's own cost laid bare; the heavy model's runs take
// the time a real network's would.
void BM_ModelWindowedInference(benchmark::State& state, const std::string& modelFixture) {
  const BenchBundle bundle(modelFixture);
  const auto detector = bundle.load();
  const std::string text = textOfTokens(Tokenizer::load(bundle.tokenizer()), kTextTokens);
  const size_t windows = modelWindows(kTextTokens, kWindow, windowOverlap(kWindow)).size();

  // Both clocks are read on this thread around the same calls: the detection
  // as a whole, and the runtime's Run calls inside it.
  Clock::duration detecting{};
  std::chrono::nanoseconds running{};
  size_t entities = 0;
  for (auto _ : state) {
    const auto runBefore = ModelDetector::runTimeOnThisThread();
    const auto start = Clock::now();
    entities = detector->detect(text, nullptr).size();
    detecting += Clock::now() - start;
    running += ModelDetector::runTimeOnThisThread() - runBefore;
  }
  const auto iterations = static_cast<double>(state.iterations());
  const double outside = std::chrono::duration<double>(detecting - running).count();
  state.counters["windows_per_text"] = static_cast<double>(windows);
  state.counters["entities"] = static_cast<double>(entities);
  state.counters["windows_per_s"] =
      benchmark::Counter(static_cast<double>(windows) * iterations, benchmark::Counter::kIsRate);
  state.counters["outside_run_us_per_window"] = outside * 1e6 / (iterations * static_cast<double>(windows));
  state.counters["outside_run_share"] = outside / std::chrono::duration<double>(detecting).count();
}
// Wall time throughout: the runtime's own threads do part of the work.
BENCHMARK_CAPTURE(BM_ModelWindowedInference, lookup_model, std::string())
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond)
    ->MinTime(2.0);
BENCHMARK_CAPTURE(BM_ModelWindowedInference, heavy_model, std::string("heavy.onnx"))
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(10);

// A detection on the slow model is cancelled while its first run is under
// way; the time is from cancel() to detect returning.
void BM_ModelCancellation(benchmark::State& state) {
  const BenchBundle bundle("heavy.onnx");
  const auto detector = bundle.load();
  const std::string text = textOfTokens(Tokenizer::load(bundle.tokenizer()), 2000);
  double worst = 0;
  size_t cancelled = 0;
  for (auto _ : state) {
    CancelState cancel;
    Clock::time_point returned;
    bool sawCancel = false;
    std::thread worker([&] {
      const CancelScope scope(&cancel);
      try {
        detector->detect(text, nullptr);
      } catch (const OperationCancelled&) {
        sawCancel = true;
      }
      returned = Clock::now();
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(60));
    const auto start = Clock::now();
    cancel.cancel();
    worker.join();
    const double seconds = std::chrono::duration<double>(returned - start).count();
    state.SetIterationTime(seconds);
    worst = std::max(worst, seconds);
    cancelled += sawCancel ? 1 : 0;
  }
  state.counters["worst_ms"] = worst * 1000.0;
  state.counters["cancelled_share"] = static_cast<double>(cancelled) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_ModelCancellation)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);

void BM_TokenizerProse(benchmark::State& state) {
  const Tokenizer tokenizer = Tokenizer::load((kFixtures / "model/tokenizer.json").string());
  const char* const prose[] = {
      "The quarterly review went well, although the team still worries about the release date. ",
      "Please find the revised contract attached; the changes are marked in the margin. ",
      "Alice Smith flew from Paris to Berlin on Tuesday and met Bob at the Acme Corp office. ",
      "Der Termin wurde auf Donnerstag verschoben, weil die Unterlagen noch fehlen. ",
      "We measured 3.5 ms at the 99th percentile after the cache warmed up, down from 12 ms.\n",
      "Caf\xC3\xA9 owners on Main Street said the r\xC3\xA9sum\xC3\xA9s arrived na\xC3\xAFvely late. ",
  };
  std::string text;
  for (size_t i = 0; text.size() < (1u << 20); ++i) text += prose[i % std::size(prose)];
  size_t tokens = 0;
  for (auto _ : state) {
    tokens = tokenizer.encode(text).size();
    benchmark::DoNotOptimize(tokens);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
  state.counters["tokens"] = static_cast<double>(tokens);
}
BENCHMARK(BM_TokenizerProse)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace velmora
