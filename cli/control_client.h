#pragma once

#include <chrono>
#include <functional>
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

// `beforeSend`, when given, is asked once the connection is made: false
// ends the exchange with nothing sent (status 0).
ControlReply controlFetch(int port, const std::string& path, const std::string& token,
                          const std::function<bool()>& beforeSend = {});

// As `controlFetch`, but a connection that took the request and gave no
// answer in time throws: a hung daemon must not pass for a stopped one.
ControlReply controlFetchOrThrow(int port, const std::string& path, const std::string& token,
                                 const std::function<bool()>& beforeSend = {});

// The body of a 200 answer, else the empty string; never throws.
std::string controlGet(int port, const std::string& path, const std::string& token);

}  // namespace velmora
