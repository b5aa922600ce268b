#include "proxy/browser_access.h"

#include <string>

namespace velmora {
namespace {

constexpr std::string_view kOtherOrigin = "Velmora does not serve web pages of other origins.";
constexpr std::string_view kOtherHost = "Velmora does not serve requests for other host names.";

std::string lowerAscii(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lower;
}

// The host of an authority, without its port; an IPv6 literal keeps its
// brackets, which no route and no loopback name has.
std::string_view hostOf(std::string_view authority) {
  const size_t colon = authority.rfind(':');
  const size_t bracket = authority.rfind(']');
  if (colon == std::string_view::npos || (bracket != std::string_view::npos && colon < bracket)) return authority;
  return authority.substr(0, colon);
}

bool isIntercepted(std::string_view authority, const RouteTable& routes) {
  return !routes.empty() && findRoute(routes, lowerAscii(hostOf(authority))) != nullptr;
}

// The authority of an origin of this scheme, or nothing.
std::optional<std::string_view> afterScheme(std::string_view origin, std::string_view scheme) {
  if (!origin.starts_with(scheme) || origin.size() == scheme.size()) return std::nullopt;
  return origin.substr(scheme.size());
}

// The port of an authority that names 127.0.0.1 or localhost, as written
// ("" when it has none); nothing for any other host.
std::optional<std::string_view> loopbackPortText(std::string_view authority) {
  const std::string_view host = hostOf(authority);
  const std::string name = lowerAscii(host);
  if (name != "127.0.0.1" && name != "localhost") return std::nullopt;
  return host.size() == authority.size() ? std::string_view() : authority.substr(host.size() + 1);
}

}  // namespace

bool isDocumentLoad(std::string_view fetchDest, std::string_view fetchMode) {
  const std::string mode = lowerAscii(fetchMode);
  if (mode == "navigate" || mode == "nested-navigate") return true;
  const std::string dest = lowerAscii(fetchDest);
  for (const std::string_view shown : {"document", "iframe", "frame", "fencedframe", "embed", "object"}) {
    if (dest == shown) return true;
  }
  return false;
}

bool namesRoutedHost(std::string_view authority, const RouteTable& routes) { return isIntercepted(authority, routes); }

bool namesLoopbackPort(std::string_view authority, uint16_t port) {
  const auto portText = loopbackPortText(authority);
  return portText && (portText->empty() ? port == 80 : *portText == std::to_string(port));
}

bool isLoopbackOrigin(std::string_view origin, uint16_t port) {
  const auto authority = afterScheme(origin, "http://");
  return authority && namesLoopbackPort(*authority, port);
}

std::optional<std::string_view> browserAccessRefusal(std::string_view host, std::string_view origin, uint16_t port,
                                                     const RouteTable& routes, bool hostIsDestination) {
  // Browsers send an Origin with every request a page makes to another
  // origin, and with every POST; clients that are no browser send none.
  if (!origin.empty() && !isLoopbackOrigin(origin, port)) {
    auto authority = afterScheme(origin, "https://");
    if (!authority) authority = afterScheme(origin, "http://");
    if (!authority || !isIntercepted(*authority, routes)) return kOtherOrigin;
  }
  if (hostIsDestination || host.empty()) return std::nullopt;
  // A Host without a port comes from a client that left it out, never from
  // a page: a page's Host carries its port unless that is 80.
  const auto portText = loopbackPortText(host);
  if (portText && (portText->empty() || *portText == std::to_string(port))) return std::nullopt;
  if (isIntercepted(host, routes)) return std::nullopt;
  return kOtherHost;
}

}  // namespace velmora
