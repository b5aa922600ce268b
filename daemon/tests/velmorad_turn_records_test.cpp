// What the real velmorad records of a turn: a stream its client left, the
// values put back into answers, and spend it cannot price.

#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "daemon/tests/protocol_exchange.h"
#include "daemon/tests/velmorad_process.h"

namespace velmora {
namespace velmorad_turn_records_test {

using namespace velmora::daemon_test;
using namespace velmora::proxy_test;
using nlohmann::json;
using records_test::TempDir;

// A client that cancels a stream (closes its connection halfway) leaves a
// turn recorded as cut by the client, its cost on the counts read so far
// never marked complete.
TEST(VelmoradTurnRecords, AStreamTheClientLeavesIsRecordedAsCutByTheClient) {
  std::vector<std::string> deltas = {"Hello"};
  deltas.resize(3000, " more");
  FakeUpstream upstream(streamEvents(anthropicEvents(deltas), std::chrono::milliseconds(2)));
  TempDir dir;
  Daemon daemon(dir, daemonArgs(dir, upstream.port()));
  const Running running = readRunning(daemon, dir, kMonitorEnd);
  ASSERT_NE(running.anthropic, 0);
  {
    TestClient client(running.anthropic);
    client.send(makePost("/v1/messages", requestOf(Protocol::AnthropicMessages, "hi", true)));
    std::string seen;
    while (seen.find(" more") == std::string::npos) {
      const std::optional<std::string> some = client.readSome(std::chrono::seconds(15));
      ASSERT_TRUE(some) << seen;
      seen += *some;
    }
    client.close();
  }
  const json turns = turnsWhen(running, 1);
  ASSERT_EQ(turns.size(), 1u);
  EXPECT_EQ(turns[0]["error_message"], "velmora: cut by the client before the answer ended") << turns[0].dump();
  EXPECT_EQ(turns[0]["cost_complete"], false) << turns[0].dump();
  EXPECT_EQ(turns[0]["status"], 200);
  EXPECT_EQ(daemon.terminate(), 0);
}

// Every value put back counts, in a whole answer as in a stream: three
// values in one text are three restorations.
TEST(VelmoradTurnRecords, RestoredValuesAreCountedOneByOne) {
  const std::string text =
      "Write to jane.doe@example.com and john.roe@example.org, copy jane.doe@example.com";
  for (const bool stream : {false, true}) {
    SCOPED_TRACE(stream ? "stream" : "whole");
    FakeUpstream upstream(echoUserText(stream));
    TempDir dir;
    Daemon daemon(dir, daemonArgs(dir, upstream.port(), {"--protect"}));
    const Running running = readRunning(daemon, dir, kProtectEnd);
    ASSERT_NE(running.anthropic, 0);
    TestClient client(running.anthropic);
    client.send(makePost("/v1/messages", requestOf(Protocol::AnthropicMessages, text, stream)));
    const auto response = client.receive();
    ASSERT_TRUE(response);
    ASSERT_EQ(response->result_int(), 200);
    const std::string body = response->body();
    const std::string said = stream ? assembledText(body) : messageText(body);
    ASSERT_EQ(said, text);
    ASSERT_EQ(turnsWhen(running, 1).size(), 1u);
    const json stats = controlJson(running, "/v1/stats");
    EXPECT_EQ(stats["entities_protected"], 3);
    EXPECT_EQ(stats["pseudonyms_restored"], 3);
    EXPECT_EQ(daemon.terminate(), 0);
  }
}

}  // namespace velmorad_turn_records_test
}  // namespace velmora
