// The real velmorad in front of a provider that cuts its answers short: a
// whole answer that ends before its announced length or breaks its chunked
// encoding, a stream that ends in the middle of an event, at a broken chunk
// or before its last chunk. None may reach the client as a success.

#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "daemon/tests/velmorad_process.h"
#include "observe/sse_codec.h"

namespace velmora {
namespace velmorad_cut_answers_test {

using namespace velmora::daemon_test;
using namespace velmora::proxy_test;
using nlohmann::json;
using records_test::TempDir;

constexpr std::string_view kWholeHead = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n";
constexpr std::string_view kStreamHead =
    "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nTransfer-Encoding: chunked\r\n\r\n";

// What the provider does with one request: the bytes it sends, then whether
// it closes the connection or keeps it open without another byte.
struct Script {
  std::string bytes;
  bool close = true;
};

// One protocol as its clients speak it: where they post, a request that has
// a value to protect, the events of a stream whose text is "Hello world",
// and which of them carries " world".
struct Shape {
  const char* name;
  bool anthropicPort;
  std::string path;
  json request;
  std::vector<std::string> events;
  size_t worldEvent;
};

std::string chatChunk(const json& delta, const json& finish) {
  const json chunk = {{"id", "chatcmpl-1"},
                      {"object", "chat.completion.chunk"},
                      {"model", "gpt-4o"},
                      {"choices", json::array({{{"index", 0}, {"delta", delta}, {"finish_reason", finish}}})}};
  return "data: " + chunk.dump() + "\n\n";
}

std::string responsesEvent(const char* type, json data) {
  data["type"] = type;
  return std::string("event: ") + type + "\ndata: " + data.dump() + "\n\n";
}

std::vector<Shape> shapes() {
  const json messages = json::array({{{"role", "user"}, {"content", "Write to jane.doe@example.com"}}});
  const auto textDelta = [](const char* text) {
    return json{{"item_id", "msg_1"}, {"output_index", 0}, {"content_index", 0}, {"delta", text}};
  };
  std::vector<std::string> anthropic = anthropicEvents({"Hello", " world"});
  return {
      {"anthropic", true, "/v1/messages",
       json{{"model", "claude-sonnet-4-5"}, {"max_tokens", 64}, {"messages", messages}}, anthropic, 3},
      {"chat", false, "/v1/chat/completions", json{{"model", "gpt-4o"}, {"messages", messages}},
       {chatChunk({{"role", "assistant"}, {"content", "Hello"}}, nullptr), chatChunk({{"content", " world"}}, nullptr),
        chatChunk(json::object(), "stop"), "data: [DONE]\n\n"},
       1},
      {"responses", false, "/v1/responses", json{{"model", "gpt-4.1"}, {"input", "Write to jane.doe@example.com"}},
       {responsesEvent("response.created", {{"response", {{"id", "resp_1"}}}}),
        responsesEvent("response.output_text.delta", textDelta("Hello")),
        responsesEvent("response.output_text.delta", textDelta(" world")),
        responsesEvent("response.completed",
                       {{"response", {{"id", "resp_1"}, {"usage", {{"input_tokens", 12}, {"output_tokens", 7}}}}}})},
       2},
  };
}

std::string joined(const std::vector<std::string>& events, size_t count) {
  std::string all;
  for (size_t i = 0; i < count && i < events.size(); ++i) all += events[i];
  return all;
}

// Every event of a stream as its client reads it: the event name and the
// data, which must be JSON (or OpenAI's end marker).
struct ReadEvent {
  std::string name;
  json data;
};

std::vector<ReadEvent> readEvents(std::string_view body) {
  std::vector<ReadEvent> events;
  SseParser parser;
  for (const SseBlock& block : parser.feed(body)) {
    const SseEvent event = parseSseBlock(block);
    EXPECT_EQ(event.data.size(), 1u) << block.raw;
    if (event.data.empty()) continue;
    const json data = event.data[0] == "[DONE]" ? json("[DONE]") : json::parse(event.data[0], nullptr, false);
    EXPECT_FALSE(data.is_discarded()) << "an event its client cannot read: " << block.raw;
    events.push_back({event.event.value_or(""), data});
  }
  EXPECT_FALSE(parser.finish()) << "the stream ends inside an event";
  return events;
}

// The text a client assembles from the events, in any of the three shapes.
std::string textOf(const std::vector<ReadEvent>& events) {
  std::string text;
  for (const ReadEvent& event : events) {
    const json& data = event.data;
    if (!data.is_object()) continue;
    if (data.value("type", "") == "content_block_delta") text += data["delta"].value("text", "");
    if (data.value("type", "") == "response.output_text.delta") text += data.value("delta", "");
    if (data.contains("choices") && data["choices"][0]["delta"].contains("content")) {
      text += data["choices"][0]["delta"]["content"].get<std::string>();
    }
  }
  return text;
}

// The message of an error event in the shape of `shape`'s provider, or
// "<not an error event>".
std::string errorEventMessage(const Shape& shape, const ReadEvent& event) {
  const json& data = event.data;
  if (!data.is_object()) return "<not an error event>";
  if (shape.anthropicPort) {
    if (event.name != "error" || data.value("type", "") != "error") return "<not an error event>";
    return data["error"].value("message", "");
  }
  if (shape.path == "/v1/responses") {
    if (event.name != "error" || data.value("type", "") != "error") return "<not an error event>";
    return data.value("message", "");
  }
  if (!data.contains("error")) return "<not an error event>";
  return data["error"].value("message", "");
}

// The message of a whole error answer in the shape of `shape`'s provider.
std::string errorAnswerMessage(const Shape& shape, std::string_view body) {
  const json error = json::parse(body, nullptr, false);
  if (!error.is_object() || !error.contains("error")) return "<not an error answer>";
  if (shape.anthropicPort && error.value("type", "") != "error") return "<not an Anthropic error>";
  if (!shape.anthropicPort && error["error"].value("type", "") != "server_error") return "<not an OpenAI error>";
  return error["error"].value("message", "");
}

// A provider that follows, for each request, the script its X-Test-Script
// header names.
FakeUpstream scriptedProvider(const std::vector<Script>& scripts) {
  return FakeUpstream([&scripts](UpstreamConn& conn) -> asio::awaitable<void> {
    while (const std::optional<Request> request = co_await conn.readRequest()) {
      const Script& script = scripts.at(std::stoul(std::string((*request)["X-Test-Script"])));
      if (!co_await conn.write(script.bytes)) co_return;
      if (script.close) co_return;
      co_await conn.holdForever();
      co_return;
    }
  });
}

struct Answer {
  unsigned status = 0;
  std::string body;
  json turn;
};

// Posts `shape`'s request (streamed or not) with the script to follow, and
// reads the answer and the turn the daemon records for it.
Answer exchange(const Running& running, const Shape& shape, bool stream, size_t script, size_t turnsBefore,
               const std::string& path = "") {
  json body = shape.request;
  if (stream) body["stream"] = true;
  TestClient client(shape.anthropicPort ? running.anthropic : running.openai, std::chrono::seconds(30));
  Request request = makePost(path.empty() ? shape.path : path, body.dump());
  request.set("X-Test-Script", std::to_string(script));
  client.send(std::move(request));
  Answer answer;
  const auto response = client.receive();
  EXPECT_TRUE(response);
  if (!response) return answer;
  answer.status = response->result_int();
  answer.body = response->body();
  const json turns = turnsWhen(running, turnsBefore + 1);
  EXPECT_EQ(turns.size(), turnsBefore + 1) << turns.dump();
  if (!turns.empty()) answer.turn = turns[0];  // the newest first
  return answer;
}

// In protect mode the provider saw only pseudonyms, so its answers went
// through the restore; in monitor mode the requests went as they were.
void expectProtected(const FakeUpstream& upstream, bool protect) {
  const std::vector<Request> requests = upstream.requests();
  EXPECT_FALSE(requests.empty());
  for (const Request& request : requests) {
    EXPECT_EQ(request.body().find("jane.doe@example.com") == std::string::npos, protect) << request.body();
  }
}

std::vector<std::string> modeArgs(bool protect) {
  return protect ? std::vector<std::string>{"--protect"} : std::vector<std::string>{};
}

// A whole answer that does not arrive whole is answered with a 502 in the
// client's provider's shape saying what happened, never with the fragment
// and a 200; the turn is recorded as failed with that message.
TEST(VelmoradCutAnswers, WholeAnswersCutShortAreBadGateways) {
  struct Case {
    const char* name;
    Script script;
    std::string message;
  };
  const std::string fragment = R"({"id":"x",)";
  const std::string chunkedHead = std::string(kWholeHead) + "Transfer-Encoding: chunked\r\n\r\n";
  const std::vector<Case> cases = {
      // The announcement alone is past the body limit: nothing is read.
      {"announces 1 GiB, sends 10 bytes and closes",
       {std::string(kWholeHead) + "Content-Length: 1073741824\r\n\r\n" + fragment},
       "velmora: answer larger than 67108864 bytes"},
      {"announces 1000 bytes, sends 10 and closes",
       {std::string(kWholeHead) + "Content-Length: 1000\r\n\r\n" + fragment},
       "velmora: answer cut short after 10 of 1000 bytes: the connection closed"},
      {"a chunk size past any length", {chunkedHead + "7FFFFFFFFFFFFFFFFFFFFFFF\r\n" + fragment, false},
       "velmora: answer cut short after 0 bytes: bad chunk"},
      {"a broken chunk after a good one", {chunkedHead + chunk(fragment) + "zz\r\n", false},
       "velmora: answer cut short after 10 bytes: bad chunk"},
      {"closed inside a chunk", {chunkedHead + "400\r\n" + fragment},
       "velmora: answer cut short after 10 bytes: the connection closed"},
      {"closed before the last chunk", {chunkedHead + chunk(fragment)},
       "velmora: answer cut short after 10 bytes: the connection closed"},
  };
  std::vector<Script> scripts;
  for (const Case& c : cases) scripts.push_back(c.script);

  for (const bool protect : {false, true}) {
    SCOPED_TRACE(protect ? "protect" : "monitor");
    FakeUpstream upstream = scriptedProvider(scripts);
    TempDir dir;
    Daemon daemon(dir, daemonArgs(dir, upstream.port(), modeArgs(protect)));
    const Running running = readRunning(daemon, dir, protect ? kProtectEnd : kMonitorEnd);
    ASSERT_NE(running.anthropic, 0) << running.banner;

    size_t turns = 0;
    for (const Shape& shape : shapes()) {
      SCOPED_TRACE(shape.name);
      for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        const Answer answer = exchange(running, shape, false, i, turns++);
        EXPECT_EQ(answer.status, 502u) << answer.body;
        EXPECT_EQ(errorAnswerMessage(shape, answer.body), cases[i].message) << answer.body;
        EXPECT_EQ(answer.turn["status"], 502) << answer.turn.dump();
        EXPECT_EQ(answer.turn["error_message"], cases[i].message) << answer.turn.dump();
      }
    }
    EXPECT_EQ(controlJson(running, "/v1/stats")["failed_requests"], turns);
    const json entries = controlJson(running, "/v1/transcript")["entries"];
    ASSERT_EQ(entries.size(), turns);
    for (const json& entry : entries) EXPECT_EQ(entry["status"], 502) << entry.dump();
    expectProtected(upstream, protect);
    EXPECT_EQ(daemon.terminate(), 0);
  }
}

// How the provider frames a stream's body.
enum class Framing {
  Whole,         // in a chunk, then the last chunk
  NoLastChunk,   // in a chunk, then the connection closes
  InsideAChunk,  // in a chunk that announced more, then the connection closes
  BadChunk,      // in a chunk, then a chunk size past any length, then silence
};

std::string framed(const std::string& body, Framing framing) {
  std::string out(kStreamHead);
  switch (framing) {
    case Framing::Whole:
      return out + chunk(body) + "0\r\n\r\n";
    case Framing::NoLastChunk:
      return out + chunk(body);
    case Framing::InsideAChunk: {
      char size[32];
      std::snprintf(size, sizeof size, "%zx\r\n", body.size() + 100);
      return out + size + body;
    }
    case Framing::BadChunk:
      return out + chunk(body) + "7FFFFFFFFFFFFFFFFFFFFFFF\r\n";
  }
  return out;
}

// A stream the provider cuts keeps every event that came whole and ends with
// an error event in the provider's own shape, never with half an event; the
// turn is a failure that says why it ended. A stream that ends properly is
// unchanged.
TEST(VelmoradCutAnswers, StreamsCutShortEndWithAnErrorEvent) {
  struct Case {
    const char* name;
    Framing framing;
    // The events sent whole: those before the one carrying " world", that
    // one too, or all of them.
    enum { BeforeWorld, ThroughWorld, All } whole;
    // 20 bytes of the next event follow them.
    bool halfAnEvent;
  };
  const Case cases[] = {
      {"a stream that ends properly", Framing::Whole, Case::All, false},
      {"closed inside an event", Framing::NoLastChunk, Case::BeforeWorld, true},
      {"closed inside a chunk, in an event", Framing::InsideAChunk, Case::BeforeWorld, true},
      {"a broken chunk between events", Framing::BadChunk, Case::ThroughWorld, false},
      {"a broken chunk inside an event", Framing::BadChunk, Case::BeforeWorld, true},
      {"closed before the last chunk", Framing::NoLastChunk, Case::All, false},
  };
  const auto wholeEvents = [](const Shape& shape, const Case& c) {
    const size_t count = c.whole == Case::BeforeWorld    ? shape.worldEvent
                         : c.whole == Case::ThroughWorld ? shape.worldEvent + 1
                                                         : shape.events.size();
    return joined(shape.events, count);
  };
  const auto bodyOf = [&](const Shape& shape, const Case& c) {
    std::string body = wholeEvents(shape, c);
    if (c.halfAnEvent) body += shape.events[shape.worldEvent].substr(0, 20);
    return body;
  };

  const std::vector<Shape> all = shapes();
  std::vector<Script> scripts;
  for (const Shape& shape : all) {
    for (const Case& c : cases) scripts.push_back({framed(bodyOf(shape, c), c.framing), c.framing != Framing::BadChunk});
  }

  for (const bool protect : {false, true}) {
    SCOPED_TRACE(protect ? "protect" : "monitor");
    FakeUpstream upstream = scriptedProvider(scripts);
    TempDir dir;
    Daemon daemon(dir, daemonArgs(dir, upstream.port(), modeArgs(protect)));
    const Running running = readRunning(daemon, dir, protect ? kProtectEnd : kMonitorEnd);
    ASSERT_NE(running.anthropic, 0) << running.banner;

    size_t script = 0;
    for (const Shape& shape : all) {
      SCOPED_TRACE(shape.name);
      for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Answer answer = exchange(running, shape, true, script, script);
        ++script;
        EXPECT_EQ(answer.status, 200u);
        const std::string kept = wholeEvents(shape, c);
        std::vector<ReadEvent> events = readEvents(answer.body);
        if (c.framing == Framing::Whole) {
          // Monitor mode passes every byte as it came.
          if (!protect) {
            EXPECT_EQ(answer.body, kept);
          }
          EXPECT_EQ(textOf(events), "Hello world");
          EXPECT_TRUE(answer.turn["reason"].is_null()) << answer.turn.dump();
          EXPECT_TRUE(answer.turn["error_message"].is_null()) << answer.turn.dump();
          continue;
        }
        const std::string why = "answer cut short after " + std::to_string(bodyOf(shape, c).size()) + " bytes: " +
                                (c.framing == Framing::BadChunk ? "bad chunk" : "the connection closed");
        ASSERT_FALSE(events.empty()) << answer.body;
        EXPECT_EQ(errorEventMessage(shape, events.back()), "velmora: " + why) << answer.body;
        events.pop_back();
        // What came whole stays as it came.
        if (!protect) {
          EXPECT_EQ(answer.body.substr(0, kept.size()), kept);
        }
        EXPECT_EQ(textOf(events), textOf(readEvents(kept)));
        // The client was sent a 200; the record says the answer failed, and why.
        EXPECT_EQ(answer.turn["status"], 200) << answer.turn.dump();
        EXPECT_EQ(answer.turn["reason"], why) << answer.turn.dump();
        EXPECT_EQ(answer.turn["error_message"], "velmora: " + why) << answer.turn.dump();
      }
    }
    EXPECT_EQ(controlJson(running, "/v1/stats")["failed_requests"], all.size() * (std::size(cases) - 1));
    expectProtected(upstream, protect);
    EXPECT_EQ(daemon.terminate(), 0);
  }
}

