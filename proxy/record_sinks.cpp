#include "proxy/record_sinks.h"

#include <string>

#include "proxy/daemon_output.h"

namespace velmora {

void reportSinkFailure(std::string_view store, std::string_view message) {
  std::string line;
  if (message.size() <= store.size() + 1 || message.substr(0, store.size()) != store ||
      message.substr(store.size(), 2) != ": ") {
    line.append(store).append(": ");
  }
  line.append(message).push_back('\n');
  // One write, so concurrent writers cannot interleave inside the line.
  writeDaemonOutput(stderr, line);
}

}  // namespace velmora
