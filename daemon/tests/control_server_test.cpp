/*
 * Tests for the loopback control server, first through its free access checks (Host, Origin,
 * bearer extraction and constant-time comparison) and then over real TCP connections. Most socket
 * tests build a ControlHarness, start it, and talk to it with harness.send/get or a TestClient
 * that can write raw bytes and read replies one at a time. The redact handler and status provider
 * slots must be set before start() and are used to hold a request open, count calls or throw. The
 * token file, the accept back-off under descriptor exhaustion and teardown with suspended
 * coroutines are checked as well. The peer-credential tests need root and fork children that
 * switch to kNobody.
 */
#include "daemon/control_server.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <string>
#include <vector>

#include "daemon/tests/control_test_support.h"
#include "proxy/peer_credentials.h"
#include "proxy/tests/descriptor_limit.h"
#include "proxy/tests/proxy_test_support.h"

namespace velmora {
namespace control_server_test {

using namespace control_test;
using namespace std::chrono_literals;

// User and group id the forked children switch to, so that they connect as a user other than the
// one running the daemon.
constexpr uid_t kNobody = 65534;

TEST(ControlAccess, HostCheck) {
  struct Case {
    const char* host;
    uint16_t port;
    bool allowed;
  };
  // Each row pairs a Host value with the server's port. The rows show the rules: a missing port
  // counts as 80, so bare "localhost" passes only on port 80. The port must match digit for digit,
  // so 08902 and +8902 fail. The name is compared without case, and a trailing dot, trailing
  // space, foreign name or unbracketed ::1 fails.
  const Case cases[] = {
      {"127.0.0.1:8902", 8902, true},
      {"127.0.0.1:08902", 8902, false},
      {"127.0.0.2:8902", 8902, false},
      {"example.com:8902", 8902, false},
      {"", 8902, false},
      {"localhost", 8902, false},
      {"localhost", 80, true},
      {"localhost:", 8902, false},
      {"localhost:", 80, true},
      {"[::1]:8902", 8902, true},
      {"[::1]", 80, true},
      {"[::1]x8902", 80, true},
      {"LOCALHOST:8902", 8902, true},
      {"::1", 8902, false},
      {"127.0.0.1:+8902", 8902, false},
      {"localhost.:8902", 8902, false},
      {"[::1:8902", 8902, false},
      {"127.0.0.1:8902 ", 8902, false},
  };
  for (const auto& c : cases) {
    // Labels any failing expectation with the row's input, since one loop covers every case.
    SCOPED_TRACE(std::string(c.host) + " on " + std::to_string(c.port));
    EXPECT_EQ(isAllowedHost(c.host, c.port), c.allowed);
  }
}

TEST(ControlAccess, OriginCheck) {
  struct Case {
    const char* origin;
    uint16_t port;
    bool allowed;
  };
  const Case cases[] = {
      {"", 8902, true},
      {"http://127.0.0.1:8902", 8902, true},
      {"http://localhost:8902", 8902, true},
      {"http://localhost", 80, true},
      // Pages elsewhere on this machine are other origins all the same.
      {"http://localhost:3000", 8902, false},
      {"http://127.0.0.1:8903", 8902, false},
      {"http://127.0.0.1", 8902, false},
      {"https://127.0.0.1:8902", 8902, false},
      {"https://localhost", 80, false},
      {"http://[::1]:8902", 8902, false},
      {"http://127.0.0.1:08902", 8902, false},
      {"http://127.0.0.1:8902/", 8902, false},
      {"null", 8902, false},
      {"http://127.0.0.1.example.com:8902", 8902, false},
      {"HTTP://localhost:8902", 8902, false},
      {"ftp://localhost:8902", 8902, false},
      {"http://", 8902, false},
      {"http://example.com", 80, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.origin) + " on " + std::to_string(c.port));
    EXPECT_EQ(isAllowedOrigin(c.origin, c.port), c.allowed);
  }
}

TEST(ControlAccess, BearerExtractionAndComparison) {
  // A 64-character token, the length the server generates (see the token file test).
  const std::string token(64, 'a');
  struct Case {
    std::string header;
    std::string extracted;
  };
  // The scheme word matches without case, and spaces, tabs and a trailing CRLF around the token
  // are trimmed. A colon in place of whitespace, another scheme or a missing token yields an empty
  // string.
  const Case cases[] = {
      {"bearer   " + token + "  ", token},
      {"Bearer\t" + token, token},
      {"  BEARER " + token + "\r\n", token},
      {"Bearer", ""},
      {"Bearer ", ""},
      {"Bearer:" + token, ""},
      {"Basic " + token, ""},
      {"Bearer    ", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.header);
    EXPECT_EQ(extractBearer(c.header), c.extracted);
  }
  EXPECT_TRUE(constantTimeEquals(token, token));
  // Two empty strings compare unequal, so an empty token can never authorize a request.
  EXPECT_FALSE(constantTimeEquals("", ""));
  EXPECT_FALSE(constantTimeEquals(token, token.substr(0, 63)));
  EXPECT_FALSE(constantTimeEquals(token, token + "a"));
  std::string oneOff = token;
  // A single differing byte deep in the string must still make the comparison fail.
  oneOff[40] = 'b';
  EXPECT_FALSE(constantTimeEquals(token, oneOff));
  // A length difference that is a multiple of 256 must not fold away.
  EXPECT_FALSE(constantTimeEquals("a", std::string(257, 'a')));
}

TEST(ControlServerAccess, RepliesOverTheSocket) {
  ControlHarness harness;
  harness.start();
  // The Host value every passing case sends; it names the loopback address with the harness's
  // port.
  const std::string good = harness.host();
  const std::string bearer = "Bearer " + harness.server->token();
  struct Case {
    const char* name;
    http::verb method;
    std::string target;
    std::string host;
    std::string origin;
    std::string authorization;
    unsigned status;
    std::string body;
  };
  const std::string hostDenied =
      R"({"detail":"the Host header did not name this machine's loopback interface","error":"host_not_loopback"})";
  const std::string originDenied =
      R"({"detail":"cross-origin requests to the control API are refused","error":"origin_not_allowed"})";
  const std::string port = std::to_string(harness.port());
  // Host and Origin are checked before the token. "foreign host" fails with 403 even on /healthz,
  // and "null origin" fails without any token. /healthz is public only for GET, since a POST to
  // "/" without a token gets 401. The last row passes with a localhost Origin on the same port and
  // an oddly spaced lowercase scheme, and gets the empty transcript.
  const Case cases[] = {
      {"healthz needs no token", http::verb::get, "/healthz", good, "", "", 200,
       R"({"status":"ok","version":"0.1.0"})"},
      {"foreign host", http::verb::get, "/healthz", "example.com:" + port, "", bearer, 403, hostDenied},
      {"leading zero port", http::verb::get, "/v1/stats", "127.0.0.1:0" + port, "", bearer, 403, hostDenied},
      {"missing host", http::verb::get, "/v1/stats", "", "", bearer, 403, hostDenied},
      {"foreign origin", http::verb::get, "/v1/stats", good, "http://127.0.0.1.example.com", bearer, 403, originDenied},
      {"null origin", http::verb::get, "/healthz", good, "null", "", 403, originDenied},
      {"POST of a public path", http::verb::post, "/", good, "", "", 401, R"({"error":"unauthorized"})"},
      {"scheme word alone", http::verb::get, "/v1/stats", good, "", "Bearer", 401, R"({"error":"unauthorized"})"},
      {"token one short", http::verb::get, "/v1/stats", good, "", bearer.substr(0, bearer.size() - 1), 401,
       R"({"error":"unauthorized"})"},
      {"another local port's origin", http::verb::get, "/v1/stats", good,
       "http://127.0.0.1:" + std::to_string(harness.port() + 1), bearer, 403, originDenied},
      {"token with odd spacing", http::verb::get, "/v1/transcript", good, "http://localhost:" + port,
       "bearer   " + harness.server->token() + "  ", 200, R"({"entries":[]})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Version 11 is HTTP/1.1 in Beast's encoding.
    ControlRequest request(c.method, c.target, 11);
    // Fields are set only when non-empty, so an empty entry means the header is absent, as in
    // "missing host".
    if (!c.host.empty()) request.set(http::field::host, c.host);
    if (!c.origin.empty()) request.set(http::field::origin, c.origin);
    if (!c.authorization.empty()) request.set(http::field::authorization, c.authorization);
    const auto response = harness.send(std::move(request));
    ASSERT_TRUE(response.has_value());
    EXPECT_EQ(response->result_int(), c.status);
    EXPECT_EQ(response->body(), c.body);
    // Only a 401 carries WWW-Authenticate: Bearer. Every reply, allowed or denied, carries
    // no-store and nosniff.
    EXPECT_EQ((*response)[http::field::www_authenticate], c.status == 401 ? "Bearer" : "");
    EXPECT_EQ((*response)[http::field::cache_control], "no-store");
    EXPECT_EQ((*response)["X-Content-Type-Options"], "nosniff");
  }
}

TEST(ControlServerRedact, HandlerGetsTheBodyOnlyAfterEveryCheck) {
  ControlHarness harness;
  int calls = 0;
  std::string seenBody;
  // The handler counts its calls and records the body. It replies 429 with unsorted JSON, so the
  // test can see that status and body are passed through unchanged.
  harness.server->setRedactHandler([&](std::string body) -> asio::awaitable<ControlServer::AsyncJsonReply> {
    ++calls;
    seenBody = std::move(body);
    co_return ControlServer::AsyncJsonReply{429, R"({"z":1, "a":"x"})"};
  });
  harness.start();

  struct Case {
    const char* name;
    std::string host;
    std::string origin;
    bool token;
    unsigned status;
    std::string body;
  };
  // Each denial must be answered by the server itself; the third field chooses whether
  // harness.request adds the bearer token.
  const Case denials[] = {
      {"foreign origin", harness.host(), "http://example.com", true, 403, R"({"error":"origin_not_allowed"})"},
      {"foreign host", "example.com", "", true, 403, R"({"error":"host_not_loopback"})"},
      {"no token", harness.host(), "", false, 401, R"({"error":"unauthorized"})"},
  };
  for (const auto& c : denials) {
    SCOPED_TRACE(c.name);
    ControlRequest request = harness.request(http::verb::post, "/v1/redact", c.token);
    request.set(http::field::host, c.host);
    if (!c.origin.empty()) request.set(http::field::origin, c.origin);
    request.body() = R"({"texts":["a"]})";
    const auto response = harness.send(std::move(request));
    ASSERT_TRUE(response.has_value());
    EXPECT_EQ(response->result_int(), c.status);
    EXPECT_EQ(response->body(), c.body);
  }
  // Zero calls shows that none of the refused bodies reached the handler.
  EXPECT_EQ(calls, 0);

  // A query string on the target still routes to the handler.
  ControlRequest request = harness.request(http::verb::post, "/v1/redact?x=1");
  request.body() = R"({"texts":["mail bob@example.com"]})";
  const auto response = harness.send(std::move(request));
  ASSERT_TRUE(response.has_value());
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(seenBody, R"({"texts":["mail bob@example.com"]})");
  EXPECT_EQ(response->result_int(), 429u);
  // The handler's body goes out as written, with the JSON headers in order.
  EXPECT_EQ(response->body(), R"({"z":1, "a":"x"})");
  // Collects header names in the order they were written, so the check below fixes the order of
  // the first three fields.
  std::vector<std::string> names;
  for (const auto& field : *response) names.emplace_back(field.name_string());
  ASSERT_GE(names.size(), 3u);
  EXPECT_EQ(names[0], "Content-Type");
  EXPECT_EQ(names[1], "Cache-Control");
  EXPECT_EQ(names[2], "X-Content-Type-Options");
}

// With no redact handler set, /v1/redact falls to the ordinary route table: POST there is 405 and
// GET is 404.
TEST(ControlServerRedact, EmptySlotFallsToTheRoutes) {
  ControlHarness harness;
  harness.start();
  const auto post = harness.send(harness.request(http::verb::post, "/v1/redact"));
  ASSERT_TRUE(post.has_value());
  EXPECT_EQ(post->result_int(), 405u);
  EXPECT_EQ(post->body(), R"({"error":"method_not_allowed"})");
  const auto get = harness.get("/v1/redact");
  ASSERT_TRUE(get.has_value());
  EXPECT_EQ(get->result_int(), 404u);
}

TEST(ControlServerRedact, OtherConnectionsAreServedWhileAHandlerWaits) {
  ControlHarness harness;
  // A one-hour timer that only gate.cancel() ends early. as_tuple turns the cancellation into a
  // value rather than an exception, so the handler goes on to reply.
  asio::steady_timer gate(harness.io, std::chrono::hours(1));
  harness.server->setRedactHandler([&](std::string) -> asio::awaitable<ControlServer::AsyncJsonReply> {
    co_await gate.async_wait(asio::as_tuple(asio::use_awaitable));
    co_return ControlServer::AsyncJsonReply{200, R"({"degraded":false,"items":[]})"};
  });
  // The status request opens the gate: it can only be answered while the
  // redaction is still suspended.
  harness.server->setStatusProvider([&] {
    // Answering /v1/status releases the suspended redaction. If the server served one connection
    // at a time, no status reply could come and the redaction would stay blocked.
    gate.cancel();
    return std::string(R"({"listeners":[]})");
  });
  harness.start();

  // The redaction runs on its own thread because its reply does not arrive until the status
  // request below has been served.
  auto redaction = std::async(std::launch::async, [&] {
    ControlRequest request = harness.request(http::verb::post, "/v1/redact");
    request.body() = R"({"texts":[]})";
    return harness.send(std::move(request));
  });
  std::optional<ControlResponse> status;
  // The redaction may not have reached the handler yet; ask until it has.
  const auto giveUp = std::chrono::steady_clock::now() + 30s;
  // Polls /v1/status every 10 ms until the redaction returns, giving up after 30 s. A status
  // request sent before the redaction reached the handler is simply answered and the loop asks
  // again.
  while (redaction.wait_for(10ms) != std::future_status::ready && std::chrono::steady_clock::now() < giveUp) {
    status = harness.get("/v1/status");
  }
  const auto reply = redaction.get();
  // A status reply must have arrived; the redaction's answer alone does not show that another
  // connection was served.
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->result_int(), 200u);
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->body(), R"({"degraded":false,"items":[]})");
}

