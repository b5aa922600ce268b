#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "proxy/listener_config.h"

namespace velmora {

struct HostPort {
  std::string host;
  uint16_t port = 0;
};

// Splits at the last ":" (one outside an IPv6 literal's brackets). The
// port must be digits only and name 1 to 65535; a missing or empty one is
// `defaultPort`, or refused without one. Nothing when the port is refused:
// a port read leniently could wrap round to another.
std::optional<HostPort> splitHostPort(std::string_view hostPort, std::optional<uint16_t> defaultPort);

// A host name as DNS compares it: ASCII letters in lower case, and without
// the dot that ends a fully qualified name, so that "Claude.AI." is
// "claude.ai".
std::string dnsName(std::string_view host);

// The host to resolve, connect to and check the certificate against: an IPv6
// literal without the brackets it has in a URL, a Host field or a CONNECT.
std::string bareHost(const std::string& host);

// "host:port", with an IPv6 literal in brackets: "[::1]:8443".
std::string hostAndPort(const std::string& host, uint16_t port);

using RouteTable = std::unordered_map<std::string, InterceptRoute>;

// The host's own entry, else the entry of its longest suffix that begins at a
// dot; null when neither exists. The host is compared as DNS compares it;
// the table's keys are written that way.
const InterceptRoute* findRoute(const RouteTable& routes, const std::string& host);

enum class AbsoluteForm {
  none,          // not an absolute-form "http://" target with a host
  rewritten,     // `target` and `requestTarget` now point at its authority
  badAuthority,  // its port is not one a request may name
};

// For an absolute-form "http://" request-target with a non-empty host: points
// `target` at that host in clear (routed app and flag when the table knows
// the host, whose name is then the table's, else the listener's label and
// canProtect) and rewrites `requestTarget` to origin form. Changes nothing
// for any other target, nor for one whose port is refused.
AbsoluteForm routeAbsoluteForm(std::string& requestTarget, UpstreamTarget& target, const RouteTable& routes);

}  // namespace velmora
