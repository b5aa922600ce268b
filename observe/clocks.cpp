/*
 * Reads the steady and system clocks as whole milliseconds since each clock's epoch, truncating
 * toward zero.
 */
#include "observe/clocks.h"

#include <chrono>

namespace velmora {

namespace {

int64_t readSteadyMs() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

}  // namespace

// Wraps a plain function pointer, so the returned function carries no captured state.
std::function<int64_t()> steadyClockMs() { return &readSteadyMs; }

int64_t wallClockMs() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

}  // namespace velmora