// The provider's own error events, in each protocol's shape, and the message
// each carries.
struct ErrorEvent {
  const char* name;
  std::string event;
  std::string message;
};

std::vector<ErrorEvent> errorEvents(const Shape& shape) {
  if (shape.anthropicPort) {
    const json error = {{"type", "error"}, {"error", {{"type", "overloaded_error"}, {"message", "Overloaded"}}}};
    return {{"overloaded_error", "event: error\ndata: " + error.dump() + "\n\n", "Overloaded"}};
  }
  if (shape.path == "/v1/chat/completions") {
    const std::string said = "The server had an error while processing your request. Sorry about that!";
    const json error = {{"error", {{"message", said}, {"type", "server_error"}, {"param", nullptr}, {"code", nullptr}}}};
    return {{"error data", "data: " + error.dump() + "\n\n", said}};
  }
  const json failed = {{"id", "resp_1"},
                       {"status", "failed"},
                       {"error", {{"code", "server_error"}, {"message", "The model failed to respond."}}}};
  return {
      {"error",
       responsesEvent("error", {{"code", "server_error"},
                                {"message", "The model produced invalid content."},
                                {"param", nullptr},
                                {"sequence_number", 4}}),
       "The model produced invalid content."},
      {"response.failed", responsesEvent("response.failed", {{"sequence_number", 4}, {"response", failed}}),
       "The model failed to respond."},
  };
}

