#pragma once

#include <string>

namespace velmora::bench {

// Resident memory of velmorad --intercept over bursts of intercepted TLS
// handshakes: a thousand clients at once each send a CONNECT for a host of
// the catalogue (led to this machine by the daemon's own /etc/hosts, which
// needs root) and finish a TLS handshake with the daemon's local root, then
// all close; the daemon's memory is read a second after each burst and again
// after it idled a while. `reference`, when given, is an older velmorad run
// the same way first, so both columns come from one run.
int runTlsMemory(const std::string& reference, int bursts, int clients);

}  // namespace velmora::bench
