#include "proxy/request_framing.h"

#include <gtest/gtest.h>

#include <string>

#include "proxy/tests/proxy_test_support.h"

namespace velmora {
namespace request_framing_test {

using namespace proxy_test;

// A request whose body end is in doubt is answered 400 and never reaches
// the provider, which would otherwise see an empty or cut body and answer
// it as if it were the client's.
TEST(RequestFraming, UnsoundTransferCodingsAreRefusedWith400AndNotForwarded) {
  FakeUpstream upstream(answerJson("{}"));
  ProxyHarness proxy(plainListener(upstream.port()));
  const std::string chunkedBody = "7\r\n{\"a\":1}\r\n0\r\n\r\n";
  struct Case {
    const char* name;
    std::string fields;
    std::string body;
  };
  const Case cases[] = {
      {"gzip", "Transfer-Encoding: gzip\r\n", "{\"a\":1}"},
      {"chunked twice in one field", "Transfer-Encoding: chunked, chunked\r\n", chunkedBody},
      {"gzip before chunked", "Transfer-Encoding: gzip, chunked\r\n", chunkedBody},
      {"identity", "Transfer-Encoding: identity\r\n", "{\"a\":1}"},
      {"chunked in two fields", "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n", chunkedBody},
      {"length before chunked", "Content-Length: 7\r\nTransfer-Encoding: chunked\r\n", chunkedBody},
      {"chunked before length", "Transfer-Encoding: chunked\r\nContent-Length: 7\r\n", chunkedBody},
      {"length beside gzip", "Content-Length: 7\r\nTransfer-Encoding: gzip\r\n", "{\"a\":1}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestClient client(proxy.port());
    client.sendRaw("POST /v1/messages HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n" + c.fields + "\r\n" +
                   c.body);
    const auto response = client.receive();
    ASSERT_TRUE(response);
    EXPECT_EQ(response->result_int(), 400);
    EXPECT_EQ((*response)[http::field::connection], "close");
    EXPECT_FALSE(response->body().empty());
    EXPECT_TRUE(client.closedWithoutAnswer()) << "the connection stays open after a refused request";
  }
  EXPECT_EQ(upstream.connections(), 0);
  EXPECT_TRUE(proxy.captured().turns.empty());

  // The one coding there is, in any letter case, still goes through whole.
  TestClient good(proxy.port());
  good.sendRaw("POST /v1/messages HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: Chunked\r\n\r\n" + chunkedBody);
  const auto response = good.receive();
  ASSERT_TRUE(response);
  EXPECT_EQ(response->result_int(), 200);
  ASSERT_EQ(upstream.requests().size(), 1u);
  EXPECT_EQ(upstream.requests().back().body(), "{\"a\":1}");
}

}  // namespace
}  // namespace velmora
