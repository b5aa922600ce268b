/*
 * Tests the proxy's routing helpers against tables of cases: splitting a host and port, matching a
 * host to a route, rewriting an absolute-form request target, and telling hop-by-hop header names.
 * Each loop runs its table under SCOPED_TRACE, so a failure names the input that caused it.
 * splitHostPort yields a HostPort or nothing, and findRoute yields a pointer into the RouteTable
 * or null. routeAbsoluteForm edits both the request target and the UpstreamTarget in place and
 * reports which AbsoluteForm it found.
 */
#include "proxy/request_routing.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "proxy/upstream_relay.h"

namespace velmora {
namespace request_routing_test {

// A port is digits naming 1 to 65535, or nothing: a port read leniently
// could wrap round to another than the one the client wrote.
TEST(SplitHostPort, PortIsDigitsFrom1To65535) {
  struct Case {
    const char* text;
    // With no default, a text that names no port is refused, as the "host", "host:" and "[::1]"
    // rows show.
    std::optional<uint16_t> defaultPort;
    const char* host;  // nullptr: refused
    uint16_t port;
  };
  const Case cases[] = {
      {"api.example.com", 443, "api.example.com", 443},
      {"[::1]:80", 443, "[::1]", 80},
      {"[::1]", 443, "[::1]", 443},
      {"[fe80::1:2]", 443, "[fe80::1:2]", 443},
      {"host:", 443, "host", 443},
      {"host:1", 443, "host", 1},
      {"host:65535", 443, "host", 65535},
      {"a:b:8080", 443, "a:b", 8080},
      {"", 443, "", 443},
      {"host:70000", 443, nullptr, 0},
      {"host:65536", 443, nullptr, 0},
      {"host:0", 443, nullptr, 0},
      {"host:-1", 443, nullptr, 0},
      {"host:+443", 443, nullptr, 0},
      {"host:99abc", 443, nullptr, 0},
      {"host: 99", 443, nullptr, 0},
      {"host:99999999999", 443, nullptr, 0},
      {"host:abc", 443, nullptr, 0},
      {"host:443", std::nullopt, "host", 443},
      {"host", std::nullopt, nullptr, 0},
      {"host:", std::nullopt, nullptr, 0},
      {"[::1]", std::nullopt, nullptr, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const std::optional<HostPort> split = splitHostPort(c.text, c.defaultPort);
    // A value must come back exactly when the case expects a host; refused cases stop here, before
    // host and port are compared.
    ASSERT_EQ(split.has_value(), c.host != nullptr);
    if (!split) continue;
    EXPECT_EQ(split->host, c.host);
    EXPECT_EQ(split->port, c.port);
  }
}

TEST(FindRoute, ExactHostOrDotSuffixOnlyComparedAsDnsNames) {
  // An exact key and a dot-led key: by the cases, ".wild.test" matches any host below wild.test,
  // such as "x.y.wild.test", but not "wild.test" itself.
  const RouteTable routes = {{"chat.example.com", {"chat-app", true}}, {".wild.test", {"wild-app", false}}};
  struct Case {
    const char* host;
    const char* app;  // nullptr: no route
  };
  const Case cases[] = {
      {"chat.example.com", "chat-app"},
      {"eu.chat.example.com", nullptr},  // neither ".chat.example.com" nor ".com" is a key
      {"CHAT.example.com", "chat-app"},
      {"chat.example.com.", "chat-app"},
      {"Chat.Example.Com.", "chat-app"},
      {"chat.example.com..", nullptr},
      {".chat.example.com", nullptr},
      {"", nullptr},
      {".", nullptr},
      {"com.", nullptr},
      {"A.Wild.Test.", "wild-app"},
      {"a.wild.test", "wild-app"},
      {"x.y.wild.test", "wild-app"},
      {"wild.test", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    // Matching ignores letter case and drops one trailing dot, so "Chat.Example.Com." finds
    // chat-app while "chat.example.com.." finds nothing.
    const InterceptRoute* route = findRoute(routes, c.host);
    if (c.app == nullptr) {
      EXPECT_EQ(route, nullptr);
    } else {
      ASSERT_NE(route, nullptr);
      EXPECT_EQ(route->app, c.app);
    }
  }
}

TEST(RouteAbsoluteForm, PointsTheTargetAtTheRequestsOwnAuthority) {
  // canProtect is false here, unlike the default target, so a rewrite to chat.example.com shows
  // the route's fields replacing the defaults.
  const RouteTable routes = {{"chat.example.com", {"chat-app", false}}};
  struct Case {
    const char* requestTarget;
    AbsoluteForm form;
    const char* host;
    uint16_t port;
    const char* originForm;
    const char* app;
    bool canProtect;
  };
  constexpr AbsoluteForm none = AbsoluteForm::none;
  constexpr AbsoluteForm rewritten = AbsoluteForm::rewritten;
  constexpr AbsoluteForm bad = AbsoluteForm::badAuthority;
  const Case cases[] = {
      {"http://h.test/x?y=1", rewritten, "h.test", 80, "/x?y=1", "intercepted", true},
      {"http://h.test", rewritten, "h.test", 80, "/", "intercepted", true},
      {"http://h.test:8080/x", rewritten, "h.test", 8080, "/x", "intercepted", true},
      {"http://h.test:/x", rewritten, "h.test", 80, "/x", "intercepted", true},
      {"http://chat.example.com/v1", rewritten, "chat.example.com", 80, "/v1", "chat-app", false},
      {"http://CHAT.Example.com./v1", rewritten, "chat.example.com", 80, "/v1", "chat-app", false},
      {"http://h.test:abc/x", bad, "upstream.test", 443, "http://h.test:abc/x", "intercepted", true},
      {"http://h.test:65616/x", bad, "upstream.test", 443, "http://h.test:65616/x", "intercepted", true},
      {"HTTP://h.test/x", none, "upstream.test", 443, "HTTP://h.test/x", "intercepted", true},
      {"http://", none, "upstream.test", 443, "http://", "intercepted", true},
      {"http:///x", none, "upstream.test", 443, "http:///x", "intercepted", true},
      {"http://:99/x", none, "upstream.test", 443, "http://:99/x", "intercepted", true},
      {"/v1/messages", none, "upstream.test", 443, "/v1/messages", "intercepted", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.requestTarget);
    // Each case starts from a fresh target (upstream.test:443, TLS, "intercepted", protectable),
    // so any case that is not rewritten must leave every field unchanged.
    UpstreamTarget target{"upstream.test", 443, true, "intercepted", true};
    std::string requestTarget = c.requestTarget;
    EXPECT_EQ(routeAbsoluteForm(requestTarget, target, routes), c.form);
    EXPECT_EQ(target.host, c.host);
    EXPECT_EQ(target.port, c.port);
    // Only a rewritten target loses TLS, because the absolute forms here use http; none and
    // badAuthority keep it on.
    EXPECT_EQ(target.tls, c.form != rewritten);
    EXPECT_EQ(requestTarget, c.originForm);
    EXPECT_EQ(target.app, c.app);
    EXPECT_EQ(target.canProtect, c.canProtect);
  }
}

TEST(IsHopByHop, WholeNamesInAnyLetterCase) {
  for (const char* name : {"Host", "connection", "PROXY-CONNECTION", "Keep-Alive", "upgrade", "TE", "Trailer",
                           "Transfer-Encoding"}) {
    EXPECT_TRUE(isHopByHop(name)) << name;
  }
  // Near misses such as a prefix ("tes"), an extension ("hosts", "x-connection") and the empty
  // name must fail, so only whole names match.
  for (const char* name : {"Accept-Encoding", "hosts", "tes", "content-length", "x-connection", ""}) {
    EXPECT_FALSE(isHopByHop(name)) << name;
  }
}

}  // namespace
}  // namespace velmora