// A body past the limit is dropped without a reply; a header section past
// it is told so.
TEST(ControlServerConnection, LimitsEndTheRequest) {
  // POST to /v1/stats is used because its 405 can only be sent once the whole request, body
  // included, has been read.
  ControlHarness harness;
  harness.start();
  struct Case {
    const char* name;
    size_t bodyBytes;
    size_t headerBytes;
    unsigned status;  // 0: no answer
  };
  // Exactly 1048576 body bytes are read and routed, giving 405. One more byte closes the
  // connection with no reply. An 8300-byte header field goes past the 8192-byte header limit and
  // gets 431.
  const Case cases[] = {
      {"body of exactly 1 MiB", 1048576, 0, 405},
      {"body one byte over 1 MiB", 1048577, 0, 0},
      {"header block over 8192 bytes", 0, 8300, 431},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ControlRequest request = harness.request(http::verb::post, "/v1/stats");
    request.body() = std::string(c.bodyBytes, 'x');
    if (c.headerBytes > 0) request.set("X-Filler", std::string(c.headerBytes, 'y'));
    // A fresh connection per case, because the over-limit cases end theirs.
    TestClient client(harness.port());
    const auto response = client.send(std::move(request));
    EXPECT_EQ(response.has_value(), c.status != 0);
    if (response) {
      EXPECT_EQ(response->result_int(), c.status);
    }
  }
}

