#pragma once

#include <string>

namespace velmora::bench {

// How long a new request waits at a daemon whose listeners are full of idle
// keep-alive clients, as agents' connection pools leave them: `idle`
// clients connect to the Anthropic listener and as many to the control
// port, say nothing, and then one request goes to each. `reference`, when
// given, is an older velmorad run the same way first, so both columns come
// from one run.
int runIdleClients(const std::string& reference, int idle);

}  // namespace velmora::bench
