// Who can reach what through the real velmorad: other users through the
// intercepting listener, idle clients against the control API, key files
// that others could have written.

#include <arpa/inet.h>
#include <grp.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "daemon/tests/velmorad_process.h"
#include "proxy/cert_authority.h"
#include "proxy/tests/descriptor_limit.h"
#include "proxy/tests/interface_address.h"
#include "proxy/tests/port_queues.h"
#include "proxy/tests/raw_socket_io.h"

namespace velmora {
namespace velmorad_access_test {

using namespace velmora::daemon_test;
using namespace velmora::proxy_test;

constexpr uid_t kOtherUser = 65534;

// A plain blocking socket connected to 127.0.0.1; -1 when that failed.
int connectLoopback(uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Bytes until `until` has arrived, the peer closed, or the time is up.
std::string readWithin(int fd, std::chrono::milliseconds limit, std::string_view until) {
  std::string text;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (until.empty() || text.find(until) == std::string::npos) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd ready{fd, POLLIN, 0};
    if (::poll(&ready, 1, static_cast<int>(left.count())) <= 0) break;
    char buffer[4096];
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0) break;
    text.append(buffer, static_cast<size_t>(n));
  }
  return text;
}

// For the pipe that carries the child's findings.
bool writeText(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n <= 0) return false;
    text.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

struct TunnelOutcome {
  int status = 0;       // of the CONNECT's reply; 0 when none came
  bool leaked = false;  // the control page came back through the tunnel
};

// CONNECT through the proxy; after a 200, asks for the control page through
// the tunnel as a browser that trusts the daemon would.
TunnelOutcome tryTunnel(uint16_t proxyPort, const std::string& target, uint16_t controlPort,
                        const std::string& secret) {
  TunnelOutcome outcome;
  const int fd = connectLoopback(proxyPort);
  if (fd < 0) return outcome;
  sendAll(fd, "CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n\r\n");
  const std::string reply = readWithin(fd, std::chrono::seconds(10), "\r\n\r\n");
  if (reply.starts_with("HTTP/1.1 ") && reply.size() >= 12) outcome.status = std::stoi(reply.substr(9, 3));
  if (outcome.status == 200) {
    sendAll(fd, "GET / HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(controlPort) + "\r\nConnection: close\r\n\r\n");
    outcome.leaked = readWithin(fd, std::chrono::seconds(5), "").find(secret) != std::string::npos;
  }
  ::close(fd);
  return outcome;
}

// Runs the tunnels in a child process that has become another user, and
// gives their outcomes in order; empty when the child failed.
std::vector<TunnelOutcome> tunnelsAsOtherUser(uint16_t proxyPort, const std::vector<std::string>& targets,
                                              uint16_t controlPort, const std::string& secret) {
  int results[2];
  if (::pipe2(results, O_CLOEXEC) != 0) return {};
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(results[0]);
    if (::setgroups(0, nullptr) != 0 || ::setgid(kOtherUser) != 0 || ::setuid(kOtherUser) != 0 ||
        ::getuid() != kOtherUser) {
      ::_exit(3);
    }
    std::string lines;
    for (const std::string& target : targets) {
      const TunnelOutcome outcome = tryTunnel(proxyPort, target, controlPort, secret);
      lines += std::to_string(outcome.status) + (outcome.leaked ? " 1\n" : " 0\n");
    }
    ::_exit(writeText(results[1], lines) ? 0 : 4);
  }
  ::close(results[1]);
  const std::string text = readWithin(results[0], std::chrono::seconds(120), "");
  ::close(results[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return {};
  std::vector<TunnelOutcome> outcomes;
  std::istringstream lines(text);
  TunnelOutcome outcome;
  int leaked = 0;
  while (lines >> outcome.status >> leaked) {
    outcome.leaked = leaked != 0;
    outcomes.push_back(outcome);
  }
  return outcomes;
}

TEST(VelmoradAccess, NoTunnelLeadsAnotherUserBackIntoTheDaemon) {
  if (::geteuid() != 0) GTEST_SKIP() << "becoming another user needs root";
  TempDir dir;
  Daemon daemon(dir, daemonArgs(dir, 9, {"--intercept", "cursor", "--intercept-port", "0"}));
  const Running running =
      readRunning(daemon, dir, "Every other host is tunnelled byte for byte and never decrypted.\n");
  const uint16_t intercept = portAfter(running.banner, "\nIntercepting on http://127.0.0.1:");
  ASSERT_NE(intercept, 0) << running.banner;
  ASSERT_FALSE(running.token.empty());

  const std::string control = std::to_string(running.control);
  std::vector<std::string> refused = {
      "127.0.0.1:" + control,
      "localhost:" + control,
      "127.9.8.7:" + control,
      "0.0.0.0:" + control,
      "::1:" + control,
      "::ffff:127.0.0.1:" + control,
      "127.0.0.1:" + std::to_string(intercept),  // a tunnel inside a tunnel, without end
      "localhost:" + std::to_string(running.anthropic),
      "127.0.0.1:" + std::to_string(running.openai),
  };
  if (const auto own = interfaceAddress()) refused.push_back(*own + ":" + control);
  // A loopback port that is not the daemon's is no more reachable.
  boost::asio::io_context io;
  const boost::asio::ip::tcp::acceptor elsewhere(io, {boost::asio::ip::make_address_v4("127.0.0.1"), 0});
  refused.push_back("127.0.0.1:" + std::to_string(elsewhere.local_endpoint().port()));

  const std::vector<TunnelOutcome> outcomes = tunnelsAsOtherUser(intercept, refused, running.control, running.token);
  ASSERT_EQ(outcomes.size(), refused.size());
  for (size_t i = 0; i < refused.size(); ++i) {
    SCOPED_TRACE(refused[i]);
    EXPECT_EQ(outcomes[i].status, 403);
    EXPECT_FALSE(outcomes[i].leaked);
  }

  // The refusals are no turns, and the owner still reaches everything.
  const nlohmann::json turns = controlJson(running, "/v1/turns");
  ASSERT_TRUE(turns.contains("turns")) << turns.dump();
  EXPECT_TRUE(turns["turns"].empty()) << turns.dump();
  EXPECT_EQ(daemon.terminate(), 0);
  EXPECT_EQ(daemon.errorText(), "");
}

// Any other service on this machine may trust its callers for being here
// or for being its own user: no tunnel and no absolute-form request through
// the daemon reaches it, however its address is written.
TEST(VelmoradAccess, NoTunnelOrRequestReachesAnotherLocalService) {
  TempDir dir;
  FakeUpstream other(answerJson(R"({"other":true})"));
  Daemon daemon(dir, daemonArgs(dir, 9, {"--intercept", "cursor", "--intercept-port", "0"}));
  const Running running =
      readRunning(daemon, dir, "Every other host is tunnelled byte for byte and never decrypted.\n");
  const uint16_t intercept = portAfter(running.banner, "\nIntercepting on http://127.0.0.1:");
  ASSERT_NE(intercept, 0) << running.banner;

  const std::string port = std::to_string(other.port());
  const std::string requests[] = {
      "CONNECT 127.0.0.1:" + port + " HTTP/1.1\r\nHost: 127.0.0.1:" + port + "\r\n\r\n",
      "CONNECT localhost:" + port + " HTTP/1.1\r\nHost: localhost:" + port + "\r\n\r\n",
      "CONNECT 2130706433:" + port + " HTTP/1.1\r\nHost: x\r\n\r\n",
      "CONNECT [::ffff:127.0.0.1]:" + port + " HTTP/1.1\r\nHost: x\r\n\r\n",
      "GET http://127.0.0.1:" + port + "/ HTTP/1.1\r\nHost: 127.0.0.1:" + port + "\r\n\r\n",
      "POST http://127.1:" + port + "/v1/messages HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\n{}",
  };
  for (const std::string& request : requests) {
    SCOPED_TRACE(request);
    const int fd = connectLoopback(intercept);
    ASSERT_GE(fd, 0);
    limitWaits(fd);
    ASSERT_TRUE(sendAll(fd, request));
    const std::optional<std::string> reply = receiveToEnd(fd);
    ::close(fd);
    ASSERT_TRUE(reply);
    EXPECT_TRUE(reply->starts_with("HTTP/1.1 403 Forbidden\r\n")) << *reply;
  }
  EXPECT_EQ(other.connections(), 0);
  EXPECT_EQ(daemon.terminate(), 0);
  EXPECT_EQ(daemon.errorText(), "");
}

// The other ways a request could slip past: an absolute-form request naming
// one of the daemon's own ports (even with the Host the control server
// wants), and a body whose end the provider would see elsewhere than the
// daemon. Neither leaves the daemon.
TEST(VelmoradAccess, SelfAddressedAndAmbiguouslyFramedRequestsNeverLeave) {
  TempDir dir;
  FakeUpstream upstream(answerJson("{}"));
  Daemon daemon(dir, daemonArgs(dir, upstream.port(), {"--intercept", "cursor", "--intercept-port", "0"}));
  const Running running =
      readRunning(daemon, dir, "Every other host is tunnelled byte for byte and never decrypted.\n");
  const uint16_t intercept = portAfter(running.banner, "\nIntercepting on http://127.0.0.1:");
  ASSERT_NE(intercept, 0) << running.banner;

  const std::string control = std::to_string(running.control);
  const std::string bearer = "Authorization: Bearer " + running.token + "\r\n";
  struct Case {
    std::string name;
    uint16_t port;
    std::string request;
    std::string expected;  // the start of the reply
  };
  const Case cases[] = {
      {"control port", intercept,
       "GET http://127.0.0.1:" + control + "/v1/status HTTP/1.1\r\nHost: 127.0.0.1:" + control + "\r\n" + bearer + "\r\n",
       "HTTP/1.1 403 Forbidden\r\n"},
      {"control port over IPv6", intercept,
       "GET http://[::1]:" + control + "/v1/status HTTP/1.1\r\nHost: [::1]:" + control + "\r\n" + bearer + "\r\n",
       "HTTP/1.1 403 Forbidden\r\n"},
      {"a provider listener", intercept,
       "POST http://localhost:" + std::to_string(running.anthropic) +
           "/v1/messages HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\n{}",
       "HTTP/1.1 403 Forbidden\r\n"},
      {"gzip coding", running.anthropic,
       "POST /v1/messages HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\n\r\n{}", "HTTP/1.1 400 Bad Request\r\n"},
      {"chunked twice", running.anthropic,
       "POST /v1/messages HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked, chunked\r\n\r\n2\r\n{}\r\n0\r\n\r\n",
       "HTTP/1.1 400 Bad Request\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int fd = connectLoopback(c.port);
    ASSERT_GE(fd, 0);
    limitWaits(fd);
    ASSERT_TRUE(sendAll(fd, c.request));
    const std::optional<std::string> reply = receiveToEnd(fd);
    ::close(fd);
    ASSERT_TRUE(reply);
    EXPECT_TRUE(reply->starts_with(c.expected)) << *reply;
  }
  EXPECT_EQ(upstream.connections(), 0);
  EXPECT_EQ(daemon.terminate(), 0);
  EXPECT_EQ(daemon.errorText(), "");
}

// The page carries the token and edits protected values, so no other page
// may frame it and lure clicks onto it.
TEST(VelmoradAccess, TheDashboardForbidsFraming) {
  TempDir dir;
  Daemon daemon(dir, daemonArgs(dir, 9));
  const Running running = readRunning(daemon, dir, kMonitorEnd);
  ASSERT_NE(running.control, 0) << running.banner;
  for (const char* path : {"/", "/index.html"}) {
    SCOPED_TRACE(path);
    const auto page = control(running, http::verb::get, path);
    ASSERT_TRUE(page);
    ASSERT_EQ(page->result_int(), 200u);
    ASSERT_NE(page->body().find(running.token), std::string::npos);
    const std::string policy(page->base()["Content-Security-Policy"]);
    EXPECT_NE(policy.find("; frame-ancestors 'none'"), std::string::npos) << policy;
    EXPECT_EQ(page->base()["X-Frame-Options"], "DENY");
  }
  EXPECT_EQ(daemon.terminate(), 0);
}

// Only the dashboard's own pages may call the control API from a browser:
// a page elsewhere on this machine is another origin all the same.
TEST(VelmoradAccess, TheControlApiAnswersOnlyItsOwnOrigin) {
  TempDir dir;
  Daemon daemon(dir, daemonArgs(dir, 9));
  const Running running = readRunning(daemon, dir, kMonitorEnd);
  ASSERT_NE(running.control, 0) << running.banner;
  const std::string port = std::to_string(running.control);
  const std::string elsewhere = std::to_string(running.anthropic);
  struct Case {
    std::string origin;
    unsigned status;
  };
  const Case cases[] = {
      {"http://127.0.0.1:" + port, 200u},
      {"http://localhost:" + port, 200u},
      {"http://127.0.0.1:" + elsewhere, 403u},
      {"http://localhost:" + elsewhere, 403u},
      {"https://127.0.0.1:" + port, 403u},
      {"http://127.0.0.1", 403u},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.origin);
    for (const std::string_view path : {"/v1/stats", "/healthz"}) {
      Request request(http::verb::get, std::string(path), 11);
      request.set(http::field::host, "127.0.0.1:" + port);
      request.set(http::field::authorization, "Bearer " + running.token);
      request.set(http::field::origin, c.origin);
      TestClient client(running.control);
      client.send(std::move(request));
      const auto answer = client.receive();
      ASSERT_TRUE(answer);
      EXPECT_EQ(answer->result_int(), c.status) << answer->body();
      if (c.status == 403u) {
        EXPECT_EQ(answer->body(),
                  R"({"detail":"cross-origin requests to the control API are refused","error":"origin_not_allowed"})");
      }
    }
  }
  EXPECT_EQ(daemon.terminate(), 0);
}

TEST(VelmoradAccess, IdleClientsLeaveTheControlApiReachable) {
  TempDir dir;
  FakeUpstream upstream(answerJson(R"({"id":"msg_1","type":"message","role":"assistant","model":"m",)"
                                   R"("content":[],"usage":{"input_tokens":1,"output_tokens":1}})"));
  std::unique_ptr<Daemon> daemon;
  {
    // The daemon starts with few descriptors; this process keeps its own.
    const DescriptorLimit limit(256);
    ASSERT_TRUE(limit.applied());
    daemon = std::make_unique<Daemon>(dir, daemonArgs(dir, upstream.port(), {"--protect"}));
  }
  const Running running = readRunning(*daemon, dir, kProtectEnd);
  ASSERT_NE(running.anthropic, 0) << running.banner;

  // Far more idle clients than the daemon has descriptors, on a provider
  // listener and on the control port itself.
  std::vector<int> idle;
  for (int i = 0; i < 400; ++i) idle.push_back(connectLoopback(running.anthropic));
  for (int i = 0; i < 100; ++i) idle.push_back(connectLoopback(running.control));
  for (const int fd : idle) ASSERT_GE(fd, 0);
  // The daemon has taken each in, closing those it had no room for.
  ASSERT_TRUE(waitUntilTaken(running.anthropic));
  ASSERT_TRUE(waitUntilTaken(running.control));

  const auto status = control(running, http::verb::get, "/v1/status");
  ASSERT_TRUE(status) << "the control API did not answer";
  EXPECT_EQ(status->result_int(), 200u);

  // Once the idle clients are gone the listener serves again.
  for (const int fd : idle) ::close(fd);
  TestClient client(running.anthropic);
  client.send(makePost("/v1/messages", R"({"model":"m","max_tokens":1,"messages":[]})"));
  const auto answer = client.receive();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->result_int(), 200u);

  EXPECT_EQ(daemon->terminate(), 0);
  EXPECT_EQ(daemon->errorText(), "");
}

TEST(VelmoradAccess, KeyFilesOthersCouldWriteOrReadStopStartUp) {
  const std::vector<std::string> intercept = {"--intercept", "cursor", "--intercept-port", "0"};
  struct Case {
    const char* name;
    const char* keyFile;
    std::vector<std::string> args;
    bool chown;
    mode_t mode;
    std::string problem;
  };
  const Case cases[] = {
      {"vault key writable by others", "vault-vault.key", {"--protect"}, false, 0666,
       "is open to group or others (mode 0666); make it owner-only with chmod 600"},
      {"vault key readable by everyone", "vault-vault.key", {"--protect"}, false, 0644,
       "is open to group or others (mode 0644); make it owner-only with chmod 600"},
      {"root key readable by group", "mitm-root.key", intercept, false, 0640,
       "is open to group or others (mode 0640); make it owner-only with chmod 600"},
      {"root key of another user", "mitm-root.key", intercept, true, 0600,
       "is owned by another user (uid 65534)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.chown && ::geteuid() != 0) continue;
    TempDir dir;
    const std::string state = dir.path("state");
    std::filesystem::create_directories(state);
    const std::string keyPath = state + "/" + c.keyFile;
    if (std::string_view(c.keyFile) == "mitm-root.key") {
      const CertificateAuthority made(state);
    } else {
      std::ofstream(keyPath) << std::string(32, 'k');
    }
    if (c.chown) {
      ASSERT_EQ(::chown(keyPath.c_str(), kOtherUser, kOtherUser), 0);
    } else {
      ::chmod(keyPath.c_str(), c.mode);
    }
    Daemon daemon(dir, daemonArgs(dir, 9, c.args));
    EXPECT_EQ(daemon.waitExit(), 1);
    EXPECT_EQ(daemon.errorText(), "velmorad: " + std::string(c.keyFile == std::string("mitm-root.key") ? "root" : "vault") +
                                      " key file " + keyPath + " " + c.problem + "\n");
    EXPECT_EQ(daemon.readUntil("\n"), "");
  }
}

}  // namespace
}  // namespace velmora
