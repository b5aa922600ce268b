/*
 * Checks browserAccessRefusal against a table of Host and Origin pairs, for a provider listener on
 * port 8080 with no routes and an intercepting one on 8081 whose two routes name one exact host
 * and one domain suffix. Each case names itself in the trace, so a failure shows which one broke.
 */
#include "proxy/browser_access.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

namespace velmora {
namespace browser_access_test {

enum class Verdict { served, otherOrigin, otherHost };

// Sorts a refusal by its text: any message that contains "origin" counts as a refused origin, any
// other as a refused host, and no refusal is served.
Verdict verdictOf(std::optional<std::string_view> refusal) {
  if (!refusal) return Verdict::served;
  return refusal->find("origin") != std::string_view::npos ? Verdict::otherOrigin : Verdict::otherHost;
}

// What a provider listener on 8080 and an intercepting one on 8081 serve.
TEST(BrowserAccess, OnlyTheListenersOwnNamesAndInterceptedHostsAreServed) {
  const RouteTable none;
  // The key ".cursor.sh" begins with a dot, so findRoute's suffix search routes every host under
  // that domain, while "claude.ai" routes that name alone.
  const RouteTable routes = {{"claude.ai", {"claude-web", true}}, {".cursor.sh", {"cursor", true}}};
  struct Case {
    const char* name;
    const RouteTable* routes;
    const char* host;
    const char* origin;
    // Set where the Host names the request's destination rather than this listener: then only the
    // Origin decides, as the last two cases expect.
    bool hostIsDestination;
    Verdict verdict;
  };
  // The cases expect the listener's own Host to match strictly: a leading zero in the port or an
  // IPv6 loopback literal is refused, though splitHostPort reads "08080" as 8080.
  const Case cases[] = {
      {"a client", &none, "127.0.0.1:8080", "", false, Verdict::served},
      {"a client that left the port out", &none, "localhost", "", false, Verdict::served},
      {"no Host at all", &none, "", "", false, Verdict::served},
      {"the listener's own page", &none, "LOCALHOST:8080", "http://localhost:8080", false, Verdict::served},
      {"another port", &none, "127.0.0.1:8081", "", false, Verdict::otherHost},
      {"a port with a leading zero", &none, "127.0.0.1:08080", "", false, Verdict::otherHost},
      {"IPv6 loopback", &none, "[::1]:8080", "", false, Verdict::otherHost},
      {"a rebound name", &none, "rebind.example:8080", "", false, Verdict::otherHost},
      {"a page on another port", &none, "127.0.0.1:8080", "http://127.0.0.1:3000", false, Verdict::otherOrigin},
      {"a page without a port", &none, "127.0.0.1:8080", "http://localhost", false, Verdict::otherOrigin},
      {"another scheme", &none, "127.0.0.1:8080", "https://127.0.0.1:8080", false, Verdict::otherOrigin},
      {"an opaque origin", &none, "127.0.0.1:8080", "null", false, Verdict::otherOrigin},
      {"a host intercepted elsewhere", &none, "claude.ai", "https://claude.ai", false, Verdict::otherOrigin},
      {"an intercepted host", &routes, "claude.ai", "https://claude.ai", false, Verdict::served},
      {"its name in capitals, with a port", &routes, "Claude.AI:443", "https://CLAUDE.ai:443", false, Verdict::served},
      {"a host under an intercepted domain", &routes, "api2.cursor.sh", "http://api2.cursor.sh", false,
       Verdict::served},
      {"a name that only ends alike", &routes, "evilclaude.ai", "", false, Verdict::otherHost},
      {"an intercepted name as a prefix", &routes, "127.0.0.1:8081", "https://claude.ai.evil.example", false,
       Verdict::otherOrigin},
      {"an origin with a path", &routes, "127.0.0.1:8081", "https://claude.ai/", false, Verdict::otherOrigin},
      {"a request naming its destination", &routes, "elsewhere.example", "", true, Verdict::served},
      {"the same from a page elsewhere", &routes, "elsewhere.example", "https://pages.example", true,
       Verdict::otherOrigin},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The case's route table picks the listener: the empty one is the provider on 8080, the routed
    // one the interceptor on 8081.
    const uint16_t port = c.routes == &none ? 8080 : 8081;
    EXPECT_EQ(verdictOf(browserAccessRefusal(c.host, c.origin, port, *c.routes, c.hostIsDestination)), c.verdict);
  }
}

}  // namespace browser_access_test
}  // namespace velmora
