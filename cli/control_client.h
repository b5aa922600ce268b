#pragma once

#include <chrono>
#include <string>

namespace velmora {

// How long one control-API exchange (connect, request, answer) may take.
inline constexpr std::chrono::seconds kControlTimeout{3};

// One GET on the daemon's loopback control API.
struct ControlReply {
  std::string body;        // the body of a 200 answer, else empty
  int status = 0;          // the answer's HTTP status; 0 when none came
  bool timedOut = false;   // connected or connecting, but no answer in time
};

ControlReply controlFetch(int port, const std::string& path, const std::string& token);

// The body of a 200 answer, else the empty string; never throws.
std::string controlGet(int port, const std::string& path, const std::string& token);

}  // namespace velmora