// Each gets its 400, then the connection ends.
TEST(ControlServerConnection, MalformedRequestsEndTheConnectionAndTheServerGoesOn) {
  ControlHarness harness;
  harness.start();
  // A bad request line, a negative Content-Length, an invalid chunk size and a NUL inside the
  // target. The length 26 keeps the embedded NUL, which a plain C-string constructor would stop
  // at.
  const std::string inputs[] = {
      "GARBAGE\r\n\r\n",
      "GET /healthz HTTP/1.1\r\nHost: " + harness.host() + "\r\nContent-Length: -4\r\n\r\n",
      "GET /healthz HTTP/1.1\r\nHost: " + harness.host() + "\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n",
      std::string("GET /heal\0thz HTTP/1.1\r\n\r\n", 26),
  };
  for (const auto& input : inputs) {
    SCOPED_TRACE(input);
    TestClient client(harness.port());
    client.sendRaw(input);
    const auto answer = client.receive();
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->result_int(), 400u);
    // The connection is closed after the 400, so a second read gets nothing.
    EXPECT_FALSE(client.receive().has_value());
  }
  // A new connection is still served after all the malformed ones.
  const auto after = harness.get("/healthz");
  ASSERT_TRUE(after.has_value());
  EXPECT_EQ(after->result_int(), 200u);
}

