/*
 * Runs the proxy end to end against a fake upstream: a test client or curl sends a request, and
 * the test inspects what the upstream received, what the client got back, and the entity, turn and
 * transcript records the harness captured. In protect mode, a shared ProtectEngine replaces
 * detected values with pseudonyms before forwarding, and the answer is restored whole or across
 * streamed deltas. Detection failure, a full engine, a passed deadline or a departing client each
 * refuse the request before it leaves. The engine's admission count is read on the proxy loop's
 * thread, and tests wait for turns before reading records, because records arrive after the
 * client's answer.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "detect/cancel_state.h"
#include "detect/local_pattern_detector.h"
#include "detect/tests/test_surrogate_secret.h"
#include "observe/sse_codec.h"
#include "protect/conversation_store.h"
#include "protect/protect_engine.h"
#include "protect/tests/gate_detector.h"
#include "proxy/tests/proxy_test_support.h"

// GCC 12 misreads Asio's coroutine frame allocator, whose matching delete
// it cannot see through, as a mismatched new and delete.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace velmora {
namespace exchange_test {

using detect_test::testSurrogateSecret;

using namespace proxy_test;
using nlohmann::json;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Every protect test asks to write to this address, so the upstream body always holds it right
// after kAsk.
constexpr const char* kEmail = "ann.lee@corp-mail.io";
constexpr const char* kAsk = "write to ";

// A single-message request; pseudonymIn relies on the user text being the first message's content.
std::string anthropicBody(const std::string& text) {
  return json{{"model", "claude-sonnet-4-5"},
              {"system", "be brief"},
              {"messages", {{{"role", "user"}, {"content", text}}}}}
      .dump();
}

// The pseudonym the upstream received in place of the address.
std::string pseudonymIn(const Request& request) {
  // Works only when the first message's content is still kAsk followed by the value, which holds
  // for bodies built by anthropicBody.
  const json body = json::parse(request.body());
  const std::string content = body["messages"][0]["content"];
  // Everything after the kAsk prefix is what replaced the address.
  return content.substr(std::string(kAsk).size());
}

class UnavailableDetector : public Detector {
 public:
  UnavailableDetector() : Detector(testSurrogateSecret()) {}
  std::vector<DetectedEntity> detect(std::string_view, const Vault*) override {
    // Fails on every call, so each protected request in the refusal test is turned away with
    // "detection unavailable".
    throw DetectionUnavailable("service unreachable");
  }
};

// Runs until cancelled, checking every millisecond; made deaf, only once
// told to listen: a detection that cannot look at the flag for a while.
class BlockingDetector : public Detector {
 public:
  BlockingDetector() : Detector(testSurrogateSecret()) {}
  std::vector<DetectedEntity> detect(std::string_view, const Vault*) override {
    // Set before any waiting, so a test can spin on it to know the job is on the worker.
    entered = true;
    // The 20-second bound keeps a broken cancel path from hanging the suite; reaching it throws
    // "never cancelled" below.
    const auto giveUp = std::chrono::steady_clock::now() + 20s;
    while (deaf && std::chrono::steady_clock::now() < giveUp) std::this_thread::sleep_for(1ms);
    while (std::chrono::steady_clock::now() < giveUp) {
      // Checked only once deaf is false, so the job ends here as soon as it has been cancelled.
      throwIfCancelled();
      std::this_thread::sleep_for(1ms);
    }
    throw std::runtime_error("never cancelled");
  }
  // Atomic because the test thread writes it while the worker thread reads it inside detect.
  std::atomic<bool> deaf{false};
  // Read by the test thread while the worker writes it.
  std::atomic<bool> entered{false};
};

// What the daemon hands a protect-mode listener, with the listener's loop:
// as in the daemon, the loop outlives the engine, whose worker may still be
// finishing a job on it when a test ends.
struct Protection {
  // Members are built in declaration order and destroyed in reverse. The store exists before the
  // engine takes its address, and the loop is destroyed last, after the engine. The 8 is the
  // number of admissions the capacity test fills and then checks.
  explicit Protection(Detector* detector) : detector(detector), engine(&store, detector, 8) {}
  ListenerConfig listener(uint16_t upstreamPort) {
    ListenerConfig config = plainListener(upstreamPort);
    // Mode 1 is protect mode. WithoutTheSharedEngineProtectModeIsOff shows that it only takes
    // effect together with sharedEngine.
    config.mode = 1;
    config.sharedEngine = &engine;
    return config;
  }
  LoopThread loop;
  ConversationStore store{nullptr};
  Detector* detector;
  ProtectEngine engine;
};

uint64_t slotsInUse(ProxyHarness& proxy, ProtectEngine& engine) {
  // Read on the proxy loop's thread, as are the acquire and release calls in the capacity test.
  return runOn(proxy.loop.io, [&] { return engine.inFlight(); });
}

// A refused job keeps its admission until the worker has let go of it.
bool slotsComeBack(ProxyHarness& proxy, ProtectEngine& engine) {
  // Polls for up to about 10 seconds, one millisecond at a time.
  for (int wait = 0; wait < 10000; ++wait) {
    if (slotsInUse(proxy, engine) == 0) return true;
    std::this_thread::sleep_for(1ms);
  }
  return false;
}

TEST(ExchangeProtection, WholeAnswerIsRestoredAndRecordsLeaveInOrder) {
  LocalPatternDetector detector(testSurrogateSecret());
  Protection protection(&detector);
  FakeUpstream upstream(answerEach([](const Request& request) {
    const json answer = {{"type", "message"},
                         {"model", "claude-sonnet-4-5"},
                         {"content", {{{"type", "text"}, {"text", "Sent to " + pseudonymIn(request) + "."}}}},
                         {"usage", {{"input_tokens", 20}, {"output_tokens", 4}}}};
    return rawResponse(200, "application/json", answer.dump());
  }));
  // Passing the Protection's loop makes the proxy run on it, so the loop outlives both the harness
  // and the engine.
  ProxyHarness proxy(protection.loop, protection.listener(upstream.port()), &protection.store, &detector);

  TestClient client(proxy.port());
  const std::string body = anthropicBody(std::string(kAsk) + kEmail);
  client.send(makePost("/v1/messages", body));
  const auto response = client.receive();
  ASSERT_TRUE(response);
  // The client reads the real address where the upstream wrote its pseudonym.
  EXPECT_EQ(json::parse(response->body())["content"][0]["text"], std::string("Sent to ") + kEmail + ".");

  const Request sent = upstream.requests().at(0);
  // The real address never reached the upstream, and what stood in its place differs from it.
  EXPECT_EQ(sent.body().find(kEmail), std::string::npos);
  EXPECT_NE(pseudonymIn(sent), kEmail);

  // Records are written after the answer, so the test waits for the turn before reading them.
  ASSERT_TRUE(proxy.waitForTurns(1));
  const Captured records = proxy.captured();
  // One letter per record kind in arrival order: the entity record, then the turn, then the
  // transcript entry.
  EXPECT_EQ(records.order, "ETR");
  const EntityRecord& entity = records.entities[0];
  EXPECT_EQ(entity.observed_at_ms, 0);
  EXPECT_EQ(entity.app, "test-client");
  EXPECT_EQ(entity.entity_type, "EMAIL");
  EXPECT_EQ(entity.count, 1);
  const TurnRecord& turn = records.turns[0];
  EXPECT_EQ(turn.entities_protected, 1);
  EXPECT_EQ(turn.pseudonyms_restored, 1);
  EXPECT_FALSE(turn.blocked);
  EXPECT_FALSE(turn.unprotected);
  const TranscriptEntry& entry = records.transcripts[0];
  EXPECT_EQ(entry.outcome, "protected");
  // The transcript keeps the body as sent, with the pseudonym, not the client's original.
  EXPECT_EQ(entry.sent_body, sent.body());
  EXPECT_TRUE(entry.body_protected);
  EXPECT_EQ(entry.entities_protected, 1);
  // The finished exchange has given its admission back.
  EXPECT_EQ(slotsInUse(proxy, protection.engine), 0u);
}

// A value in a field that is never rewritten leaves in clear: the turn says
// so, and it is counted by type as found in clear, apart from the protected
// values.
TEST(ExchangeProtection, ValueInAFrozenFieldMarksTheTurnUnprotected) {
  LocalPatternDetector detector(testSurrogateSecret());
  Protection protection(&detector);
  FakeUpstream upstream(answerEach([](const Request&) {
    const json answer = {{"type", "message"},
                         {"model", "claude-sonnet-4-5"},
                         {"content", {{{"type", "text"}, {"text", "ok"}}}},
                         {"usage", {{"input_tokens", 20}, {"output_tokens", 1}}}};
    return rawResponse(200, "application/json", answer.dump());
  }));
  ProxyHarness proxy(protection.loop, protection.listener(upstream.port()), &protection.store, &detector);

  TestClient client(proxy.port());
  json body = json::parse(anthropicBody(std::string(kAsk) + kEmail));
  // Signed thinking goes back to the provider as it came.
  body["messages"].insert(body["messages"].begin(),
                          json{{"role", "assistant"},
                               {"content",
                                {{{"type", "thinking"}, {"thinking", "mail bob.ray@corp-mail.io"}, {"signature", "c2ln"}}}}});
  client.send(makePost("/v1/messages", body.dump()));
  ASSERT_TRUE(client.receive());

  const Request sent = upstream.requests().at(0);
  EXPECT_EQ(sent.body().find(kEmail), std::string::npos);
  // The first address is replaced while the second, inside the thinking block, leaves as it was.
  EXPECT_NE(sent.body().find("bob.ray@corp-mail.io"), std::string::npos);

  ASSERT_TRUE(proxy.waitForTurns(1));
  const Captured records = proxy.captured();
  ASSERT_EQ(records.entities.size(), 2u);
  EXPECT_EQ(records.entities[0].entity_type, "EMAIL");
  // The protected value has an empty origin, while the one sent in clear is tagged "clear-text".
  // Both are counted separately under the same type.
  EXPECT_EQ(records.entities[0].origin, "");
  EXPECT_EQ(records.entities[0].count, 1);
  EXPECT_EQ(records.entities[1].entity_type, "EMAIL");
  EXPECT_EQ(records.entities[1].origin, "clear-text");
  EXPECT_EQ(records.entities[1].count, 1);
  const TurnRecord& turn = records.turns[0];
  EXPECT_EQ(turn.entities_protected, 1);
  EXPECT_TRUE(turn.unprotected);
  EXPECT_EQ(turn.degrade_reason, "protected value present in an unrewritable field");
  // A turn with a value left in clear is recorded as passed through, not protected.
  EXPECT_EQ(records.transcripts[0].outcome, "passed through");
}

// The pseudonym arrives cut across two deltas that come in separate reads;
// the client still reads the real address, and the stream stays well-formed.
TEST(ExchangeProtection, StreamedAnswerIsRestoredAcrossSplitDeltas) {
  LocalPatternDetector detector(testSurrogateSecret());
  Protection protection(&detector);
  FakeUpstream upstream([](UpstreamConn& conn) -> asio::awaitable<void> {
    const std::optional<Request> request = co_await conn.readRequest();
    if (!request) co_return;
    const std::string pseudonym = pseudonymIn(*request);
    // Splitting at half the length puts each half of the pseudonym in a different delta, so
    // neither delta alone matches it.
    const size_t cut = pseudonym.size() / 2;
    std::vector<std::string> events =
        anthropicEvents({"Sent to " + pseudonym.substr(0, cut), pseudonym.substr(cut) + ", done: ", pseudonym});
    // The last event comes without its closing blank line.
    events.back().resize(events.back().size() - 1);
    co_await conn.write("HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nTransfer-Encoding: chunked\r\n\r\n");
    for (const std::string& event : events) {
      co_await conn.write(chunk(event));
      // The pause makes each event arrive in its own read rather than all in one buffer.
      co_await conn.sleep(20ms);
    }
    co_await conn.write("0\r\n\r\n");
  });
  ProxyHarness proxy(protection.loop, protection.listener(upstream.port()), &protection.store, &detector);

  const CurlResult result = runCurl({"-N", "--max-time", "20", "-H", "Content-Type: application/json",
                                     "--data-binary", anthropicBody(std::string(kAsk) + kEmail),
                                     "http://127.0.0.1:" + std::to_string(proxy.port()) + "/v1/messages"});
  ASSERT_EQ(result.exitCode, 0);
  // The split pseudonym and the later whole one both come back as the real address.
  EXPECT_EQ(assembledText(result.output), std::string("Sent to ") + kEmail + ", done: " + kEmail);
  EXPECT_THAT(result.output, HasSubstr("message_stop"));

  ASSERT_TRUE(proxy.waitForTurns(1));
  const Captured records = proxy.captured();
  // Two restorations: the one joined across deltas and the one sent whole.
  EXPECT_EQ(records.turns[0].pseudonyms_restored, 2);
  EXPECT_EQ(records.turns[0].usage.output_tokens, 7);
  EXPECT_EQ(records.transcripts[0].outcome, "protected");
}

// A Responses stream cuts the pseudonym across deltas of the answer and of a
// function call's arguments; the client joins the real address from both,
// and reads it again in the objects the finishing events repeat.
TEST(ExchangeProtection, ResponsesStreamIsRestoredInTextAndArguments) {
  LocalPatternDetector detector(testSurrogateSecret());
  Protection protection(&detector);
  FakeUpstream upstream([](UpstreamConn& conn) -> asio::awaitable<void> {
    const std::optional<Request> request = co_await conn.readRequest();
    if (!request) co_return;
    const std::string input = json::parse(request->body())["input"];
    // The Responses request carries the text in "input" instead of in messages.
    const std::string pseudonym = input.substr(std::string(kAsk).size());
    const size_t cut = pseudonym.size() / 2;
    const std::string text = "Sent to " + pseudonym + ".";
    const std::string arguments = json({{"to", pseudonym}}).dump();
    // Numbers each event in send order, 0 through 9.
    int sequence = 0;
    auto event = [&](const char* type, json data) {
      data["type"] = type;
      data["sequence_number"] = sequence++;
      return chunk(std::string("event: ") + type + "\ndata: " + data.dump() + "\n\n");
    };
    const json message = {{"id", "msg_1"}, {"type", "message"}, {"role", "assistant"},
                          {"content", {{{"type", "output_text"}, {"text", text}}}}};
    const json call = {{"id", "fc_1"}, {"type", "function_call"}, {"name", "send_mail"}, {"arguments", arguments}};
    const std::vector<std::string> events = {
        event("response.created", {{"response", {{"id", "resp_1"}, {"output", json::array()}}}}),
        event("response.output_text.delta",
              {{"item_id", "msg_1"}, {"output_index", 0}, {"content_index", 0}, {"delta", text.substr(0, 8 + cut)}}),
        event("response.output_text.delta",
              {{"item_id", "msg_1"}, {"output_index", 0}, {"content_index", 0}, {"delta", text.substr(8 + cut)}}),
        event("response.output_text.done",
              {{"item_id", "msg_1"}, {"output_index", 0}, {"content_index", 0}, {"text", text}}),
        event("response.output_item.done", {{"output_index", 0}, {"item", message}}),
        event("response.function_call_arguments.delta",
              {{"item_id", "fc_1"}, {"output_index", 1}, {"delta", arguments.substr(0, 7 + cut)}}),
        event("response.function_call_arguments.delta",
              {{"item_id", "fc_1"}, {"output_index", 1}, {"delta", arguments.substr(7 + cut)}}),
        event("response.function_call_arguments.done",
              {{"item_id", "fc_1"}, {"output_index", 1}, {"arguments", arguments}}),
        event("response.output_item.done", {{"output_index", 1}, {"item", call}}),
        event("response.completed",
              {{"response", {{"id", "resp_1"},
                             {"output", {message, call}},
                             {"usage", {{"input_tokens", 12}, {"output_tokens", 9}}}}}}),
    };
    co_await conn.write("HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nTransfer-Encoding: chunked\r\n\r\n");
    for (const std::string& each : events) {
      co_await conn.write(each);
      // Short pauses keep the events in separate reads.
      co_await conn.sleep(5ms);
    }
    co_await conn.write("0\r\n\r\n");
  });
  ProxyHarness proxy(protection.loop, protection.listener(upstream.port()), &protection.store, &detector);

  const std::string body =
      json{{"model", "gpt-fable-5"}, {"input", std::string(kAsk) + kEmail}, {"stream", true}}.dump();
  const CurlResult result = runCurl({"-N", "--max-time", "20", "-H", "Content-Type: application/json",
                                     "--data-binary", body,
                                     "http://127.0.0.1:" + std::to_string(proxy.port()) + "/v1/responses"});
  ASSERT_EQ(result.exitCode, 0);
  std::string text;
  std::string arguments;
  json completed;
  SseParser parser;
  // Joins the two kinds of delta separately and keeps the final response object, to compare the
  // streamed text with what the completed event repeats.
  for (const SseBlock& block : parser.feed(result.output)) {
    const json data = json::parse(parseSseBlock(block).data.at(0));
    const std::string type = data["type"];
    if (type == "response.output_text.delta") text += data["delta"].get<std::string>();
    if (type == "response.function_call_arguments.delta") arguments += data["delta"].get<std::string>();
    if (type == "response.completed") completed = data["response"];
  }
  EXPECT_EQ(text, std::string("Sent to ") + kEmail + ".");
  EXPECT_EQ(json::parse(arguments), json({{"to", kEmail}}));
  // The repeated objects in response.completed must hold the same restored text and arguments as
  // the deltas.
  EXPECT_EQ(completed["output"][0]["content"][0]["text"], text);
  EXPECT_EQ(completed["output"][1]["arguments"], arguments);
  const std::string pseudonym = json::parse(upstream.requests().at(0).body())["input"].get<std::string>().substr(
      std::string(kAsk).size());
  // No copy of the pseudonym, in deltas or in repeats, reaches the client.
  EXPECT_EQ(result.output.find(pseudonym), std::string::npos);

  ASSERT_TRUE(proxy.waitForTurns(1));
  const Captured records = proxy.captured();
  EXPECT_EQ(records.turns[0].pseudonyms_restored, 2);
  EXPECT_EQ(records.transcripts[0].outcome, "protected");
}

// One event past the parser's default bound (an answer that quotes a large
// request back in one delta) is restored whole while it fits the body
// limit; past that the answer ends with an error event in the provider's
// shape and the turn says why. Never an answer emptied without a word.
TEST(ExchangeProtection, StreamedEventOf17MiBIsRestoredWholeOrEndsTheAnswerSaying) {
  // 17 MiB of filler makes a single delta event larger than kMaxSseBlockBytes, as the assertion
  // below checks.
  const std::string filler(size_t{17} << 20, 'x');
  // The same answer is run twice: once under the default body limit, and once with a 1 MiB limit
  // it cannot fit.
  for (const bool withinLimit : {true, false}) {
    SCOPED_TRACE(withinLimit ? "within the body limit" : "past the body limit");
    LocalPatternDetector detector(testSurrogateSecret());
    Protection protection(&detector);
    FakeUpstream upstream([&filler](UpstreamConn& conn) -> asio::awaitable<void> {
      const std::optional<Request> request = co_await conn.readRequest();
      if (!request) co_return;
      std::string out = "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nTransfer-Encoding: chunked\r\n\r\n";
      for (const std::string& event : anthropicEvents({"Sent to " + pseudonymIn(*request) + " " + filler})) {
        out += chunk(event);
      }
      co_await conn.write(out + "0\r\n\r\n");
    });
    ListenerConfig config = protection.listener(upstream.port());
    // 1 MiB is smaller than the 17 MiB event, so restoring it must fail.
    if (!withinLimit) config.bodyLimit = 1 << 20;
    ASSERT_GT(filler.size(), static_cast<size_t>(kMaxSseBlockBytes));
    ProxyHarness proxy(protection.loop, config, &protection.store, &detector);

    // The client waits up to 60 seconds for the large answer.
    TestClient client(proxy.port(), 60s);
    client.send(makePost("/v1/messages", anthropicBody(std::string(kAsk) + kEmail)));
    const auto response = client.receive();
    ASSERT_TRUE(response);
    EXPECT_EQ(response->result_int(), 200);
    // Read with a parser as large as the event: the shared helper stops at
    // the usual bound.
    std::string text;
    std::vector<std::string> types;
    // A 32 MiB bound leaves room for the 17 MiB event.
    SseParser parser(int64_t{32} << 20);
    for (const SseBlock& block : parser.feed(response->body())) {
      const json data = json::parse(parseSseBlock(block).data.at(0));
      types.push_back(data["type"]);
      if (data["type"] == "content_block_delta") text += data["delta"]["text"].get<std::string>();
      if (data["type"] == "error") {
        EXPECT_THAT(data["error"]["message"].get<std::string>(), HasSubstr("too large"));
      }
    }
    ASSERT_TRUE(proxy.waitForTurns(1));
    const TurnRecord turn = proxy.captured().turns[0];
    if (withinLimit) {
      // Sizes are compared first, so a mismatch does not print 17 MiB; the next check shows only
      // the first 80 characters.
      EXPECT_EQ(text.size(), std::string("Sent to ").size() + std::string(kEmail).size() + 1 + filler.size());
      EXPECT_TRUE(text == std::string("Sent to ") + kEmail + " " + filler) << text.substr(0, 80);
      EXPECT_EQ(types.back(), "message_stop");
      EXPECT_EQ(turn.pseudonyms_restored, 1);
      EXPECT_FALSE(turn.degrade_reason);
    } else {
      EXPECT_EQ(text, "");
      // Past the limit, the start events are passed on and the oversized delta is replaced by an
      // error event, with no text delta at all.
      EXPECT_EQ(types, (std::vector<std::string>{"message_start", "content_block_start", "error"}));
      EXPECT_EQ(turn.degrade_reason, "answer cut at an event too large to restore");
    }
  }
}

// A refusal quotes the request as readily as an answer does, and the user
// reads it: in whole and streamed answers of both OpenAI protocols it comes
// back with the real value.
TEST(ExchangeProtection, RefusalsAreRestoredInBothOpenAiProtocols) {
  LocalPatternDetector detector(testSurrogateSecret());
  Protection protection(&detector);
  // The pseudonym the upstream got, from either protocol's request.
  const auto pseudonymOf = [](const Request& request) {
    const json body = json::parse(request.body());
    const std::string text = body.contains("input") ? body["input"].get<std::string>()
                                                    : body["messages"][0]["content"].get<std::string>();
    return text.substr(std::string(kAsk).size());
  };
  FakeUpstream upstream(answerEach([&](const Request& request) {
    const std::string refusal = "I will not write to " + pseudonymOf(request) + ".";
    const std::string path(request.target());
    // Each protocol and mode gets its own answer shape: a Responses refusal item, a whole chat
    // message with refusal set and null content, or streamed chat deltas.
    if (path == "/v1/responses") {
      const json answer = {{"id", "resp_1"},
                           {"object", "response"},
                           {"output", {{{"type", "message"},
                                        {"role", "assistant"},
                                        {"content", {{{"type", "refusal"}, {"refusal", refusal}}}}}}}};
      return rawResponse(200, "application/json", answer.dump());
    }
    if (!json::parse(request.body()).value("stream", false)) {
      const json answer = {{"id", "chatcmpl-1"},
                           {"object", "chat.completion"},
                           {"choices", {{{"index", 0},
                                         {"message", {{"role", "assistant"}, {"content", nullptr}, {"refusal", refusal}}},
                                         {"finish_reason", "stop"}}}}};
      return rawResponse(200, "application/json", answer.dump());
    }
    // Cut inside the pseudonym, so the restore has to join two deltas.
    const size_t cut = refusal.size() - 6;
    std::string out = "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nTransfer-Encoding: chunked\r\n\r\n";
    // The first delta opens with the role and an empty refusal, as a chat stream does.
    for (const json& delta : {json{{"role", "assistant"}, {"refusal", ""}}, json{{"refusal", refusal.substr(0, cut)}},
                              json{{"refusal", refusal.substr(cut)}}}) {
      out += chunk("data: " + json{{"choices", {{{"index", 0}, {"delta", delta}}}}}.dump() + "\n\n");
    }
    // A closing choice with finish_reason, then the [DONE] marker that ends a chat stream.
    out += chunk("data: " + json{{"choices", {{{"index", 0}, {"delta", json::object()}, {"finish_reason", "stop"}}}}}.dump() +
                 "\n\ndata: [DONE]\n\n");
    return out + "0\r\n\r\n";
  }));
  ProxyHarness proxy(protection.loop, protection.listener(upstream.port()), &protection.store, &detector);

  const std::string ask = std::string(kAsk) + kEmail;
  const std::string expected = std::string("I will not write to ") + kEmail + ".";
  struct Case {
    const char* name;
    const char* path;
    json body;
  };
  const Case cases[] = {
      {"chat, whole", "/v1/chat/completions", {{"model", "gpt-fable-5"}, {"messages", {{{"role", "user"}, {"content", ask}}}}}},
      {"chat, streamed", "/v1/chat/completions",
       {{"model", "gpt-fable-5"}, {"stream", true}, {"messages", {{{"role", "user"}, {"content", ask}}}}}},
      {"responses, whole", "/v1/responses", {{"model", "gpt-fable-5"}, {"input", ask}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestClient client(proxy.port());
    client.send(makePost(c.path, c.body.dump()));
    const auto response = client.receive();
    ASSERT_TRUE(response);
    ASSERT_EQ(response->result_int(), 200) << response->body();
    std::string refusal;
    // Whole answers read the refusal from the shape their protocol uses, while streamed ones join
    // the refusal deltas.
    if (!c.body.value("stream", false)) {
      const json answer = json::parse(response->body());
      refusal = answer.contains("output") ? answer["output"][0]["content"][0]["refusal"].get<std::string>()
                                          : answer["choices"][0]["message"]["refusal"].get<std::string>();
    } else {
      SseParser parser;
      for (const SseBlock& block : parser.feed(response->body())) {
        const std::string data = parseSseBlock(block).data.at(0);
        // The stream's [DONE] marker is not JSON.
        if (data == "[DONE]") continue;
        const json delta = json::parse(data)["choices"][0]["delta"];
        if (delta.contains("refusal")) refusal += delta["refusal"].get<std::string>();
      }
    }
    EXPECT_EQ(refusal, expected);
    // back() is the request this case just caused, so its pseudonym must be absent from the
    // answer.
    EXPECT_EQ(response->body().find(pseudonymOf(upstream.requests().back())), std::string::npos);
  }
}

// A request the engine refuses never leaves; the client gets the error in
// its provider's shape and the connection closes.
TEST(ExchangeProtection, RefusalInEachProviderShape) {
  UnavailableDetector detector;
  Protection protection(&detector);
  FakeUpstream upstream(answerJson("{}"));
  ProxyHarness proxy(protection.loop, protection.listener(upstream.port()), &protection.store, &detector);

  struct Case {
    const char* path;
    std::string body;
    bool anthropicShape;
  };
  const Case cases[] = {
      {"/v1/messages", anthropicBody("hello"), true},
      {"/api/organizations/o1/chat_conversations/c1/completion",
       json{{"prompt", "hello"}, {"timezone", "UTC"}}.dump(), true},
      {"/v1/chat/completions",
       json{{"model", "gpt-5"}, {"messages", {{{"role", "user"}, {"content", "hello"}}}}}.dump(), false},
      {"/v1/responses", json{{"model", "gpt-5"}, {"input", "hello"}}.dump(), false},
  };
  // Counts turns across the cases, since all of them share one proxy and its records.
  size_t turns = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    TestClient client(proxy.port());
    client.send(makePost(c.path, c.body));
    const auto response = client.receive();
    ASSERT_TRUE(response);
    EXPECT_EQ(response->result_int(), 400);
    // A refusal also closes the connection, which the client then sees.
    EXPECT_EQ((*response)[http::field::connection], "close");
    const json error = json::parse(response->body());
    if (c.anthropicShape) {
      EXPECT_EQ(error["type"], "error");
      EXPECT_EQ(error["error"]["type"], "invalid_request_error");
    } else {
      // Chat and Responses errors carry a code instead of the type fields the other shape checks.
      EXPECT_EQ(error["error"]["code"], "velmora_blocked");
    }
    EXPECT_THAT(error["error"]["message"].get<std::string>(), HasSubstr("detection unavailable"));
    EXPECT_TRUE(client.closedWithoutAnswer());

    ASSERT_TRUE(proxy.waitForTurns(++turns));
    const Captured records = proxy.captured();
    const TurnRecord& turn = records.turns.back();
    EXPECT_TRUE(turn.blocked);
    EXPECT_THAT(turn.degrade_reason.value_or(""), StartsWith("detection unavailable"));
    const TranscriptEntry& entry = records.transcripts.back();
    EXPECT_EQ(entry.outcome, "refused");
    EXPECT_EQ(entry.status, 400);
    // Nothing was rewritten, so the recorded body is exactly what the client sent.
    EXPECT_EQ(entry.sent_body, c.body);
    EXPECT_EQ(entry.reason, *turn.degrade_reason);
  }
  // No case opened a connection to the upstream.
  EXPECT_EQ(upstream.connections(), 0);
  // Failed detection leaves no entity records.
  EXPECT_TRUE(proxy.captured().entities.empty());
  // Refused jobs have given their admissions back.
  EXPECT_EQ(slotsInUse(proxy, protection.engine), 0u);
}

TEST(ExchangeProtection, EngineAtCapacityRefusesAtOnce) {
  LocalPatternDetector detector(testSurrogateSecret());
  Protection protection(&detector);
  FakeUpstream upstream(answerJson("{}"));
  ProxyHarness proxy(protection.loop, protection.listener(upstream.port()), &protection.store, &detector);
  runOn(proxy.loop.io, [&] {
    // Takes admissions until tryAcquire fails, leaving the engine with none free before any
    // request arrives.
    while (protection.engine.tryAcquire()) {
    }
  });

  struct Case {
    const char* path;
    std::string body;
    int status;
  };
  // The Messages path answers 529 and the chat path 503 for the same condition.
  const Case cases[] = {
      {"/v1/messages", anthropicBody("hi"), 529},
      {"/v1/chat/completions", json{{"model", "gpt-5"}, {"messages", json::array()}}.dump(), 503},
  };
  size_t turns = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    TestClient client(proxy.port());
    client.send(makePost(c.path, c.body));
    const auto response = client.receive();
    ASSERT_TRUE(response);
    EXPECT_EQ(response->result_int(), c.status);
    EXPECT_THAT(response->body(), HasSubstr("the protection engine is busy with other requests"));
    ASSERT_TRUE(proxy.waitForTurns(++turns));
    const Captured records = proxy.captured();
    EXPECT_EQ(records.turns.back().degrade_reason, "protection engine at capacity");
    EXPECT_EQ(records.transcripts.back().outcome, "refused");
    EXPECT_EQ(records.transcripts.back().status, c.status);
  }
  // Refused requests took no admission, so the 8 taken above are still the only ones held.
  EXPECT_EQ(slotsInUse(proxy, protection.engine), 8u);
  runOn(proxy.loop.io, [&] {
    // Gives back the 8 admissions taken at the start of the test.
    for (int i = 0; i < 8; ++i) protection.engine.release();
  });
  EXPECT_EQ(upstream.connections(), 0);
}

TEST(ExchangeProtection, ProtectionPastItsDeadlineIsRefused) {
  BlockingDetector detector;
  Protection protection(&detector);
  FakeUpstream upstream(answerJson("{}"));
  ListenerConfig config = protection.listener(upstream.port());
  // A 1-second deadline, well inside BlockingDetector's 20-second bound.
  config.protectDeadlineSeconds = 1;
  ProxyHarness proxy(protection.loop, config, &protection.store, &detector);

  TestClient client(proxy.port());
  client.send(makePost("/v1/messages", anthropicBody("hello")));
  const auto response = client.receive();
  ASSERT_TRUE(response);
  EXPECT_EQ(response->result_int(), 529);
  EXPECT_THAT(response->body(), HasSubstr("protection took longer than this request allows"));
  ASSERT_TRUE(proxy.waitForTurns(1));
  const Captured records = proxy.captured();
  EXPECT_EQ(records.turns[0].degrade_reason, "protection exceeded its deadline");
  EXPECT_TRUE(records.turns[0].blocked);
  EXPECT_EQ(records.transcripts[0].outcome, "refused");
  EXPECT_EQ(upstream.connections(), 0);
  // The deadline cancels the job, and BlockingDetector sees the flag within a millisecond and
  // gives up the admission.
  EXPECT_TRUE(slotsComeBack(proxy, protection.engine));
}

// The worker is held by a job that cannot look at its flag: every client
// still hears at its own deadline, the one whose job is running and the one
// queued behind it, and the worker drops both jobs once it is free.
TEST(ExchangeProtection, DeadlineIsKeptWhileTheWorkerIsHeld) {
  test_support::GateDetector detector;
  Protection protection(&detector);
  FakeUpstream upstream(answerJson("{}"));
  ListenerConfig config = protection.listener(upstream.port());
  config.protectDeadlineSeconds = 1;
  ProxyHarness proxy(protection.loop, config, &protection.store, &detector);

  TestClient running(proxy.port());
  running.send(makePost("/v1/messages", anthropicBody("first")));
  while (!detector.wasEntered()) std::this_thread::sleep_for(1ms);
  TestClient queued(proxy.port());
  queued.send(makePost("/v1/messages", anthropicBody("second")));
  for (TestClient* client : {&running, &queued}) {
    const auto response = client->receive();
    ASSERT_TRUE(response);
    // Each client hears 529 at its own deadline while the worker is still held.
    EXPECT_EQ(response->result_int(), 529);
    EXPECT_THAT(response->body(), HasSubstr("protection took longer than this request allows"));
  }
  ASSERT_TRUE(proxy.waitForTurns(2));
  for (const TurnRecord& turn : proxy.captured().turns) EXPECT_EQ(turn.degrade_reason, "protection exceeded its deadline");

  // Frees the worker, which then drops both cancelled jobs.
  detector.release();
  ASSERT_TRUE(slotsComeBack(proxy, protection.engine));
  TestClient later(proxy.port());
  later.send(makePost("/v1/messages", anthropicBody("third")));
  const auto answered = later.receive();
  ASSERT_TRUE(answered);
  EXPECT_EQ(answered->result_int(), 200);
  // Only the third request reached the upstream; both timed-out ones were dropped.
  EXPECT_EQ(upstream.requests().size(), 1u);
}

TEST(ExchangeProtection, ClientThatLeavesDuringProtectionIsAbandoned) {
  BlockingDetector detector;
  Protection protection(&detector);
  FakeUpstream upstream(answerJson("{}"));
  ProxyHarness proxy(protection.loop, protection.listener(upstream.port()), &protection.store, &detector);

  TestClient client(proxy.port());
  const std::string body = anthropicBody("hello");
  client.send(makePost("/v1/messages", body));
  while (!detector.entered) std::this_thread::sleep_for(1ms);
  // Half-closes the connection; the proxy reads this as the client having gone.
  client.shutdownSend();
  EXPECT_TRUE(client.closedWithoutAnswer());

  ASSERT_TRUE(proxy.waitForTurns(1));
  const Captured records = proxy.captured();
  // No entity record: only the turn and the transcript entry are written.
  EXPECT_EQ(records.order, "TR");
  EXPECT_TRUE(records.turns[0].blocked);
  EXPECT_EQ(records.turns[0].degrade_reason, "client disconnected during protection");
  EXPECT_EQ(records.transcripts[0].outcome, "abandoned");
  // Status 0 because no answer was sent.
  EXPECT_EQ(records.transcripts[0].status, 0);
  EXPECT_EQ(records.transcripts[0].sent_body, body);
  EXPECT_EQ(upstream.connections(), 0);
  EXPECT_EQ(slotsInUse(proxy, protection.engine), 0u);
}

// The client goes first, the deadline passes while the job cannot see the
// flag yet: the deadline is what the client hears about.
TEST(ExchangeProtection, DeadlineWinsWhenBothWatchersFire) {
  BlockingDetector detector;
  // The job ignores the cancel flag until the test lets it listen again.
  detector.deaf = true;  // until the client has heard
  Protection protection(&detector);
  FakeUpstream upstream(answerJson("{}"));
  ListenerConfig config = protection.listener(upstream.port());
  config.protectDeadlineSeconds = 1;
  ProxyHarness proxy(protection.loop, config, &protection.store, &detector);

  TestClient client(proxy.port());
  client.send(makePost("/v1/messages", anthropicBody("hello")));
  while (!detector.entered) std::this_thread::sleep_for(1ms);
  // Sends stray bytes after the request while the job cannot stop, so the client side fires while
  // the 1-second deadline is still running.
  client.sendRaw("x");
  const auto response = client.receive();
  ASSERT_TRUE(response);
  // Despite the client firing first, the answer is the deadline's 529.
  EXPECT_EQ(response->result_int(), 529);
  ASSERT_TRUE(proxy.waitForTurns(1));
  EXPECT_EQ(proxy.captured().turns[0].degrade_reason, "protection exceeded its deadline");
  // The job still holds its admission until the worker looks at its flag.
  EXPECT_GT(slotsInUse(proxy, protection.engine), 0u);
  // Lets the job see its flag so it ends and returns its admission.
  detector.deaf = false;
  EXPECT_TRUE(slotsComeBack(proxy, protection.engine));
}

TEST(ExchangeProtection, EmptyBodyIsForwardedWithoutProtection) {
  // A detector that never answers on its own, so any call to it would leave the exchange waiting.
  BlockingDetector detector;  // would hang the exchange if it were asked
  Protection protection(&detector);
  FakeUpstream upstream(answerJson(R"({"data":[]})"));
  ProxyHarness proxy(protection.loop, protection.listener(upstream.port()), &protection.store, &detector);

  TestClient client(proxy.port());
  // A GET with no body; 11 is HTTP/1.1.
  Request request(http::verb::get, "/v1/models", 11);
  client.send(request);
  ASSERT_TRUE(client.receive());
  ASSERT_TRUE(proxy.waitForTurns(1));
  const Captured records = proxy.captured();
  // With nothing to protect, detection was never called.
  EXPECT_FALSE(detector.entered);
  EXPECT_EQ(records.transcripts[0].outcome, "monitored");
  // A request with no body is recorded as protected, and the turn is not marked unprotected.
  EXPECT_TRUE(records.transcripts[0].body_protected);
  EXPECT_FALSE(records.turns[0].unprotected);
}

// A listener never starts an engine of its own: without the daemon's engine
// protect mode is off for it.
TEST(ExchangeProtection, WithoutTheSharedEngineProtectModeIsOff) {
  LocalPatternDetector detector(testSurrogateSecret());
  ConversationStore store(nullptr);
  FakeUpstream upstream(answerJson("{}"));
  ListenerConfig config = plainListener(upstream.port());
  config.mode = 1;
  // This harness has no shared engine, since none is set in the listener config.
  ProxyHarness proxy(config, &store, &detector);

  TestClient client(proxy.port());
  const std::string body = anthropicBody(std::string(kAsk) + kEmail);
  client.send(makePost("/v1/messages", body));
  ASSERT_TRUE(client.receive());
  // The body left as the client sent it, address included.
  EXPECT_EQ(upstream.requests().at(0).body(), body);
  ASSERT_TRUE(proxy.waitForTurns(1));
  const Captured records = proxy.captured();
  EXPECT_EQ(records.transcripts[0].outcome, "monitored");
  EXPECT_FALSE(records.transcripts[0].body_protected);
  EXPECT_FALSE(records.turns[0].unprotected);
}

// A sink that throws costs its record only; a run of failures is reported
// once per sink, with the store's prefix.
// An error answer reaches the client as the provider sent it, and its turn
// and transcript entry keep the status and the provider's own message as one
// line, whatever the body's shape, whole or streamed; a body that says
// nothing gives the status's phrase. A good answer keeps no message.
TEST(ExchangeRecords, ErrorAnswersKeepTheirStatusAndTheProvidersMessage) {
  struct Case {
    const char* name;
    std::string path;
    int status;
    std::string contentType;
    std::string body;
    std::optional<std::string> message;
  };
  // A streamed error: one SSE error event whose message is "Overloaded".
  const std::string sse =
      "event: error\ndata: {\"type\":\"error\",\"error\":{\"type\":\"overloaded_error\",\"message\":\"Overloaded\"}}\n\n";
  const Case cases[] = {
      {"Anthropic", "/v1/messages", 404, "application/json",
       R"({"type":"error","error":{"type":"not_found_error","message":"model: claude-nope"}})", "model: claude-nope"},
      {"OpenAI", "/chat/completions", 404, "application/json",
       R"({"error":{"message":"Invalid URL (POST /chat/completions)\nsee the docs","type":"invalid_request_error"}})",
       "Invalid URL (POST /chat/completions)"},
      {"streamed", "/v1/messages", 529, "text/event-stream", sse, "Overloaded"},
      {"a page", "/v1/messages", 502, "text/html", "<html><h1>Bad gateway</h1></html>", "Bad Gateway"},
      {"good answer", "/v1/messages", 200, "application/json",
       R"({"type":"message","content":[],"usage":{"input_tokens":3,"output_tokens":1}})", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh upstream and proxy per case keeps each case's records separate.
    FakeUpstream upstream(answerEach([&](const Request&) { return rawResponse(c.status, c.contentType, c.body); }));
    // A plain listener runs without protection, so the body passes through unchanged.
    ProxyHarness proxy(plainListener(upstream.port()));
    TestClient client(proxy.port());
    client.send(makePost(c.path, anthropicBody("hello")));
    const auto response = client.receive();
    ASSERT_TRUE(response);
    EXPECT_EQ(response->result_int(), c.status);
    EXPECT_EQ(response->body(), c.body);
    ASSERT_TRUE(proxy.waitForTurns(1));
    const Captured records = proxy.captured();
    EXPECT_EQ(records.turns[0].status, c.status);
    EXPECT_EQ(records.turns[0].error_message, c.message);
    // A provider error is not a degradation, so no degrade reason is set.
    EXPECT_FALSE(records.turns[0].degrade_reason);
    EXPECT_EQ(records.transcripts[0].status, c.status);
    // The transcript stores an empty string where the turn has no message.
    EXPECT_EQ(records.transcripts[0].error_message, c.message.value_or(""));
    EXPECT_EQ(records.transcripts[0].outcome, "monitored");
  }
}

// The message is kept as the provider wrote it, before any restoring: a value
// the provider quotes back stays its pseudonym in the records.
TEST(ExchangeProtection, ErrorMessageIsKeptWithPseudonymsNotRealValues) {
  LocalPatternDetector detector(testSurrogateSecret());
  Protection protection(&detector);
  FakeUpstream upstream(answerEach([](const Request& request) {
    const json error = {{"type", "error"},
                        {"error", {{"type", "invalid_request_error"},
                                   {"message", "cannot deliver to " + pseudonymIn(request)}}}};
    return rawResponse(400, "application/json", error.dump());
  }));
  ProxyHarness proxy(protection.loop, protection.listener(upstream.port()), &protection.store, &detector);
  TestClient client(proxy.port());
  client.send(makePost("/v1/messages", anthropicBody(std::string(kAsk) + kEmail)));
  const auto response = client.receive();
  ASSERT_TRUE(response);
  EXPECT_EQ(response->result_int(), 400);
  ASSERT_TRUE(proxy.waitForTurns(1));
  const Captured records = proxy.captured();
  const std::string pseudonym = pseudonymIn(upstream.requests().at(0));
  // Both records keep the message with the pseudonym, as the upstream wrote it.
  EXPECT_EQ(records.turns[0].error_message, "cannot deliver to " + pseudonym);
  EXPECT_EQ(records.transcripts[0].error_message, "cannot deliver to " + pseudonym);
  // The pseudonym does not contain the real address.
  EXPECT_EQ(pseudonym.find(kEmail), std::string::npos);
}

TEST(ExchangeRecords, SinkFailuresAreReportedOnceAndNeverEndTheExchange) {
  FakeUpstream upstream(answerJson(R"({"ok":true})"));
  ProxyHarness proxy(plainListener(upstream.port()));
  // Both sinks fail on every record they are given.
  proxy.failTurnSink = true;
  proxy.failTranscriptSink = true;

  // Captures stderr to count the failure reports.
  testing::internal::CaptureStderr();
  TestClient client(proxy.port());
  // Three exchanges on one connection, each answered normally despite the sink failures.
  for (int i = 0; i < 3; ++i) {
    client.send(makePost("/v1/messages", "{}"));
    const auto response = client.receive();
    ASSERT_TRUE(response);
    EXPECT_EQ(response->body(), R"({"ok":true})");
  }
  ASSERT_TRUE(proxy.waitForTurns(3));
  const std::string errors = testing::internal::GetCapturedStderr();
  // One line per sink, each with its prefix, though each sink failed three times.
  EXPECT_EQ(errors, "transcript: out of memory\nmetrics: insert failed: disk I/O error\n");
  // All three transcript entries still reach the harness's captured records.
  EXPECT_EQ(proxy.captured().transcripts.size(), 3u);
}

}  // namespace
}  // namespace velmora
