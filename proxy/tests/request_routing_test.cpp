#include "proxy/request_routing.h"

#include <gtest/gtest.h>

#include <string>

#include "proxy/upstream_relay.h"

namespace velmora {
namespace request_routing_test {

TEST(SplitHostPort, PortFollowsStringToIntRules) {
  struct Case {
    const char* text;
    const char* host;
    uint16_t port;
  };
  const Case cases[] = {
      {"api.example.com", "api.example.com", 443},
      {"[::1]:80", "[::1]", 80},
      {"[::1]", "[::1]", 443},
      {"[fe80::1:2]", "[fe80::1:2]", 443},
      {"host:", "host", 443},
      {"host:70000", "host", 4464},
      {"host:-1", "host", 65535},
      {"host:99abc", "host", 99},
      {"host: 99", "host", 99},
      {"host:99999999999", "host", 443},
      {"host:abc", "host", 443},
      {"a:b:8080", "a:b", 8080},
      {"", "", 443},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const HostPort split = splitHostPort(c.text, 443);
    EXPECT_EQ(split.host, c.host);
    EXPECT_EQ(split.port, c.port);
  }
}

TEST(FindRoute, ExactHostOrDotSuffixOnly) {
  const RouteTable routes = {{"chat.example.com", {"chat-app", true}}, {".wild.test", {"wild-app", false}}};
  struct Case {
    const char* host;
    const char* app;  // nullptr: no route
  };
  const Case cases[] = {
      {"chat.example.com", "chat-app"},
      {"eu.chat.example.com", nullptr},  // neither ".chat.example.com" nor ".com" is a key
      {"CHAT.example.com", nullptr},
      {"", nullptr},
      {"com.", nullptr},
      {"a.wild.test", "wild-app"},
      {"x.y.wild.test", "wild-app"},
      {"wild.test", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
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
  const RouteTable routes = {{"chat.example.com", {"chat-app", false}}};
  struct Case {
    const char* requestTarget;
    bool routed;
    const char* host;
    uint16_t port;
    const char* originForm;
    const char* app;
    bool canProtect;
  };
  const Case cases[] = {
      {"http://h.test/x?y=1", true, "h.test", 80, "/x?y=1", "intercepted", true},
      {"http://h.test", true, "h.test", 80, "/", "intercepted", true},
      {"http://h.test:8080/x", true, "h.test", 8080, "/x", "intercepted", true},
      {"http://h.test:abc/x", true, "h.test", 80, "/x", "intercepted", true},
      {"http://chat.example.com/v1", true, "chat.example.com", 80, "/v1", "chat-app", false},
      {"HTTP://h.test/x", false, "upstream.test", 443, "HTTP://h.test/x", "intercepted", true},
      {"http://", false, "upstream.test", 443, "http://", "intercepted", true},
      {"http:///x", false, "upstream.test", 443, "http:///x", "intercepted", true},
      {"/v1/messages", false, "upstream.test", 443, "/v1/messages", "intercepted", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.requestTarget);
    UpstreamTarget target{"upstream.test", 443, true, "intercepted", true};
    std::string requestTarget = c.requestTarget;
    EXPECT_EQ(routeAbsoluteForm(requestTarget, target, routes), c.routed);
    EXPECT_EQ(target.host, c.host);
    EXPECT_EQ(target.port, c.port);
    EXPECT_EQ(target.tls, !c.routed);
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
  for (const char* name : {"Accept-Encoding", "hosts", "tes", "content-length", "x-connection", ""}) {
    EXPECT_FALSE(isHopByHop(name)) << name;
  }
}

}  // namespace
}  // namespace velmora