TEST(ControlServerConnection, KeepAliveFollowsTheRequest) {
  ControlHarness harness;
  harness.start();
  {
    // Two requests written at once on one connection: both answered in order.
    TestClient client(harness.port());
    const std::string one = "GET /healthz HTTP/1.1\r\nHost: " + harness.host() + "\r\n\r\n";
    const std::string two = "GET /nowhere HTTP/1.1\r\nHost: " + harness.host() + "\r\n\r\n";
    // Both requests are pipelined in one write. The untokened /nowhere gets 401, not 404, so
    // authentication runs before route lookup.
    client.sendRaw(one + two);
    const auto first = client.receive();
    const auto second = client.receive();
    ASSERT_TRUE(first.has_value());
    ASSERT_TRUE(second.has_value());
    EXPECT_EQ(first->result_int(), 200u);
    EXPECT_TRUE(first->keep_alive());
    EXPECT_EQ(second->result_int(), 401u);
  }
  {
    TestClient client(harness.port());
    ControlRequest request = harness.request(http::verb::get, "/healthz", false);
    // Connection: close makes the server answer without keep-alive and then close its end.
    request.set(http::field::connection, "close");
    const auto response = client.send(std::move(request));
    ASSERT_TRUE(response.has_value());
    EXPECT_FALSE(response->keep_alive());
    EXPECT_TRUE(client.closedByServer());
  }
  {
    TestClient client(harness.port());
    ControlRequest request = harness.request(http::verb::get, "/healthz", false);
    // An HTTP/1.0 request is answered in HTTP/1.0 and the connection is closed, since 1.0 defaults
    // to no keep-alive.
    request.version(10);
    const auto response = client.send(std::move(request));
    ASSERT_TRUE(response.has_value());
    EXPECT_EQ(response->version(), 10u);
    EXPECT_TRUE(client.closedByServer());
  }
}

