// The real velmorad while another process holds the metrics file: no
// exchange of that time is lost, and what waits is told.

#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "daemon/tests/protocol_exchange.h"
#include "daemon/tests/velmorad_process.h"
#include "records/tests/sql_probe.h"

namespace velmora {
namespace velmorad_record_keeping_test {

using namespace velmora::daemon_test;
using namespace velmora::proxy_test;
using nlohmann::json;
using records_test::SqlProbe;
using records_test::TempDir;

// Polls the stats until `done` holds, for thirty seconds at most.
template <typename Done>
json statsWhen(const Running& running, Done done) {
  json stats;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  do {
    stats = controlJson(running, "/v1/stats");
    if (done(stats)) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  } while (std::chrono::steady_clock::now() < deadline);
  return stats;
}

TEST(VelmoradRecordKeeping, ExchangesWhileAnotherProcessHoldsTheFileAreAllRecordedAfterwards) {
  TempDir dir;
  FakeUpstream upstream(answerJson(wholeAnswer(Protocol::AnthropicMessages, "Hello")));
  Daemon daemon(dir, daemonArgs(dir, upstream.port()));
  const Running running = readRunning(daemon, dir, kMonitorEnd);
  ASSERT_NE(running.anthropic, 0);

  constexpr int kExchanges = 25;
  {
    // A shell left inside a write transaction.
    SqlProbe holder(dir.path("state/metrics.sqlite"));
    holder.exec("BEGIN IMMEDIATE");
    for (int i = 0; i < kExchanges; ++i) {
      TestClient client(running.anthropic);
      client.send(makePost("/v1/messages", requestOf(Protocol::AnthropicMessages, "hi", false)));
      const auto response = client.receive();
      ASSERT_TRUE(response);
      ASSERT_EQ(response->result_int(), 200);
    }
    // Handed to the writer, refused by the file, kept.
    const json stats = statsWhen(running, [](const json& s) { return s.value("records_waiting", 0) == kExchanges; });
    EXPECT_EQ(stats["records_waiting"], kExchanges) << stats.dump();
    EXPECT_EQ(stats["requests"], 0);
    const json status = controlJson(running, "/v1/status");
    EXPECT_EQ(status["records_waiting"], kExchanges);
    EXPECT_EQ(status["records_dropped"], 0);
    holder.exec("COMMIT");
  }
  const json stats = statsWhen(running, [](const json& s) { return s.value("requests", 0) == kExchanges; });
  EXPECT_EQ(stats["requests"], kExchanges) << stats.dump();
  EXPECT_EQ(stats["records_waiting"], 0);
  EXPECT_EQ(stats["records_dropped"], 0);
  EXPECT_EQ(stats["input_tokens"], 9 * kExchanges);
  EXPECT_EQ(controlJson(running, "/v1/turns?limit=500")["turns"].size(), static_cast<size_t>(kExchanges));
  EXPECT_EQ(daemon.terminate(), 0);
  // Told once when it began and once when it ended.
  const std::string log = daemon.errorText();
  EXPECT_NE(log.find("velmorad: metrics write failed: metrics: "), std::string::npos) << log;
  EXPECT_NE(log.find("velmorad: metrics writes resumed\n"), std::string::npos) << log;
}

}  // namespace velmorad_record_keeping_test
}  // namespace velmora
