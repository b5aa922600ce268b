#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "proxy/request_routing.h"

namespace velmora {

// Whether `authority` (a Host field, or an origin's host and port) names
// 127.0.0.1 or localhost at `port`, the names a loopback listener of the
// daemon answers to. Without a port it names port 80.
bool namesLoopbackPort(std::string_view authority, uint16_t port);

// Whether `origin` (an Origin field) is that of a page served by the
// listener itself: "http://" and such an authority.
bool isLoopbackOrigin(std::string_view origin, uint16_t port);

// Whether a request with these Sec-Fetch-Dest and Sec-Fetch-Mode fields
// (empty when missing) is a browser's load of a document to show: a
// navigation, or a frame's or an embedded object's content.
bool isDocumentLoad(std::string_view fetchDest, std::string_view fetchMode);

// Whether `authority` (a Host field) names a host of `routes`, compared as
// DNS compares names.
bool namesRoutedHost(std::string_view authority, const RouteTable& routes);

// The fields every answer at a listener's own origin carries in place of the
// upstream's: a browser shown one anyway runs none of its scripts, treats it
// as a page of no origin, and reads it as nothing but its declared type.
inline constexpr std::string_view kSandboxPolicy = "sandbox";
inline constexpr std::string_view kNoSniff = "nosniff";

// Why a listener on `port` that intercepts the hosts of `routes` does not
// serve a request with these Host and Origin fields (empty when missing):
// an Origin of a web page that is neither the listener's nor one of those
// hosts', or a Host that names neither (a page's own name that its DNS
// pointed at this machine); a Host of 127.0.0.1 or localhost without a port
// names the listener. `hostIsDestination`: the request names its
// destination in its target, so that its Host field says nothing about the
// listener. Nothing when it may be served.
std::optional<std::string_view> browserAccessRefusal(std::string_view host, std::string_view origin, uint16_t port,
                                                     const RouteTable& routes, bool hostIsDestination);

}  // namespace velmora