// A reply to HEAD carries the status and headers it would have, but no
// body; a body would be read by a keep-alive client as its next response.
TEST(ControlServerConnection, HeadGetsHeadersWithoutABody) {
  ControlHarness harness;
  harness.start();
  struct Case {
    const char* target;
    bool withToken;
    unsigned status;
  };
  // The three statuses come from different checks: method not allowed, missing token, and a route
  // that answers 501.
  const Case cases[] = {
      {"/v1/stats", true, 405},
      {"/healthz", false, 401},
      {"/v1/settings", true, 501},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    // The same reply to a POST, body and all.
    const auto post = harness.send(harness.request(http::verb::post, c.target, c.withToken));
    ASSERT_TRUE(post.has_value());
    ASSERT_EQ(post->result_int(), c.status);
    ASSERT_FALSE(post->body().empty());

    // HEAD and a GET written at once on one connection: the GET's answer
    // must be the next thing on the wire.
    TestClient client(harness.port());
    ControlRequest head = harness.request(http::verb::head, c.target, c.withToken);
    // Sets the framing headers so the serialized HEAD is a complete message that the GET can
    // follow on the wire.
    head.prepare_payload();
    ControlRequest get = harness.request(http::verb::get, "/healthz", false);
    std::ostringstream wire;
    wire << head << get;
    client.sendRaw(wire.str());

    // Reads only the status line and headers. Content-Length announces the POST's body size even
    // though no body follows.
    const auto headAnswer = client.receiveHead();
    ASSERT_TRUE(headAnswer.has_value());
    EXPECT_EQ(headAnswer->result_int(), c.status);
    EXPECT_EQ((*headAnswer)[http::field::content_type], (*post)[http::field::content_type]);
    EXPECT_EQ((*headAnswer)[http::field::content_length], std::to_string(post->body().size()));
    EXPECT_TRUE(headAnswer->keep_alive());
    const auto getAnswer = client.receive();
    ASSERT_TRUE(getAnswer.has_value());
    EXPECT_EQ(getAnswer->result_int(), 200u);
    EXPECT_EQ(bodyJson(*getAnswer)["status"], "ok");
  }
}

TEST(ControlServerConnection, ThrowingSlotEndsOnlyThatConnection) {
  ControlHarness harness;
  // A status provider that throws while a request is being handled.
  harness.server->setStatusProvider([]() -> std::string { throw std::runtime_error("status: broken"); });
  harness.start();
  // That request gets no answer because its connection is dropped; the /healthz request on a new
  // connection shows the server goes on serving.
  EXPECT_FALSE(harness.get("/v1/status").has_value());
  const auto after = harness.get("/healthz");
  ASSERT_TRUE(after.has_value());
  EXPECT_EQ(after->result_int(), 200u);
}

TEST(ControlServerLifecycle, StopRefusesNewConnectionsAndServesOpenOnes) {
  ControlHarness harness;
  harness.start();
  const uint16_t port = harness.port();
  EXPECT_NE(port, 0);
  // Before stop, listeningPort() and port() both report the bound port.
  EXPECT_EQ(harness.server->listeningPort(), port);
  TestClient open(port);
  ASSERT_TRUE(open.send(harness.request(http::verb::get, "/healthz")).has_value());

  // stop() is called through runOn on the server's io_context rather than from the test thread.
  proxy_test::runOn(harness.io, [&] { harness.server->stop(); });
  EXPECT_EQ(harness.server->port(), 0);
  // The acceptor is closed, so a new connection to the old port is refused and the TestClient
  // constructor throws.
  EXPECT_THROW(TestClient refused(port), boost::system::system_error);
  // The open connection still gets answers. With the acceptor closed the
  // Host check compares against the configured port (0 here), so the port
  // the client connected to is now refused.
  ControlRequest request = harness.request(http::verb::get, "/healthz");
  request.set(http::field::host, "127.0.0.1:" + std::to_string(port));
  const auto later = open.send(std::move(request));
  ASSERT_TRUE(later.has_value());
  EXPECT_EQ(later->result_int(), 403u);
}

