/*
 * Steady-clock alias and a helper giving elapsed milliseconds as a fractional double.
 */
#pragma once

#include <chrono>

namespace velmora::bench {

using Clock = std::chrono::steady_clock;

inline double msSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

}  // namespace velmora::bench
