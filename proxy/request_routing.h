#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>

#include "proxy/listener_config.h"

namespace velmora {

struct HostPort {
  std::string host;
  uint16_t port = 0;
};

// Splits at the last ":" (one outside an IPv6 literal's brackets); a port
// that is missing or does not convert gives defaultPort, one that does is
// kept to its low 16 bits.
HostPort splitHostPort(std::string_view hostPort, uint16_t defaultPort);

// The host to resolve, connect to and check the certificate against: an IPv6
// literal without the brackets it has in a URL, a Host field or a CONNECT.
std::string bareHost(const std::string& host);

// "host:port", with an IPv6 literal in brackets: "[::1]:8443".
std::string hostAndPort(const std::string& host, uint16_t port);

using RouteTable = std::unordered_map<std::string, InterceptRoute>;

// The host's own entry, else the entry of its longest suffix that begins at a
// dot; null when neither exists.
const InterceptRoute* findRoute(const RouteTable& routes, const std::string& host);

// For an absolute-form "http://" request-target with a non-empty host: points
// `target` at that host in clear (routed app and flag when the table knows
// the host, else the listener's label and canProtect) and rewrites
// `requestTarget` to origin form. Returns false and changes nothing for any
// other target.
bool routeAbsoluteForm(std::string& requestTarget, UpstreamTarget& target, const RouteTable& routes);

}  // namespace velmora
