// What a browser gets at a listener's own origin on the real velmorad: its
// page loads are answered by the daemon, whatever the upstream would serve
// comes sandboxed, and the cookies of 127.0.0.1 never reach the provider;
// API clients, browsers' fetches among them, are served as before.

#include <gtest/gtest.h>

#include <string>

#include "daemon/tests/raw_exchange.h"
#include "daemon/tests/velmorad_process.h"

namespace velmora {
namespace velmorad_listener_origin_test {

using namespace velmora::daemon_test;

constexpr std::string_view kPage = "<script>fetch('/v1/messages',{method:'POST'})</script>";

// A provider that serves a page of its own beside its API, with browser
// fields that would let the page run.
std::string providerAnswer(const Request& request) {
  // The provider serves a page at /page with a permissive Content-Security-Policy and a bogus
  // X-Content-Type-Options, so the header checks below can tell whether the daemon replaces these
  // fields or only adds its own beside them.
  const std::string target(request.target());
  if (target == "/page") {
    return rawResponse(200, "text/html", kPage,
                       "Content-Security-Policy: default-src *\r\nX-Content-Type-Options: none\r\n");
  }
  if (target == "/v1/models") return rawResponse(200, "application/json", R"({"data":[]})");
  // Every other target, POST /v1/messages among them, gets a chunked event stream closed by the
  // zero-size chunk.
  std::string out = "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nTransfer-Encoding: chunked\r\n\r\n";
  for (const std::string& event : anthropicEvents({"Hello"})) out += chunk(event);
  return out + "0\r\n\r\n";
}

int countOf(const std::string& text, std::string_view part) {
  int count = 0;
  // The search resumes one byte after each hit, so overlapping matches count: "aa" in "aaa" gives
  // 2; the header lines searched here cannot overlap themselves.
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

// The cut keeps the first CRLF of the blank line, so the last header line still ends in "\r\n" as
// the exact-line checks require; without a blank line, npos + 2 wraps to 1 and only the first byte
// is kept, which fails those checks.
std::string headOf(const std::string& answer) { return answer.substr(0, answer.find("\r\n\r\n") + 2); }

TEST(VelmoradListenerOrigin, BrowsersGetNoPageAndNoCookieThroughAnyListener) {
  TempDir dir;
  FakeUpstream upstream(answerEach(providerAnswer));
  Daemon daemon(dir, daemonArgs(dir, upstream.port(), {"--intercept", "cursor", "--intercept-port", "0"}));
  const Running running =
      readRunning(daemon, dir, "Every other host is tunnelled byte for byte and never decrypted.\n");
  // The intercepting listener was started on port 0, so its real port is only known from the
  // banner; a 0 here means the banner line was not found.
  const uint16_t intercept = portAfter(running.banner, "\nIntercepting on http://127.0.0.1:");
  ASSERT_NE(intercept, 0) << running.banner;

  const std::string cookie = "Cookie: other_local_app=secret\r\n";
  struct Case {
    const char* name;
    std::string request;  // after the method and target, with the Host added
    bool answeredByDaemon;
  };
  // cases and extra are parallel arrays indexed together, so a new case needs its extra headers at
  // the same position; the first two carry navigation Sec-Fetch fields and must be refused, while
  // the third is the same GET without them and is forwarded.
  const Case cases[] = {
      {"a link opened", "GET /page", true},
      {"a page in a frame", "GET /page", true},
      {"an API client's GET", "GET /page", false},
      {"a page's fetch of the model list", "GET /v1/models", false},
      {"a streamed answer", "POST /v1/messages", false},
  };
  const std::string extra[] = {
      "Sec-Fetch-Dest: document\r\nSec-Fetch-Mode: navigate\r\nSec-Fetch-Site: none\r\n",
      "Sec-Fetch-Dest: iframe\r\nSec-Fetch-Mode: navigate\r\nSec-Fetch-Site: same-site\r\n",
      "",
      "Sec-Fetch-Dest: empty\r\nSec-Fetch-Mode: cors\r\nSec-Fetch-Site: same-origin\r\n",
      "Content-Type: application/json\r\n",
  };
  const uint16_t ports[] = {running.anthropic, running.openai, intercept};
  // This counts the requests the upstream should have seen so far across all three ports; each
  // refusal must leave it unchanged, and each forwarded case raises it by exactly one.
  size_t forwarded = 0;
  for (const uint16_t port : ports) {
    for (size_t i = 0; i < std::size(cases); ++i) {
      const Case& c = cases[i];
      SCOPED_TRACE(std::to_string(port) + ": " + c.name);
      const std::string host = "127.0.0.1:" + std::to_string(port);
      const bool post = c.request.starts_with("POST");
      const std::string body = post ? R"({"model":"m","max_tokens":8,"stream":true,"messages":[]})" : "";
      const std::string answer =
          exchangeRaw(port, c.request + " HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n" + cookie + extra[i] +
                                (post ? "Content-Length: " + std::to_string(body.size()) + "\r\n" : "") + "\r\n" + body);
      const std::string head = headOf(answer);
      // Refused or forwarded, each answer carries one sandbox policy and one nosniff, and no
      // second copy of either field, so the provider's own values were replaced rather than kept.
      EXPECT_EQ(countOf(head, "\r\nContent-Security-Policy: sandbox\r\n"), 1) << head;
      EXPECT_EQ(countOf(head, "\r\nX-Content-Type-Options: nosniff\r\n"), 1) << head;
      EXPECT_EQ(countOf(head, "Content-Security-Policy:"), 1) << head;
      EXPECT_EQ(countOf(head, "X-Content-Type-Options:"), 1) << head;
      if (c.answeredByDaemon) {
        EXPECT_EQ(statusOf(answer), 403) << answer;
        EXPECT_NE(head.find("\r\nContent-Type: text/plain"), std::string::npos) << head;
        EXPECT_NE(bodyOf(answer).find("not web browsers"), std::string::npos) << answer;
        EXPECT_EQ(upstream.requests().size(), forwarded);
        continue;
      }
      EXPECT_EQ(statusOf(answer), 200) << answer;
      // ASSERT rather than EXPECT, since back() below needs the forwarded request to exist.
      ASSERT_EQ(upstream.requests().size(), ++forwarded);
      const Request sent = upstream.requests().back();
      // The cookie added to every request must be stripped before the request goes to the
      // provider.
      EXPECT_EQ(sent.count(http::field::cookie), 0u) << sent;
      if (c.request == "GET /page") {
        // An API client still gets the provider's page byte for byte; only its headers change.
        EXPECT_EQ(bodyOf(answer), kPage);
      }
    }
  }
  EXPECT_EQ(daemon.terminate(), 0);
}

}  // namespace velmorad_listener_origin_test
}  // namespace velmora
