/*
 * Checks how refusals reach clients: buildRefusalResponse fills a Beast response with status,
 * headers and a JSON error body shaped for the protocol, refusalMessage wraps the reason in fixed
 * wording, and streamErrorEvent renders the server-sent event that ends a stream early. In every
 * row Blocked gives 400, while Overloaded gives 529 for the Anthropic-shaped protocols and
 * Unknown, and 503 for the OpenAI ones.
 */
#include "protect/refusal.h"

#include <gtest/gtest.h>

#include <boost/beast/http/write.hpp>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>

namespace velmora {
namespace refusal_test {

namespace http = boost::beast::http;
using Response = http::response<http::string_body>;

constexpr std::string_view kReason = "the protection engine is busy with other requests";

// Serialises the response through Beast's stream operator, as it would be written to the socket,
// so tests can check the status line, reason phrase and body placement.
std::string wire(const Response& response) {
  std::ostringstream out;
  out << response;
  return out.str();
}

// Walks every protocol and kind pair; anthropicShape marks the rows whose body uses the Anthropic
// error layout instead of the OpenAI one.
TEST(RefusalResponse, StatusAndShapeByProtocolAndKind) {
  struct Case {
    Protocol protocol;
    RefusalKind kind;
    unsigned status;
    bool anthropicShape;
  };
  const Case cases[] = {
      {Protocol::Unknown, RefusalKind::Blocked, 400, false},
      {Protocol::Unknown, RefusalKind::Overloaded, 529, false},
      {Protocol::AnthropicMessages, RefusalKind::Blocked, 400, true},
      {Protocol::AnthropicMessages, RefusalKind::Overloaded, 529, true},
      {Protocol::OpenAiChat, RefusalKind::Blocked, 400, false},
      {Protocol::OpenAiChat, RefusalKind::Overloaded, 503, false},
      {Protocol::OpenAiResponses, RefusalKind::Blocked, 400, false},
      {Protocol::OpenAiResponses, RefusalKind::Overloaded, 503, false},
      {Protocol::ClaudeWebCompletion, RefusalKind::Blocked, 400, true},
      {Protocol::ClaudeWebCompletion, RefusalKind::Overloaded, 529, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(protocolName(c.protocol)) +
                 (c.kind == RefusalKind::Blocked ? " blocked" : " overloaded"));
    Response response;
    // Because of this header, the later zero count shows that building a refusal discards whatever
    // the response already held.
    response.set(http::field::server, "stale");  // a reused object starts over
    buildRefusalResponse(response, c.protocol, c.kind, 11, kReason);
    EXPECT_EQ(response.result_int(), c.status);
    // The status line must carry a reason phrase for each status, including "Overloaded" for 529.
    const std::string phrase =
        c.status == 400 ? "Bad Request" : c.status == 503 ? "Service Unavailable" : "Overloaded";
    EXPECT_TRUE(wire(response).starts_with("HTTP/1.1 " + std::to_string(c.status) + " " + phrase + "\r\n"))
        << wire(response);
    EXPECT_EQ(response.version(), 11u);
    EXPECT_EQ(response[http::field::content_type], "application/json");
    // Content-Length must match the body's byte count exactly, since the client reads that many
    // bytes.
    EXPECT_EQ(response[http::field::content_length], std::to_string(response.body().size()));
    EXPECT_EQ(response[http::field::connection], "close");
    EXPECT_EQ(response.count(http::field::server), 0u);
    // With "Connection: close" on HTTP/1.1, Beast reports keep_alive as false, so the connection
    // ends after the refusal.
    EXPECT_FALSE(response.keep_alive());

    const bool blocked = c.kind == RefusalKind::Blocked;
    const std::string message = refusalMessage(c.kind, kReason);
    // ordered_json keeps insertion order, so dump() gives keys in the order written here; the
    // comparison is then byte for byte against the body.
    nlohmann::ordered_json expected;
    if (c.anthropicShape) {
      expected["error"] = {{"message", message},
                           {"type", blocked ? "invalid_request_error" : "overloaded_error"}};
      expected["type"] = "error";
    } else {
      expected["error"] = {{"code", blocked ? "velmora_blocked" : "velmora_overloaded"},
                           {"message", message},
                           {"type", blocked ? "invalid_request_error" : "server_error"}};
    }
    EXPECT_EQ(response.body(), expected.dump());
  }
}

// Pins the full Anthropic body, showing the reason placed between the fixed opening and the
// closing advice.
TEST(RefusalResponse, BlockedAnthropicBodyIsExact) {
  Response response;
  buildRefusalResponse(response, Protocol::AnthropicMessages, RefusalKind::Blocked, 11,
                       "egress guard: 1 protected value(s) still present in a field that "
                       "should have been rewritten");
  EXPECT_EQ(response.body(),
            R"({"error":{"message":"Velmora Connector blocked this request: egress guard: 1 )"
            R"(protected value(s) still present in a field that should have been rewritten. )"
            R"(Nothing was sent to the provider. Open Velmora to review or to send )"
            R"(unprotected.","type":"invalid_request_error"},"type":"error"})");
}

