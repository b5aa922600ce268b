#include "daemon/event_loop.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "detect/cancel_state.h"
#include "protect/conversation_store.h"
#include "protect/protect_engine.h"
#include "protect/tests/gate_detector.h"

namespace velmora {
namespace event_loop_test {

namespace asio = boost::asio;
using namespace std::chrono_literals;

struct Tally {
  bool engineAlive = true;
  int resumed = 0;
  int endedWithEngine = 0;
  int endedWithoutEngine = 0;
};

// Lives in a coroutine frame and notes whether the engine still existed
// when the frame went.
struct FrameProbe {
  Tally* tally;
  ~FrameProbe() { ++(tally->engineAlive ? tally->endedWithEngine : tally->endedWithoutEngine); }
};

// What an exchange does: hold a slot while the worker protects the body,
// then wait on the network, here forever.
asio::awaitable<void> protectThenPark(ProtectEngine& engine, Tally& tally, int index) {
  FrameProbe probe{&tally};
  AdmissionSlot slot(engine);
  if (!slot) co_return;
  const std::string body =
      R"({"model":"m","messages":[{"role":"user","content":"hello number )" + std::to_string(index) + R"("}]})";
  ProtectRequest request{"test-client", "/v1/messages", Protocol::AnthropicMessages, body};
  auto cancel = std::make_shared<CancelState>();
  ProtectEngine::Outcome outcome = co_await engine.protect(std::move(request), cancel);
  slot.release();
  ++tally.resumed;
  asio::steady_timer parked(co_await asio::this_coro::executor, 1h);
  co_await parked.async_wait(asio::use_awaitable);
}

TEST(SettleLoop, CoroutinesOnTheWorkerEndBeforeTheEngineDoes) {
  Tally tally;
  // Holds the jobs on the worker until the loop has stopped.
  test_support::GateDetector detector;
  ConversationStore store(nullptr);
  auto loop = std::make_unique<EventLoop>();
  auto engine = std::make_unique<ProtectEngine>(&store, &detector, 8);
  for (int i = 0; i < 3; ++i) asio::co_spawn(*loop, protectThenPark(*engine, tally, i), asio::detached);
  const auto giveUp = std::chrono::steady_clock::now() + 15s;
  while (engine->inFlight() < 3 && std::chrono::steady_clock::now() < giveUp) loop->run_one_for(10ms);
  ASSERT_EQ(engine->inFlight(), 3u);
  loop->stop();
  detector.release();

  EXPECT_EQ(settleLoop(*loop, engine.get()), "");
  EXPECT_EQ(tally.resumed, 3);
  EXPECT_EQ(tally.endedWithEngine, 3);
  EXPECT_EQ(engine->inFlight(), 0u);

  tally.engineAlive = false;
  engine.reset();
  loop.reset();
  EXPECT_EQ(tally.endedWithoutEngine, 0);
}

}  // namespace
}  // namespace velmora