// With no descriptor free every accept fails. The loop must pause after each
// failure instead of spinning on it, and take the waiting connection once
// descriptors are back. Failures are at least 50 ms apart, so their number
// is bounded by the time that passed; a slow machine only lowers it.
//
// While no descriptor is free nothing may run for the first time (the
// sanitizer's type check opens a pipe on its first look at a type), so the
// server's paths are run once before, and its loop is idle when the limit
// drops.
TEST(ControlServerAccept, PausesAfterFailedAcceptsAndRecovers) {
  ControlHarness harness;
  harness.start();
  {
    // Runs a full request with Connection: close once, so the accept, read, reply and close paths
    // have all run before descriptors run out.
    TestClient warmUp(harness.port());
    ControlRequest request = harness.request(http::verb::get, "/healthz", false);
    request.set(http::field::connection, "close");
    ASSERT_TRUE(warmUp.send(std::move(request)).has_value());
    ASSERT_TRUE(warmUp.closedByServer());
  }
  // The pause after a failed accept is the server's first timer; one wait on
  // the loop lets the type check see the timer queue while descriptors are free.
  {
    // One timer wait on the server's loop from this thread, so the timer queue is touched while
    // descriptors are still free.
    std::promise<void> waited;
    asio::steady_timer timer(harness.io);
    asio::post(harness.io, [&] {
      timer.expires_after(1ms);
      timer.async_wait([&](boost::system::error_code) { waited.set_value(); });
    });
    waited.get_future().wait();
  }
  // Two empty round trips on the loop so handlers left over from the warm-up have run and the loop
  // is idle.
  proxy_test::runOn(harness.io, [] {});
  proxy_test::runOn(harness.io, [] {});

  asio::io_context io;
  // The client socket is opened now because it needs a descriptor, and none can be made once the
  // limit holds.
  tcp::socket client(io);
  client.open(tcp::v4());
  // dup returns the lowest unused descriptor number; it is closed at once and only its number is
  // kept as the limit.
  const int lowestFree = ::dup(client.native_handle());
  ASSERT_GE(lowestFree, 0);
  ::close(lowestFree);

  int64_t failures = 0;
  double elapsedMs = 0;
  {
    const proxy_test::DescriptorLimit limit(lowestFree);
    ASSERT_TRUE(limit.applied());
    const auto start = std::chrono::steady_clock::now();
    // The connect needs no new descriptor. The kernel completes the handshake, and the connection
    // waits for the server's accept, which keeps failing.
    client.connect(tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), harness.port()));
    const auto giveUp = start + 15s;
    // Waits for at least three failed accepts, for 15 s at most.
    while (harness.server->failedAccepts() < 3 && std::chrono::steady_clock::now() < giveUp) {
      std::this_thread::sleep_for(1ms);
    }
    failures = harness.server->failedAccepts();
    elapsedMs = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  }
  ASSERT_GE(failures, 3);
  // With a 50 ms pause after each failure, 200 ms allows at most 200 / 50 + 1 = 5 failures. A loop
  // that spun on the error would count far more.
  EXPECT_LE(static_cast<double>(failures), elapsedMs / 50.0 + 1.0) << elapsedMs << " ms";

  const std::string request = "GET /healthz HTTP/1.1\r\nHost: " + harness.host() + "\r\n\r\n";
  // The limit is lifted at the end of the block above, so this request on the waiting connection
  // shows the server took it once descriptors were back.
  asio::write(client, asio::buffer(request));
  beast::flat_buffer buffer;
  ControlResponse response;
  // Starts as timed_out, so if run_for ends before the read handler runs, the assertion below
  // fails.
  boost::system::error_code readError = asio::error::timed_out;
  http::async_read(client, buffer, response, [&](boost::system::error_code ec, size_t) { readError = ec; });
  io.run_for(15s);
  ASSERT_FALSE(readError) << readError.message();
  EXPECT_EQ(response.result_int(), 200u);
}

TEST(ControlServerLifecycle, StartFailsOnATakenPortAndStaysStopped) {
  ControlHarness first;
  first.start();
  asio::io_context io;
  // A second server on the first one's port, with no token file path.
  ControlServer second(io, ControlServer::Options{first.port(), "", "0.1.0"}, nullptr);
  try {
    second.start();
    FAIL() << "bind to a taken port succeeded";
  } catch (const boost::system::system_error& error) {
    // The bind error must surface as a system_error whose message begins with "bind", and the
    // server must report port 0 afterwards.
    EXPECT_EQ(std::string(error.what()).rfind("bind", 0), 0u) << error.what();
  }
  EXPECT_EQ(second.port(), 0);
}

TEST(ControlServerLifecycle, DestroyedWithConnectionsInFlight) {
  // Coroutines resumed after the server is gone must touch nothing of it;
  // the sanitizer build checks that.
  records_test::TempDir dir;
  asio::io_context io;
  // A server owned by the test on its own io_context, so it can be destroyed while that loop still
  // holds its suspended work.
  auto server = std::make_unique<ControlServer>(io, ControlServer::Options{0, "", "0.1.0"}, nullptr);
  // Opened only once the server is gone, however slow the machine.
  asio::steady_timer gate(io, std::chrono::hours(1));
  server->setRedactHandler([&](std::string) -> asio::awaitable<ControlServer::AsyncJsonReply> {
    co_await gate.async_wait(asio::as_tuple(asio::use_awaitable));
    co_return ControlServer::AsyncJsonReply{200, "{}"};
  });
  server->start();
  const uint16_t port = server->port();
  const std::string host = "127.0.0.1:" + std::to_string(port);
  TestClient idle(port);
  TestClient waiting(port);
  // A complete two-byte-body redact request. It reaches the handler and parks on the gate, while
  // the idle connection sends nothing.
  waiting.sendRaw("POST /v1/redact HTTP/1.1\r\nHost: " + host + "\r\nAuthorization: Bearer " + server->token() +
                  "\r\nContent-Length: 2\r\n\r\n{}");
  // Lets the server accept both connections and start the handler before it is destroyed.
  io.run_for(20ms);
  // Destroys the server while both connection coroutines and the handler are suspended.
  server.reset();
  // Resumes the handler only after the server is gone; the following run_for lets every resumed
  // coroutine finish.
  gate.cancel();
  io.run_for(200ms);
  // The parked request gets no reply, and the idle connection is closed by the server's side.
  EXPECT_FALSE(waiting.receive().has_value());
  EXPECT_TRUE(idle.closedByServer());
}

