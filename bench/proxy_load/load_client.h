#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace velmora::bench {

// A closed-loop load: each connection sends the request again as soon as
// the previous answer is complete, on keep-alive connections to 127.0.0.1.
struct LoadSpec {
  uint16_t port = 0;
  std::string request;  // the whole request, head and body
  // When set, the request to send as the n-th of the run instead (n from 0).
  std::function<std::string(int64_t)> requestFor;
  // Keep the time between consecutive events of each answer.
  bool eventGaps = false;
  int64_t connections = 1;
  int64_t threads = 1;
  double warmupSeconds = 1;
  double seconds = 5;
};

struct LoadResult {
  int64_t completed = 0;  // answers that started and ended inside the window
  int64_t errors = 0;     // connections that failed or ended mid-answer
  int64_t reconnects = 0;
  double seconds = 0;
  int64_t status = 0;  // the last status seen; anything but 200 is a setup fault
  // Per answer, from the request's first byte out to the answer's last byte in.
  std::vector<int64_t> latencyNs;
  // Per answer, from the request's first byte out to the end of the first
  // event of the body (a blank line); empty for answers without one.
  std::vector<int64_t> firstEventNs;
  // With LoadSpec::eventGaps, per answer, the time between the ends of one
  // event and the next as they arrived.
  std::vector<int64_t> eventGapNs;

  double requestsPerSecond() const { return seconds > 0 ? static_cast<double>(completed) / seconds : 0; }
};

LoadResult runLoad(const LoadSpec& spec);

// The q-quantile (0..1) of the values, by nearest rank; 0 when empty.
int64_t quantile(std::vector<int64_t> values, double q);

}  // namespace velmora::bench
