#include "proxy/request_routing.h"

#include <cstdlib>
#include <stdexcept>

namespace velmora {

HostPort splitHostPort(std::string_view hostPort, uint16_t defaultPort) {
  const size_t colon = hostPort.rfind(':');
  // "[::1]" has colons but no port.
  const size_t bracket = hostPort.rfind(']');
  if (colon == std::string_view::npos || (bracket != std::string_view::npos && colon < bracket)) {
    return {std::string(hostPort), defaultPort};
  }

  HostPort result{std::string(hostPort.substr(0, colon)), defaultPort};
  const std::string portText(hostPort.substr(colon + 1));
  try {
    // std::stoi's rules: leading space and a sign are fine, digits stop at
    // the first other byte, and the value must fit an int.
    const int value = std::stoi(portText);
    result.port = static_cast<uint16_t>(static_cast<unsigned>(value) & 0xFFFFu);
  } catch (const std::logic_error&) {
    result.port = defaultPort;
  }
  return result;
}

std::string bareHost(const std::string& host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') return host.substr(1, host.size() - 2);
  return host;
}

std::string hostAndPort(const std::string& host, uint16_t port) {
  const bool bracketed = host.find(':') != std::string::npos && host.front() != '[';
  std::string text = bracketed ? "[" + host + "]" : host;
  return text + ":" + std::to_string(port);
}

const InterceptRoute* findRoute(const RouteTable& routes, const std::string& host) {
  if (host.empty()) return nullptr;
  if (auto it = routes.find(host); it != routes.end()) return &it->second;
  for (size_t dot = host.find('.'); dot != std::string::npos; dot = host.find('.', dot + 1)) {
    if (auto it = routes.find(host.substr(dot)); it != routes.end()) return &it->second;
  }
  return nullptr;
}

bool routeAbsoluteForm(std::string& requestTarget, UpstreamTarget& target, const RouteTable& routes) {
  constexpr std::string_view kScheme = "http://";
  if (requestTarget.size() < kScheme.size() || requestTarget.compare(0, kScheme.size(), kScheme) != 0) {
    return false;
  }
  const std::string_view rest = std::string_view(requestTarget).substr(kScheme.size());
  const size_t slash = rest.find('/');
  HostPort authority = splitHostPort(rest.substr(0, slash), 80);
  if (authority.host.empty()) return false;

  std::string originForm = slash == std::string_view::npos ? std::string("/") : std::string(rest.substr(slash));
  target.host = std::move(authority.host);
  target.port = authority.port;
  target.tls = false;
  target.canProtect = true;
  if (const InterceptRoute* route = findRoute(routes, target.host)) {
    target.app = route->app;
    target.canProtect = route->canProtect;
  }
  requestTarget = std::move(originForm);
  return true;
}

}  // namespace velmora
