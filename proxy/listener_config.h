#pragma once

#include <openssl/types.h>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace velmora {

class CertificateAuthority;
class ProtectEngine;

// The intercepting listener's entry for one host.
struct InterceptRoute {
  std::string app;          // id of the client app that owns the host
  bool canProtect = false;  // a protocol adapter exists for the host
};

// A host's addresses as one lookup gave them, or why it gave none.
struct CheckedAddresses {
  boost::asio::ip::tcp::resolver::results_type endpoints;
  boost::system::error_code lookupError;
};

// Where one request is sent, and under which client label it is recorded.
struct UpstreamTarget {
  std::string host;  // connection, SNI, certificate check and the forwarded Host
  uint16_t port = 443;
  bool tls = true;
  std::string app;
  bool canProtect = true;  // protect mode may rewrite requests to it
  // For a host a client named: its addresses as they were when they were
  // checked. New connections go there and nowhere else, so that the name
  // cannot answer one way for the check and another for the connection.
  // Null: the host is looked up for each new connection.
  std::shared_ptr<const CheckedAddresses> checkedAddresses = nullptr;
};

// One listener's settings. A default-constructed record holds the defaults;
// the daemon's start-up overwrites what it knows.
struct ListenerConfig {
  uint16_t listenPort = 0;  // on 127.0.0.1; 0 lets the system choose
  std::string upstreamHost;
  uint16_t upstreamPort = 443;
  bool upstreamTls = true;
  std::string app = "unknown";
  // How long the upstream may keep silent, in seconds: each wait for the
  // connect, the request's write, the answer's header and the next bytes of
  // the answer is bounded by it, never the answer's length. Ten minutes, as
  // the providers' own client libraries wait for a slow model's first word.
  uint64_t upstreamTimeoutSeconds = 600;
  uint64_t bodyLimit = uint64_t{64} * 1024 * 1024;
  int32_t mode = 0;  // 1: protect mode
  // Non-null only on the intercepting listener. Not owned.
  CertificateAuthority* interceptCa = nullptr;
  std::unordered_map<std::string, InterceptRoute> routes;
  uint64_t protectDeadlineSeconds = 60;
  // The daemon's one engine, not owned. Without it protect mode is off for
  // this listener: a listener never runs a worker thread of its own.
  ProtectEngine* sharedEngine = nullptr;
  // A client connection that sends nothing for this long, before or between
  // requests, is closed; generous so that slow clients keep working.
  uint64_t clientIdleTimeoutSeconds = 300;
  // On the intercepting listener a client must have sent its first request
  // this soon after it connected, and after a CONNECT have finished its TLS
  // handshake and sent its first request inside it as soon again: a client
  // that has not said what it wants yet must not hold a place for the idle
  // limit.
  uint64_t firstRequestTimeoutSeconds = 10;
  // A blind tunnel in which no byte has moved either way for this long is
  // closed, so that peers that vanished do not hold descriptors forever.
  uint64_t tunnelIdleTimeoutSeconds = 600;
  // Client connections served at once, so that idle clients cannot take
  // every descriptor; 0: no limit. At the limit the one that has waited
  // longest for its client (for a request, or in its TLS handshake) is
  // closed to make room; with none waiting, newcomers wait in the backlog
  // until one closes.
  uint64_t maxConnections = 1024;
  // The daemon's listening ports, all of them; a CONNECT to one of them on
  // this machine is refused, so that nobody reaches the daemon through
  // itself. Not owned; may be null. The listener's own port is refused
  // either way.
  const std::unordered_set<uint16_t>* ownPorts = nullptr;
  // Addresses on this machine that tunnels and absolute-form requests may
  // reach all the same (the daemon's own ports stay refused). Empty in the
  // daemon; tests fill it so that their servers on 127.0.0.1 can stand in
  // for hosts elsewhere.
  std::vector<boost::asio::ip::address> reachableLocalAddresses;
  // Requests whose Host or Origin names neither this listener nor a host it
  // intercepts are refused, so that no web page elsewhere reaches the
  // user's conversations. Off only in tests that drive the forwarding with
  // made-up Host fields; the daemon never turns it off.
  bool checkHostAndOrigin = true;
  // The daemon's one copy of the system's trust store, shared by every
  // upstream TLS context; not owned. Null: the listener reads its own.
  X509_STORE* trustStore = nullptr;
};

}  // namespace velmora
