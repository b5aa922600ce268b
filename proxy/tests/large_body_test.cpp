#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <vector>

#include "detect/local_pattern_detector.h"
#include "detect/tests/test_surrogate_secret.h"
#include "protect/conversation_store.h"
#include "protect/protect_engine.h"
#include "proxy/tests/proxy_test_support.h"

namespace velmora {
namespace large_body_test {

using detect_test::testSurrogateSecret;

using namespace proxy_test;

constexpr const char* kEmail = "ann.lee@corp-mail.io";
constexpr uint64_t kBodyLimit = uint64_t{3} << 20;

// Sizes a few bytes either side of the TLS record (16 KiB), the relay's
// read size (64 KiB), a large agent request and the body limit itself.
const std::vector<size_t>& requestSizes() {
  static const std::vector<size_t> sizes = {1,     200,   16383,   16384,          16385,     16500,
                                            65535, 65536, 65537, (size_t{1} << 20) + 1, kBodyLimit};
  return sizes;
}

ListenerConfig tlsUpstream(uint16_t port) {
  TestPki::shared();
  ListenerConfig config;
  config.upstreamHost = "localhost";
  config.upstreamPort = port;
  config.upstreamTls = true;
  config.app = "agent";
  config.bodyLimit = kBodyLimit;
  return config;
}

// Protect mode as the daemon hands it to a listener; the loop outlives the
// engine.
struct Protection {
  Protection() : engine(&store, &detector, 8) {}
  LoopThread loop;
  LocalPatternDetector detector{testSurrogateSecret()};
  ConversationStore store{nullptr};
  ProtectEngine engine;
};

// The body the upstream got is the one sent, but for the address, which
// protect mode replaced: every other byte is as the client wrote it.
void expectSameButTheAddress(const std::string& received, const std::string& sent, bool protect) {
  const size_t at = sent.find(kEmail);
  if (!protect || at == std::string::npos) {
    EXPECT_TRUE(received == sent) << "sizes " << received.size() << " and " << sent.size();
    return;
  }
  EXPECT_EQ(received.find(kEmail), std::string::npos);
  const std::string after = sent.substr(at + std::string(kEmail).size());
  EXPECT_EQ(received.compare(0, at, sent, 0, at), 0);
  ASSERT_GE(received.size(), after.size());
  EXPECT_EQ(received.compare(received.size() - after.size(), after.size(), after), 0);
}

void sendEverySize(bool protect, bool stream) {
  Protection protection;
  FakeUpstream upstream(echoUserText(stream), /*tls=*/true);
  ListenerConfig config = tlsUpstream(upstream.port());
  if (protect) {
    config.mode = 1;
    config.sharedEngine = &protection.engine;
  }
  ProxyHarness proxy(protection.loop, config, &protection.store, &protection.detector);
  TestClient client(proxy.port());
  size_t sent = 0;
  for (size_t size : requestSizes()) {
    SCOPED_TRACE(size);
    const std::string body = anthropicBodyOfSize(size, std::string(" write to ") + kEmail + " ");
    ASSERT_EQ(body.size(), size);
    client.send(makePost("/v1/messages", body));
    const auto response = client.receive();
    ASSERT_TRUE(response) << "no answer";
    ++sent;
    const auto requests = upstream.requests();
    ASSERT_EQ(requests.size(), sent);
    expectSameButTheAddress(requests.back().body(), body, protect);
    // A whole answer that quotes a request of the limit is over the limit
    // itself: the client is told so instead.
    if (!stream && size == kBodyLimit) {
      EXPECT_EQ(response->result_int(), 502);
      EXPECT_NE(response->body().find("answer larger than 3145728 bytes"), std::string::npos);
      continue;
    }
    EXPECT_EQ(response->result_int(), 200);
    const std::string expected = userTextOf(body);
    EXPECT_TRUE((stream ? assembledText(response->body()) : messageText(response->body())) == expected);
  }
  ASSERT_TRUE(proxy.waitForTurns(sent));
  const auto turns = proxy.captured().turns;
  for (size_t i = 0; i < turns.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_FALSE(turns[i].blocked);
    if (!stream && i + 1 == turns.size()) {
      EXPECT_EQ(turns[i].status, 502);
      EXPECT_EQ(turns[i].error_message, "velmora: answer larger than 3145728 bytes");
      EXPECT_FALSE(turns[i].degrade_reason);
      continue;
    }
    EXPECT_EQ(turns[i].usage.input_tokens, stream ? 12 : 20);
  }
}

TEST(LargeBodies, EverySizeCrossesATlsUpstreamWholeAnswer) { sendEverySize(false, false); }
TEST(LargeBodies, EverySizeCrossesATlsUpstreamStreamedAnswer) { sendEverySize(false, true); }
TEST(LargeBodies, EverySizeIsProtectedAndRestoredWholeAnswer) { sendEverySize(true, false); }
TEST(LargeBodies, EverySizeIsProtectedAndRestoredStreamedAnswer) { sendEverySize(true, true); }

}  // namespace
}  // namespace velmora