// The reason goes in verbatim: an empty one leaves ": ." and surrounding spaces are kept, with no
// trimming.
TEST(RefusalResponse, MessageKeepsTheReasonAsGiven) {
  EXPECT_EQ(refusalMessage(RefusalKind::Blocked, ""),
            "Velmora Connector blocked this request: . Nothing was sent to the provider. "
            "Open Velmora to review or to send unprotected.");
  EXPECT_EQ(refusalMessage(RefusalKind::Overloaded, " late "),
            "Velmora Connector could not protect this request in time:  late . Nothing was "
            "sent to the provider. Send it again in a moment.");
}

// Quotes, a newline and a backslash must come out JSON-escaped, and the multi-byte "ë" counts as
// two bytes in Content-Length.
TEST(RefusalResponse, ReasonIsEscapedAndCounted) {
  Response response;
  buildRefusalResponse(response, Protocol::OpenAiChat, RefusalKind::Blocked, 11,
                       "say \"hi\"\nthen \\ Zoë");
  const std::string& body = response.body();
  EXPECT_NE(body.find(R"(say \"hi\"\nthen \\ Zoë)"), std::string::npos) << body;
  EXPECT_EQ(response[http::field::content_length], std::to_string(body.size()));
  const auto parsed = nlohmann::json::parse(body);
  EXPECT_EQ(parsed["error"]["message"],
            refusalMessage(RefusalKind::Blocked, "say \"hi\"\nthen \\ Zoë"));

  const std::string text = wire(response);
  EXPECT_EQ(text.rfind("HTTP/1.1 400 ", 0), 0u) << text;
  // The body is the last thing on the wire, right after the header block.
  EXPECT_EQ(text.substr(text.size() - body.size()), body);
}

TEST(RefusalResponse, Http10KeepsItsVersionAndClosesWithoutAHeader) {
  Response response;
  buildRefusalResponse(response, Protocol::AnthropicMessages, RefusalKind::Overloaded, 10,
                       "protection took longer than this request allows");
  EXPECT_EQ(response.version(), 10u);
  EXPECT_EQ(response.result_int(), 529u);
  EXPECT_EQ(response.count(http::field::connection), 0u);
  EXPECT_FALSE(response.keep_alive());
  const std::string text = wire(response);
  EXPECT_EQ(text.rfind("HTTP/1.0 529 ", 0), 0u) << text;
  EXPECT_NE(text.find("Content-Length: " + std::to_string(response.body().size()) + "\r\n"),
            std::string::npos);
}

// The event that ends a stream early is the one each protocol's clients
// read as the provider's own error.
TEST(StreamErrorEvent, ShapeByProtocol) {
  // Anthropic and OpenAI Responses events carry an "event: error" line, while Chat sends only a
  // data line; each ends with a blank line to close the event.
  struct Case {
    Protocol protocol;
    const char* expected;
  };
  const Case cases[] = {
      {Protocol::AnthropicMessages,
       "event: error\ndata: {\"error\":{\"message\":\"cut \\\"here\\\"\",\"type\":\"api_error\"},\"type\":\"error\"}\n\n"},
      {Protocol::OpenAiChat,
       "data: {\"error\":{\"code\":\"velmora_stream_broken\",\"message\":\"cut \\\"here\\\"\",\"type\":\"server_error\"}}\n\n"},
      {Protocol::OpenAiResponses,
       "event: error\ndata: {\"code\":\"velmora_stream_broken\",\"message\":\"cut \\\"here\\\"\",\"param\":null,"
       "\"type\":\"error\"}\n\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.protocol));
    EXPECT_EQ(streamErrorEvent(c.protocol, "cut \"here\""), c.expected);
  }
  // A lone 0xFF byte is not valid UTF-8, so nlohmann's dump throws type_error and streamErrorEvent
  // lets it through.
  EXPECT_THROW(streamErrorEvent(Protocol::OpenAiChat, "\xff"), nlohmann::json::type_error);
}

}  // namespace
}  // namespace velmora
