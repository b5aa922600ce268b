#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace velmora {

// One synchronous HTTP/1.1 request to a detection service over a fresh
// connection, plain or TLS, bounded by one deadline.
struct DetectorHttpCall {
  std::string host;  // also the Host header, the TLS server name and the name the certificate must match
  uint16_t port = 0;
  bool tls = false;
  int64_t timeoutMs = 2500;  // covers resolution, connect, handshake, write and read together
  bool post = true;          // false: GET without a body
  std::string target;
  std::string body;  // POST only
  // Written in this order after Host; Content-Length follows for a POST.
  std::vector<std::pair<std::string, std::string>> fields;
};

struct DetectorHttpResult {
  bool ok = false;  // a complete response was read, whatever its status
  int status = 0;
  std::string body;
  std::string failure;  // the networking or TLS library's text when not ok
  bool sniRefused = false;  // the TLS server name could not be set; nothing was sent
};

// Runs the call on the calling thread with an I/O context, connection and TLS
// context of its own, all thrown away afterwards. Never throws but for
// allocation; never holds the caller past the deadline, even while the name
// lookup is stuck, nor past the cancellation of the thread's current state
// (then it fails with "operation cancelled"). A plain connection to a
// loopback port whose listener belongs to an account that is not trusted
// carries nothing: it fails naming the port and that account.
DetectorHttpResult exchangeWithDetectorService(const DetectorHttpCall& call);

}  // namespace velmora
