#include "daemon/event_loop.h"

#include <chrono>
#include <cstdint>
#include <exception>
#include <thread>

#include "daemon/error_text.h"
#include "protect/protect_engine.h"

namespace velmora {

std::string settleLoop(EventLoop& loop, ProtectEngine* engine) {
  std::string firstError;
  uint64_t held = 0;
  if (engine != nullptr) {
    // No answer goes out any more: protections stop at their next check
    // instead of running to the end.
    engine->cancelAll();
    while (engine->tryAcquire()) ++held;
  }
  loop.restart();
  while (engine != nullptr && engine->inFlight() > held) {
    try {
      if (loop.run_one_for(std::chrono::milliseconds(50)) == 0 && loop.stopped()) {
        // Out of work for a moment: the worker's answer has not been posted
        // yet.
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        loop.restart();
      }
    } catch (const std::exception& e) {
      if (firstError.empty()) firstError = errorText(e);
    } catch (...) {
      if (firstError.empty()) firstError = "event loop handler failed";
    }
  }
  for (; held > 0; --held) engine->release();
  loop.destroyPendingWork();
  return firstError;
}

}  // namespace velmora
