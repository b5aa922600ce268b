// Host names as the intercepting listener of the real velmorad compares
// them: as DNS does, in any letter case and with the dot that ends a fully
// qualified name; and CONNECT ports that are numbers of a port or nothing.

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "daemon/tests/raw_exchange.h"
#include "daemon/tests/velmorad_process.h"
#include "proxy/openssl_handles.h"

namespace velmora {
namespace velmorad_intercepted_names_test {

using namespace velmora::daemon_test;

constexpr std::string_view kInterceptEnd = "Every other host is tunnelled byte for byte and never decrypted.\n";

// Mount namespaces, to give the daemon a hosts file of its own.
bool mayGiveHostsFile() {
  return ::geteuid() == 0 && std::system("unshare -m true >/dev/null 2>&1") == 0;
}

// velmorad for Claude Desktop with a hosts file that points claude.ai at
// 127.0.0.1, so that the app's host is this machine and needs no network.
struct ClaudeOnThisMachine {
  ClaudeOnThisMachine() {
    const std::string hosts = dir.path("hosts");
    std::ofstream(hosts) << "127.0.0.1 localhost claude.ai\n";
    std::vector<std::string> args = {"-m", "sh", "-c", "mount --bind \"$1\" /etc/hosts && shift && exec \"$@\"",
                                     "sh", hosts, VELMORAD_PATH};
    for (std::string& arg : daemonArgs(dir, 9, {"--intercept", "claude-desktop", "--intercept-port", "0"})) {
      args.push_back(std::move(arg));
    }
    daemon.emplace(dir, std::move(args), "/usr/bin/unshare");
    running = readRunning(*daemon, dir, kInterceptEnd);
    intercept = portAfter(running.banner, "\nIntercepting on http://127.0.0.1:");
  }

  TempDir dir;
  std::optional<Daemon> daemon;
  Running running;
  uint16_t intercept = 0;
};

// After a 200 to the CONNECT, whether the TLS inside it is the daemon's own,
// with a certificate from its root for `name`.
bool terminatedFor(int fd, const std::string& rootFile, const std::string& name) {
  const SslCtxPtr context(SSL_CTX_new(TLS_client_method()));
  SSL_CTX_set_verify(context.get(), SSL_VERIFY_PEER, nullptr);
  if (SSL_CTX_load_verify_locations(context.get(), rootFile.c_str(), nullptr) != 1) return false;
  const std::unique_ptr<SSL, OpenSslFree<SSL_free>> ssl(SSL_new(context.get()));
  SSL_set_tlsext_host_name(ssl.get(), name.c_str());
  SSL_set1_host(ssl.get(), name.c_str());
  SSL_set_fd(ssl.get(), fd);
  const bool verified = SSL_connect(ssl.get()) == 1 && SSL_get_verify_result(ssl.get()) == X509_V_OK;
  ERR_clear_error();
  return verified;
}

TEST(VelmoradInterceptedNames, AnAppsHostIsInterceptedInAnyLetterCaseAndWithItsFinalDot) {
  if (!mayGiveHostsFile()) GTEST_SKIP() << "a hosts file of the daemon's own needs root and mount namespaces";
  ClaudeOnThisMachine claude;
  ASSERT_NE(claude.intercept, 0) << claude.running.banner;
  const std::string root = claude.dir.path("state/mitm-root.pem");
  for (const std::string name : {"claude.ai", "CLAUDE.AI", "claude.ai.", "Claude.Ai."}) {
    SCOPED_TRACE(name);
    const int fd = connectTo(claude.intercept);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(proxy_test::sendAll(fd, "CONNECT " + name + ":443 HTTP/1.1\r\nHost: " + name + ":443\r\n\r\n"));
    std::string head;
    char byte = 0;
    while (head.find("\r\n\r\n") == std::string::npos && ::recv(fd, &byte, 1, 0) == 1) head += byte;
    EXPECT_EQ(statusOf(head), 200) << head;
    if (statusOf(head) == 200) {
      EXPECT_TRUE(terminatedFor(fd, root, "claude.ai"));
    }
    ::close(fd);
  }
  EXPECT_EQ(claude.daemon->terminate(), 0);
}

// What the app loads from its own host is the app's: the browser fields
// and cookies of its pages pass, and its answers keep their own policy.
TEST(VelmoradInterceptedNames, AnAppsOwnPagesAndCookiesPassAsTheyCome) {
  if (!mayGiveHostsFile()) GTEST_SKIP() << "a hosts file of the daemon's own needs root and mount namespaces";
  FakeUpstream app(answerEach([](const Request&) {
    return rawResponse(200, "text/html", "<p>app</p>", "Content-Security-Policy: default-src 'self'\r\n");
  }));
  ClaudeOnThisMachine claude;
  ASSERT_NE(claude.intercept, 0) << claude.running.banner;
  const std::string port = std::to_string(app.port());
  size_t served = 0;
  for (const std::string name : {"claude.ai", "CLAUDE.AI."}) {
    SCOPED_TRACE(name);
    const std::string answer = exchangeRaw(
        claude.intercept, "GET http://" + name + ":" + port + "/new HTTP/1.1\r\nHost: " + name + ":" + port +
                              "\r\nConnection: close\r\nCookie: sessionKey=app\r\nSec-Fetch-Dest: document\r\n"
                              "Sec-Fetch-Mode: navigate\r\n\r\n");
    ASSERT_EQ(statusOf(answer), 200) << answer;
    EXPECT_EQ(bodyOf(answer), "<p>app</p>");
    EXPECT_NE(answer.find("\r\nContent-Security-Policy: default-src 'self'\r\n"), std::string::npos) << answer;
    EXPECT_EQ(answer.find("sandbox"), std::string::npos) << answer;
    ASSERT_EQ(app.requests().size(), ++served);
    const Request sent = app.requests().back();
    EXPECT_EQ(sent[http::field::cookie], "sessionKey=app");
    EXPECT_EQ(sent[http::field::host], "claude.ai:" + port);
  }
  EXPECT_EQ(claude.daemon->terminate(), 0);
}

TEST(VelmoradInterceptedNames, AConnectNamesAPortFrom1To65535OrIsRefused) {
  TempDir dir;
  Daemon daemon(dir, daemonArgs(dir, 9, {"--intercept", "claude-desktop", "--intercept-port", "0"}));
  const Running running = readRunning(daemon, dir, kInterceptEnd);
  const uint16_t intercept = portAfter(running.banner, "\nIntercepting on http://127.0.0.1:");
  ASSERT_NE(intercept, 0) << running.banner;
  struct Case {
    std::string target;
    int status;
  };
  const Case cases[] = {
      {"claude.ai:92979", 400},  // would wrap round to 27443
      {"claude.ai:-1", 400},
      {"claude.ai:443abc", 400},
      {"claude.ai: 443", 400},
      {"claude.ai:0", 400},
      {"claude.ai:", 400},
      {"claude.ai", 400},
      {":443", 400},
      {"claude.ai:" + std::string(16384, '4'), 431},
      {std::string(16384, 'a') + ".claude.ai:443", 431},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target.substr(0, 40));
    const std::string answer = exchangeRaw(intercept, "CONNECT " + c.target + " HTTP/1.1\r\nHost: claude.ai\r\n\r\n");
    EXPECT_EQ(statusOf(answer), c.status) << answer.substr(0, 200);
  }
  EXPECT_EQ(daemon.terminate(), 0);
}

}  // namespace velmorad_intercepted_names_test
}  // namespace velmora
