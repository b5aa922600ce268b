#pragma once

#include <cstdint>
#include <functional>

namespace velmora {

// A function reading the steady clock in whole milliseconds. It keeps no state,
// so copies are interchangeable and safe from any thread.
std::function<int64_t()> steadyClockMs();

// Milliseconds since the Unix epoch on the system clock, truncated.
int64_t wallClockMs();

}  // namespace velmora
