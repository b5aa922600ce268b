/*
 * Reads hosts and ports out of request-targets, Host fields and CONNECT lines, and matches hosts
 * against the intercept route table. routeAbsoluteForm joins the pieces: splitHostPort reads the
 * authority, findRoute compares the host through dnsName, and the target and request-target are
 * then rewritten in place.
 */
#include "proxy/request_routing.h"


namespace velmora {

std::optional<HostPort> splitHostPort(std::string_view hostPort, std::optional<uint16_t> defaultPort) {
  const size_t colon = hostPort.rfind(':');
  // "[::1]" has colons but no port.
  const size_t bracket = hostPort.rfind(']');
  // "[::1]:8443" has its last colon after the bracket, so a port; "[::1]" has it before, so none,
  // and the host keeps its brackets.
  const bool hasPort = colon != std::string_view::npos && (bracket == std::string_view::npos || colon > bracket);
  const std::string_view portText = hasPort ? hostPort.substr(colon + 1) : std::string_view();
  HostPort result{std::string(hasPort ? hostPort.substr(0, colon) : hostPort), 0};
  // A trailing colon with nothing after it, as in "host:", takes the default port too.
  if (portText.empty()) {
    if (!defaultPort) return std::nullopt;
    result.port = *defaultPort;
    return result;
  }
  uint32_t value = 0;
  for (const char c : portText) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<uint32_t>(c - '0');
    // Checked after every digit, so the value never grows past 655359 and "65536" is refused at
    // its last digit; leading zeros are read, so "08080" is 8080.
    if (value > 65535) return std::nullopt;
  }
  // Port 0 is refused however it is written, "0" or "000".
  if (value == 0) return std::nullopt;
  result.port = static_cast<uint16_t>(value);
  return result;
}

std::string dnsName(std::string_view host) {
  // Only one trailing dot goes: "a.example.." keeps one.
  if (host.ends_with('.')) host.remove_suffix(1);
  std::string name(host);
  for (char& c : name) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return name;
}

std::string bareHost(const std::string& host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') return host.substr(1, host.size() - 2);
  return host;
}

std::string hostAndPort(const std::string& host, uint16_t port) {
  // A colon in a host without a leading bracket marks a bare IPv6 literal: "::1" and 443 give
  // "[::1]:443". An empty host finds no colon, so front() is never reached for it.
  const bool bracketed = host.find(':') != std::string::npos && host.front() != '[';
  std::string text = bracketed ? "[" + host + "]" : host;
  return text + ":" + std::to_string(port);
}

const InterceptRoute* findRoute(const RouteTable& routes, const std::string& written) {
  const std::string host = dnsName(written);
  // A name that was only "." is empty by now and has no route.
  if (host.empty()) return nullptr;
  if (auto it = routes.find(host); it != routes.end()) return &it->second;
  // The suffixes are tried from the left, so longest first: "a.b.cursor.sh" tries ".b.cursor.sh",
  // then ".cursor.sh". Each begins at a dot, so "evilclaude.ai" can never match "claude.ai".
  for (size_t dot = host.find('.'); dot != std::string::npos; dot = host.find('.', dot + 1)) {
    if (auto it = routes.find(host.substr(dot)); it != routes.end()) return &it->second;
  }
  return nullptr;
}

AbsoluteForm routeAbsoluteForm(std::string& requestTarget, UpstreamTarget& target, const RouteTable& routes) {
  constexpr std::string_view kScheme = "http://";
  if (requestTarget.size() < kScheme.size() || requestTarget.compare(0, kScheme.size(), kScheme) != 0) {
    return AbsoluteForm::none;
  }
  const std::string_view rest = std::string_view(requestTarget).substr(kScheme.size());
  const size_t slash = rest.find('/');
  const std::string_view authorityText = rest.substr(0, slash);
  std::optional<HostPort> authority = splitHostPort(authorityText, 80);
  if (!authority) {
    // A host followed by a port that is refused; an empty host is no
    // absolute form at all.
    return authorityText.starts_with(':') ? AbsoluteForm::none : AbsoluteForm::badAuthority;
  }
  if (authority->host.empty()) return AbsoluteForm::none;

  std::string originForm = slash == std::string_view::npos ? std::string("/") : std::string(rest.substr(slash));
  target.host = std::move(authority->host);
  target.port = authority->port;
  target.tls = false;
  // Without a route the listener's app label stays, and the body may be protected.
  target.canProtect = true;
  if (const InterceptRoute* route = findRoute(routes, target.host)) {
    // A routed host goes on with the table's spelling: "Claude.AI." becomes "claude.ai".
    target.host = dnsName(target.host);
    target.app = route->app;
    target.canProtect = route->canProtect;
  }
  requestTarget = std::move(originForm);
  return AbsoluteForm::rewritten;
}

}  // namespace velmora
