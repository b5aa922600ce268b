// The real velmorad with its listeners full of idle keep-alive clients, as
// agents that keep connection pools leave them: a newcomer is answered,
// and the connection that has been idle longest is the one that makes room.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "daemon/descriptor_budget.h"
#include "daemon/tests/velmorad_process.h"
#include "proxy/tests/descriptor_limit.h"

namespace velmora {
namespace velmorad_idle_connections_test {

using namespace velmora::daemon_test;
using namespace velmora::proxy_test;
using records_test::TempDir;

// Few enough descriptors that a provider listener holds a dozen clients.
constexpr int kDescriptors = 170;

// Long enough for any machine, far shorter than the daemon's idle limit:
// a client kept waiting for a place waits that long.
constexpr auto kPatience = std::chrono::seconds(10);

Request healthz(const Running& running) {
  Request request(http::verb::get, "/healthz", 11);
  request.set(http::field::host, "127.0.0.1:" + std::to_string(running.control));
  return request;
}

Request message() { return makePost("/v1/messages", R"({"model":"m","max_tokens":1,"messages":[]})"); }

// Opens `count` keep-alive clients one after another, each answered once and
// then left idle, in the order they became idle.
std::vector<std::unique_ptr<TestClient>> idleClients(uint16_t port, int64_t count,
                                                     const std::function<Request()>& request) {
  std::vector<std::unique_ptr<TestClient>> clients;
  for (int64_t i = 0; i < count; ++i) {
    clients.push_back(std::make_unique<TestClient>(port, kPatience));
    clients.back()->send(request());
    const auto answer = clients.back()->receive();
    EXPECT_TRUE(answer) << "client " << i << " of " << count << " was not answered";
    if (!answer) break;
  }
  return clients;
}

// Filled to its cap, and then some: every newcomer is answered, at the
// cost of the connection idle longest, which its client would retry; the
// connections in use, and the others, are served on.
void expectNewcomersServed(uint16_t port, int64_t cap, const std::function<Request()>& request) {
  std::vector<std::unique_ptr<TestClient>> clients = idleClients(port, cap, request);
  ASSERT_EQ(static_cast<int64_t>(clients.size()), cap);
  // The first speaks again, so the second has now been idle longest.
  clients[0]->send(request());
  ASSERT_TRUE(clients[0]->receive());

  TestClient newcomer(port, kPatience);
  newcomer.send(request());
  const auto answer = newcomer.receive();
  ASSERT_TRUE(answer) << "a newcomer to a listener full of idle clients was not answered";
  EXPECT_EQ(answer->result_int(), 200u);
  EXPECT_TRUE(clients[1]->closedWithoutAnswer());
  for (const size_t i : {size_t{0}, size_t{2}, clients.size() - 1}) {
    SCOPED_TRACE(i);
    clients[i]->send(request());
    EXPECT_TRUE(clients[i]->receive());
  }

  // A pool twice the cap, opened one by one: each is answered in turn.
  const auto more = idleClients(port, 2 * cap, request);
  EXPECT_EQ(static_cast<int64_t>(more.size()), 2 * cap);
}

TEST(VelmoradIdleConnections, FullProviderListenerClosesTheConnectionIdleLongest) {
  TempDir dir;
  FakeUpstream upstream(answerJson(R"({"id":"msg_1","type":"message","role":"assistant","model":"m",)"
                                   R"("content":[],"usage":{"input_tokens":1,"output_tokens":1}})"));
  std::unique_ptr<Daemon> daemon;
  {
    // The daemon starts with few descriptors; this process keeps its own.
    const DescriptorLimit limit(kDescriptors);
    ASSERT_TRUE(limit.applied());
    daemon = std::make_unique<Daemon>(dir, daemonArgs(dir, upstream.port(), {"--protect"}));
  }
  const Running running = readRunning(*daemon, dir, kProtectEnd);
  ASSERT_NE(running.anthropic, 0) << running.banner;
  // The two provider listeners share what the control server and the
  // daemon's own files leave.
  const int64_t cap = connectionsPerListener(kDescriptors, 2, false);
  ASSERT_GE(cap, 3);
  ASSERT_LE(cap, 20);

  expectNewcomersServed(running.anthropic, cap, message);

  EXPECT_EQ(daemon->terminate(), 0);
  EXPECT_EQ(daemon->errorText(), "");
}

// Clients that send a whole header and then hold their body back hold a
// listener as surely as idle ones: at the cap a newcomer is answered, at
// the cost of one stalled body; the bodies that come after all are served.
TEST(VelmoradIdleConnections, StalledBodiesGiveWayToNewcomers) {
  TempDir dir;
  FakeUpstream upstream(answerJson(R"({"id":"msg_1","type":"message","role":"assistant","model":"m",)"
                                   R"("content":[],"usage":{"input_tokens":1,"output_tokens":1}})"));
  std::unique_ptr<Daemon> daemon;
  {
    const DescriptorLimit limit(kDescriptors);
    ASSERT_TRUE(limit.applied());
    daemon = std::make_unique<Daemon>(dir, daemonArgs(dir, upstream.port()));
  }
  const Running running = readRunning(*daemon, dir, kMonitorEnd);
  ASSERT_NE(running.anthropic, 0) << running.banner;
  const int64_t cap = connectionsPerListener(kDescriptors, 2, false);

  // Each client is answered once, then sends its next request's header and
  // the first bytes of its body, and no more.
  const std::string body = message().body();
  const std::string head = "POST /v1/messages HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                           "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  std::vector<std::unique_ptr<TestClient>> clients = idleClients(running.anthropic, cap, message);
  ASSERT_EQ(static_cast<int64_t>(clients.size()), cap);
  for (const auto& client : clients) client->sendRaw(head + body.substr(0, 10));

  TestClient newcomer(running.anthropic, kPatience);
  newcomer.send(message());
  const auto answer = newcomer.receive();
  ASSERT_TRUE(answer) << "a newcomer to a listener full of stalled bodies was not answered";
  EXPECT_EQ(answer->result_int(), 200u);
  // One stalled body made room; the others are served once they come.
  int64_t served = 0;
  for (const auto& client : clients) {
    client->sendRaw(body.substr(10));
    const auto late = client->receive();
    if (!late) continue;
    EXPECT_EQ(late->result_int(), 200u);
    ++served;
  }
  EXPECT_EQ(served, cap - 1);

  EXPECT_EQ(daemon->terminate(), 0);
  EXPECT_EQ(daemon->errorText(), "");
}

TEST(VelmoradIdleConnections, FullControlServerClosesTheConnectionIdleLongest) {
  TempDir dir;
  FakeUpstream upstream(answerJson("{}"));
  Daemon daemon(dir, daemonArgs(dir, upstream.port()));
  const Running running = readRunning(daemon, dir, kMonitorEnd);
  ASSERT_NE(running.control, 0) << running.banner;

  expectNewcomersServed(running.control, kControlConnections, [&] { return healthz(running); });

  EXPECT_EQ(daemon.terminate(), 0);
  EXPECT_EQ(daemon.errorText(), "");
}

}  // namespace velmorad_idle_connections_test
}  // namespace velmora