TEST(ControlToken, FileHoldsTheTokenOwnerOnly) {
  records_test::TempDir dir;
  const std::string path = dir.path("control.token");
  {
    // A stale, readable file from an earlier run is replaced, not reused.
    std::ofstream(path) << "old token\n";
    ::chmod(path.c_str(), 0644);
  }
  // The harness writes its token to the given path when started.
  ControlHarness harness(path);
  harness.start();
  const std::string token = harness.server->token();
  // The token is 64 lowercase hex characters and the file holds exactly the token, with no
  // newline.
  ASSERT_EQ(token.size(), 64u);
  EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(readFile(path), token);
  struct stat info {};
  ASSERT_EQ(::stat(path.c_str(), &info), 0);
  // Mode 0600 even though the stale file was 0644, so its permissions were not kept.
  EXPECT_EQ(info.st_mode & 07777, 0600u);
  // Nothing else is left behind in the directory.
  int entries = 0;
  // Exactly one entry, the token file, so no temporary file remains after it is written.
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(dir.path(""))) ++entries;
  EXPECT_EQ(entries, 1);

  ControlHarness other;
  // A second server, never started, already has a token and it differs from the first.
  EXPECT_NE(other.server->token(), token);
}

TEST(ControlToken, NoFileWhenNotAsked) {
  ControlHarness harness;
  harness.start();
  // Without a token path, only the harness's files whose names begin with metrics.sqlite exist in
  // its directory.
  for (const auto& entry : std::filesystem::directory_iterator(harness.dir.path(""))) {
    EXPECT_EQ(entry.path().filename().string().rfind("metrics.sqlite", 0), 0u) << entry.path();
  }
}

TEST(ControlToken, UnwritableFileFailsTheStart) {
  records_test::TempDir dir;
  asio::io_context io;
  // The token path lies in a directory that does not exist, so it cannot be written.
  ControlServer server(io, ControlServer::Options{0, dir.path("missing/control.token"), "0.1.0"}, nullptr);
  try {
    server.start();
    FAIL() << "start succeeded without its token file";
  } catch (const std::runtime_error& error) {
    // start() throws a runtime_error whose message begins with the path, and the server stays at
    // port 0.
    EXPECT_EQ(
        std::string(error.what()).rfind("control: cannot write token file " + dir.path("missing/control.token"), 0), 0u)
        << error.what();
  }
  EXPECT_EQ(server.port(), 0);
}

// ---- The page goes only to the daemon's own user ----

// Runs `child` in a forked process as user `uid`; it writes its findings to
// the pipe it is given. Returns what it wrote. Only plain system calls in
// the child: the parent has threads.
template <typename Child>
std::string runAsUser(uid_t uid, Child child) {
  int fds[2];
  // Returns a marker string on failure instead of aborting, so the caller's checks on the output
  // fail visibly.
  if (::pipe(fds) != 0) return "pipe failed";
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    // setgid must come before setuid, since after setuid the process can no longer change its
    // group. The child exits with status 3 if either call fails.
    if (::setgid(uid) != 0 || ::setuid(uid) != 0) ::_exit(3);
    // _exit after the child body skips destructors and atexit handlers inherited from the threaded
    // parent.
    child(fds[1]);
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string out;
  char buffer[4096];
  // Reads until end of file, which comes once the child exits, since the parent closed its own
  // copy of the write end.
  for (;;) {
    const ssize_t n = ::read(fds[0], buffer, sizeof buffer);
    if (n <= 0) break;
    out.append(buffer, static_cast<size_t>(n));
  }
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return out;
}

// Sends `request` to 127.0.0.1:port from a raw socket and copies the whole
// answer into `out` (the request carries Connection: close).
void rawHttpExchange(uint16_t port, const std::string& request, int out) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Exit codes 4 to 6 end the child on a failed connect, short write or failed copy, leaving the
  // parent with whatever was copied so far.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) ::_exit(4);
  if (::write(fd, request.data(), request.size()) != static_cast<ssize_t>(request.size())) ::_exit(5);
  char buffer[4096];
  // Copies until the server closes the connection, which the Connection: close header asks for.
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0) break;
    if (::write(out, buffer, static_cast<size_t>(n)) != n) ::_exit(6);
  }
  ::close(fd);
}