// A stream that did not end as its protocol's complete answer is recorded as
// failed, with the status the client was sent (200) and why: the provider's
// own message when it sent an error event, the final event that never came,
// or the cut. The client's stream is left as it was; failed_requests, the
// turns and the transcript all say so.
TEST(VelmoradCutAnswers, StreamsThatDidNotEndWholeAreFailures) {
  struct Case {
    std::string name;
    size_t shape;
    std::string body;  // the stream's events
    bool cut;          // closed before the last chunk
    std::string message;
    std::string path = "";  // other than the shape's
  };
  const std::vector<Shape> all = shapes();
  const char* finals[] = {"message_stop", "[DONE]", "response.completed"};
  std::vector<Case> cases;
  for (size_t i = 0; i < all.size(); ++i) {
    const Shape& shape = all[i];
    const std::string begun = joined(shape.events, shape.worldEvent + 1);
    for (const ErrorEvent& error : errorEvents(shape)) {
      cases.push_back({std::string(shape.name) + ": " + error.name, i, begun + error.event, false, error.message});
    }
    const std::string allButLast = joined(shape.events, shape.events.size() - 1);
    cases.push_back({std::string(shape.name) + ": no final event", i, allButLast, false,
                     std::string("stream ended without its final event ") + finals[i]});
    cases.push_back({std::string(shape.name) + ": cut", i, allButLast, true,
                     "velmora: answer cut short after " + std::to_string(allButLast.size()) +
                         " bytes: the connection closed"});
    cases.push_back({std::string(shape.name) + ": whole", i, joined(shape.events, shape.events.size()), false, ""});
  }
  // A web app's own path, its protocol only guessed from the body: its
  // stream may end its own way, so only errors and cuts count there.
  cases.push_back({"chat by its body alone: no final event", 1, joined(all[1].events, all[1].events.size() - 1),
                   false, "", "/backend-api/conversation"});
  std::vector<Script> scripts;
  for (const Case& c : cases) scripts.push_back({framed(c.body, c.cut ? Framing::NoLastChunk : Framing::Whole)});

  for (const bool protect : {false, true}) {
    SCOPED_TRACE(protect ? "protect" : "monitor");
    FakeUpstream upstream = scriptedProvider(scripts);
    TempDir dir;
    Daemon daemon(dir, daemonArgs(dir, upstream.port(), modeArgs(protect)));
    const Running running = readRunning(daemon, dir, protect ? kProtectEnd : kMonitorEnd);
    ASSERT_NE(running.anthropic, 0) << running.banner;

    size_t failed = 0;
    for (size_t i = 0; i < cases.size(); ++i) {
      const Case& c = cases[i];
      SCOPED_TRACE(c.name);
      const Answer answer = exchange(running, all[c.shape], true, i, i, c.path);
      EXPECT_EQ(answer.status, 200u);
      // What the provider sent whole reaches the client as it came.
      const std::vector<ReadEvent> events = readEvents(answer.body);
      EXPECT_EQ(textOf(events), "Hello world");
      EXPECT_EQ(answer.turn["status"], 200) << answer.turn.dump();
      if (c.message.empty()) {
        EXPECT_TRUE(answer.turn["error_message"].is_null()) << answer.turn.dump();
      } else {
        ++failed;
        EXPECT_EQ(answer.turn["error_message"], c.message) << answer.turn.dump();
        // Priced on the counts read before it ended, never as complete.
        EXPECT_EQ(answer.turn["cost_complete"], false) << answer.turn.dump();
      }
    }
    EXPECT_EQ(controlJson(running, "/v1/stats")["failed_requests"], failed);
    const json entries = controlJson(running, "/v1/transcript")["entries"];
    ASSERT_EQ(entries.size(), cases.size());
    for (size_t i = 0; i < cases.size(); ++i) {
      const json& entry = entries[cases.size() - 1 - i];  // the newest first
      EXPECT_EQ(entry["status"], 200) << entry.dump();
      EXPECT_EQ(entry["error_message"], cases[i].message) << entry.dump();
    }
    expectProtected(upstream, protect);
    EXPECT_EQ(daemon.terminate(), 0);
  }
}

}  // namespace velmorad_cut_answers_test
}  // namespace velmora
