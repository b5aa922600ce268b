// Protection engine: one protection's round trip from the event loop through
// admission to the worker and back, with a detector that finds nothing, so
// the figure is the engine's own overhead.

#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <memory>
#include <stdexcept>
#include <string>

#include "detect/detector.h"
#include "detect/tests/test_surrogate_secret.h"
#include "protect/conversation_store.h"
#include "protect/protect_engine.h"

namespace velmora {
namespace {

using detect_test::testSurrogateSecret;

// Returns no entities for any text, so detection adds nothing to the round trip.
class NoopDetector : public Detector {
 public:
  NoopDetector() : Detector(testSurrogateSecret()) {}
  std::vector<DetectedEntity> detect(std::string_view, const Vault*) override { return {}; }
};

boost::asio::awaitable<void> admitAndProtect(ProtectEngine& engine, ProtectRequest request, bool* refused) {
  AdmissionSlot slot(engine);
  // Refusal throws before protect() runs. The slot lives until the coroutine ends, across the
  // co_await.
  if (!slot) throw std::runtime_error("not admitted");
  const ProtectEngine::Outcome outcome = co_await engine.protect(std::move(request), std::make_shared<CancelState>());
  *refused = outcome.refused;
  benchmark::DoNotOptimize(outcome.body.data());
}

void BM_ProtectRoundTrip(benchmark::State& state) {
  boost::asio::io_context io;
  ConversationStore conversations(nullptr);
  NoopDetector detector;
  ProtectEngine engine(&conversations, &detector, 8);
  const ProtectRequest request{
      "cli", "/v1/messages", Protocol::AnthropicMessages,
      R"({"model":"claude-x","max_tokens":64,"system":"be brief","messages":[{"role":"user","content":"hello there"}]})"};

  bool refused = false;
  for (auto _ : state) {
    // Each iteration spawns one protection and runs the loop until no work is left. Once run() has
    // run out of work, the context counts as stopped, and without restart() the next run() would
    // return at once.
    boost::asio::co_spawn(io, admitAndProtect(engine, request, &refused), boost::asio::detached);
    io.restart();
    io.run();
  }
  // Checks only the last iteration's outcome, and that the engine has nothing left in flight.
  if (refused || engine.inFlight() != 0) state.SkipWithError("protection did not complete cleanly");
}
BENCHMARK(BM_ProtectRoundTrip)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace velmora
