// Requests the real velmorad cannot read as HTTP: each gets its 4xx and the
// connection closes, on every listener and on the control port, and none
// reaches the provider.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "daemon/tests/raw_exchange.h"
#include "daemon/tests/velmorad_process.h"

namespace velmora {
namespace velmorad_malformed_requests_test {

using namespace velmora::daemon_test;

// One header block the daemon cannot read as HTTP, paired with the status that every listener and
// the control port must answer it with.
struct Malformed {
  const char* name;
  std::string head;  // after the request line's target, up to the empty line
  int status;
};

// Both tests build the list through this function, so the listeners and the control port face the
// same cases.
std::vector<Malformed> malformedRequests() {
  std::string manyLines;
  // Each line is short; the 5,000 together come to about 79 KB, and the expected answer is 431.
  for (int i = 0; i < 5000; ++i) manyLines += "X-Line-" + std::to_string(i) + ": v\r\n";
  // The NUL case passes its length, 12, explicitly, because a C string would end at the NUL.
  return {
      {"a header line over 8 KiB", "X-Long: " + std::string(9000, 'a') + "\r\n", 431},
      {"5,000 header lines", manyLines, 431},
      {"a NUL byte in a header", std::string("X-Nul: a\0b\r\n", 12), 400},
      {"two different lengths", "Content-Length: 2\r\nContent-Length: 3\r\n", 400},
      {"a negative length", "Content-Length: -1\r\n", 400},
      {"a length past 2^64", "Content-Length: 18446744073709551616\r\n", 400},
      {"a length beside a chunked coding", "Content-Length: 2\r\nTransfer-Encoding: chunked\r\n", 400},
      {"a chunked coding beside a length", "Transfer-Encoding: chunked\r\nContent-Length: 2\r\n", 400},
      {"a length beside a gzip coding", "Transfer-Encoding: gzip\r\nContent-Length: 2\r\n", 400},
  };
}

// No Content-Length is added here; the two-byte body "{}" agrees with "Content-Length: 2", so in
// those cases the error must come from the other header.
std::string requestWith(const std::string& target, uint16_t port, const std::string& head) {
  return "POST " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
         "\r\nContent-Type: application/json\r\n" + head + "\r\n{}";
}

TEST(VelmoradMalformedRequests, EveryListenerAnswersWithItsProvidersErrorAndCloses) {
  TempDir dir;
  // Any request that got through would open a connection to this upstream, and the final check
  // demands none.
  FakeUpstream upstream(answerJson("{}"));
  Daemon daemon(dir, daemonArgs(dir, upstream.port(), {"--intercept", "cursor", "--intercept-port", "0"}));
  const Running running =
      readRunning(daemon, dir, "Every other host is tunnelled byte for byte and never decrypted.\n");
  const uint16_t intercept = portAfter(running.banner, "\nIntercepting on http://127.0.0.1:");
  ASSERT_NE(intercept, 0) << running.banner;

  struct Listener {
    const char* name;
    uint16_t port;
    std::string target;
    bool anthropicShape;
  };
  // The anthropic and intercepting listeners must answer with type "error" and error.type
  // "invalid_request_error"; the openai listener is only checked for the error.type.
  const Listener listeners[] = {
      {"anthropic", running.anthropic, "/v1/messages", true},
      {"openai", running.openai, "/v1/chat/completions", false},
      {"intercepting", intercept, "/v1/messages", true},
  };
  for (const Listener& listener : listeners) {
    for (const Malformed& c : malformedRequests()) {
      SCOPED_TRACE(std::string(listener.name) + ": " + c.name);
      const std::string answer = exchangeRaw(listener.port, requestWith(listener.target, listener.port, c.head));
      // ASSERT rather than EXPECT, so a wrong status stops the case before the body is parsed.
      ASSERT_EQ(statusOf(answer), c.status) << answer;
      EXPECT_NE(answer.find("\r\nConnection: close\r\n"), std::string::npos) << answer;
      // With exceptions off, a body that is not JSON parses to a discarded value, which is_object
      // rejects, so the check fails instead of throwing.
      const nlohmann::json body = nlohmann::json::parse(bodyOf(answer), nullptr, false);
      ASSERT_TRUE(body.is_object()) << answer;
      if (listener.anthropicShape) {
        EXPECT_EQ(body["type"], "error") << answer;
        EXPECT_EQ(body["error"]["type"], "invalid_request_error") << answer;
      } else {
        EXPECT_EQ(body["error"]["type"], "invalid_request_error") << answer;
      }
    }
    // A NUL in the path leaves no path to tell the protocol by; the answer
    // is in the shape of the clients that send no path the daemon knows.
    SCOPED_TRACE(std::string(listener.name) + ": a NUL byte in the path");
    const std::string answer =
        exchangeRaw(listener.port, std::string("GET /v1/mod") + '\0' + "els HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(statusOf(answer), 400) << answer;
  }
  // This counts connections, not requests, so even a connection opened and then dropped would fail
  // the test.
  EXPECT_EQ(upstream.connections(), 0);
  const nlohmann::json turns = controlJson(running, "/v1/turns");
  // No malformed request may leave a recorded turn behind.
  EXPECT_TRUE(turns["turns"].empty()) << turns.dump();
  EXPECT_EQ(daemon.terminate(), 0);
}

TEST(VelmoradMalformedRequests, TheControlPortAnswersInItsOwnErrorShapeAndCloses) {
  TempDir dir;
  Daemon daemon(dir, daemonArgs(dir, 9));
  const Running running = readRunning(daemon, dir, kMonitorEnd);
  ASSERT_NE(running.control, 0) << running.banner;
  // Every request carries the valid token, so each refusal comes from the malformed head rather
  // than from a missing credential.
  const std::string bearer = "Authorization: Bearer " + running.token + "\r\n";
  for (const Malformed& c : malformedRequests()) {
    SCOPED_TRACE(c.name);
    const std::string answer = exchangeRaw(running.control, requestWith("/v1/settings", running.control, bearer + c.head));
    ASSERT_EQ(statusOf(answer), c.status) << answer;
    EXPECT_NE(answer.find("\r\nConnection: close\r\n"), std::string::npos) << answer;
    // Control errors are flat JSON: 431 maps to header_too_large and every 400 to
    // malformed_request.
    EXPECT_EQ(bodyOf(answer), c.status == 431 ? R"({"error":"header_too_large"})" : R"({"error":"malformed_request"})");
  }
  const std::string answer =
      exchangeRaw(running.control, std::string("GET /v1/sta") + '\0' + "tus HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(statusOf(answer), 400) << answer;

  // The port still serves whoever asks properly.
  const auto status = control(running, http::verb::get, "/v1/status");
  ASSERT_TRUE(status);
  EXPECT_EQ(status->result_int(), 200u);
  EXPECT_EQ(daemon.terminate(), 0);
}

}  // namespace velmorad_malformed_requests_test
}  // namespace velmora