TEST(ControlDashboardPeer, OwnUserGetsThePageOthersAreRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  ControlHarness harness;
  harness.start();

  // The test's own user gets the page, and the page embeds the bearer token.
  const auto own = harness.get("/", false);
  ASSERT_TRUE(own.has_value());
  EXPECT_EQ(own->result_int(), 200u);
  EXPECT_NE(own->body().find(harness.server->token()), std::string::npos);

  const std::string page = "GET / HTTP/1.1\r\nHost: " + harness.host() + "\r\nConnection: close\r\n\r\n";
  const std::string index = "GET /index.html HTTP/1.1\r\nHost: " + harness.host() + "\r\nConnection: close\r\n\r\n";
  const std::string health = "GET /healthz HTTP/1.1\r\nHost: " + harness.host() + "\r\nConnection: close\r\n\r\n";
  const uint16_t port = harness.port();
  // Both the root path and /index.html are refused to kNobody with a JSON 403 that does not leak
  // the token.
  for (const std::string* request : {&page, &index}) {
    SCOPED_TRACE(*request);
    const std::string answer = runAsUser(kNobody, [&](int out) { rawHttpExchange(port, *request, out); });
    EXPECT_EQ(answer.rfind("HTTP/1.1 403 Forbidden\r\n", 0), 0u) << answer;
    EXPECT_NE(answer.find("Content-Type: application/json"), std::string::npos);
    EXPECT_NE(answer.find(R"({"detail":"the dashboard is only served to the user running the daemon",)"
                          R"("error":"peer_not_allowed"})"),
              std::string::npos);
    EXPECT_EQ(answer.find(harness.server->token()), std::string::npos);
  }
  // Only the page is guarded this way; the health probe answers anyone.
  const std::string answer = runAsUser(kNobody, [&](int out) { rawHttpExchange(port, health, out); });
  EXPECT_EQ(answer.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << answer;
}

TEST(PeerCredentials, BothLookupsFindTheOwnerOfALoopbackSocket) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  asio::io_context io;
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
  const uint16_t port = acceptor.local_endpoint().port();

  // Our own client socket.
  tcp::socket mine(io);
  mine.connect(acceptor.local_endpoint());
  tcp::socket acceptedMine = acceptor.accept();
  // Both lookups take the socket's own endpoint first and its peer second, and both must name the
  // current user for our client socket.
  EXPECT_EQ(tcpSocketOwnerBySockDiag(mine.local_endpoint(), mine.remote_endpoint()), ::geteuid());
  EXPECT_EQ(tcpSocketOwnerByProcNet(mine.local_endpoint(), mine.remote_endpoint()), ::geteuid());
  // peerIsSameUser takes the accepted side's local and remote endpoints, as the server sees them.
  EXPECT_TRUE(peerIsSameUser(acceptedMine.local_endpoint(), acceptedMine.remote_endpoint()));

  // A client socket of another user, kept open until we have looked.
  int release[2];
  ASSERT_EQ(::pipe(release), 0);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(release[1]);
    // The child becomes kNobody before connecting, so the client socket belongs to that user.
    if (::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) ::_exit(3);
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) ::_exit(4);
    char byte;
    // Blocks until the parent closes its end of the pipe, keeping the socket open while the parent
    // looks it up.
    [[maybe_unused]] const ssize_t ignored = ::read(release[0], &byte, 1);
    ::_exit(0);
  }
  ::close(release[0]);
  tcp::socket acceptedTheirs = acceptor.accept();
  const tcp::endpoint theirs = acceptedTheirs.remote_endpoint();
  const tcp::endpoint ours = acceptedTheirs.local_endpoint();
  // The other user's socket is looked up by its own endpoint first, and both lookups must return
  // kNobody.
  EXPECT_EQ(tcpSocketOwnerBySockDiag(theirs, ours), kNobody);
  EXPECT_EQ(tcpSocketOwnerByProcNet(theirs, ours), kNobody);
  EXPECT_FALSE(peerIsSameUser(ours, theirs));
  ::close(release[1]);
  int status = 0;
  ::waitpid(pid, &status, 0);

  // A tuple that matches no socket.
  const tcp::endpoint nowhere(asio::ip::make_address_v4("127.0.0.1"), 1);
  EXPECT_FALSE(tcpSocketOwnerBySockDiag(nowhere, ours).has_value());
  EXPECT_FALSE(tcpSocketOwnerByProcNet(nowhere, ours).has_value());
  EXPECT_FALSE(peerIsSameUser(ours, nowhere));
}

}  // namespace
}  // namespace velmora
