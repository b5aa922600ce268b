// The real velmorad protecting with the name lists (--protect --names) in
// agent conversations of twenty turns, killed with SIGKILL at points drawn
// at random and started again on the same state: every message a client
// sends again reaches the provider byte for byte as it went first, in each
// protocol, answered whole and streamed.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "daemon/tests/protocol_exchange.h"
#include "daemon/tests/velmorad_process.h"
#include "observe/sse_codec.h"

namespace velmora {
namespace velmorad_history_kept_test {

using namespace velmora::daemon_test;
using namespace velmora::proxy_test;
using nlohmann::json;

// One entry of a conversation as its client holds it.
struct Entry {
  enum Kind { User, Assistant, ToolResult };
  Kind kind = User;
  std::string text;
  // The tool call an assistant entry makes (none when `tool` is empty), or
  // the one a tool result answers.
  std::string callId;
  std::string tool;
  json arguments;
};

// A turn of the agent: what the user or a tool says, and for a tool's
// result the call the assistant made for it in the turn before.
struct Turn {
  std::string text;
  std::string tool;  // empty: the user's own message
  json arguments;
};

const json kCacheMarker = {{"type", "ephemeral"}};

json withoutCacheMarkers(json value) {
  if (value.is_object()) value.erase("cache_control");
  if (value.is_structured()) {
    for (json& child : value) child = withoutCacheMarkers(std::move(child));
  }
  return value;
}

std::string joined(const std::vector<std::string>& texts) {
  std::string out;
  for (const std::string& text : texts) out += (out.empty() ? "" : "\n\n") + text;
  return out;
}

// One protocol as an agent speaks it: the body it sends for its
// conversation, what of it the provider read (the system prompt, then each
// message or input item, less the prompt-cache markers a client moves
// between turns), and the newest entry's text as the provider read it.
struct Wire {
  const char* name;
  Protocol protocol;
  std::function<json(const std::vector<std::string>& system, const std::vector<Entry>& entries, bool stream)> body;
  std::function<std::vector<std::string>(const json& body)> parts;
  std::function<std::string(const json& body)> lastText;
};

// Like Claude Code: the system prompt in blocks, messages before it in the
// body, and the prompt-cache markers on the system prompt and on the last
// block of the two newest messages, moved on every turn.
Wire anthropic() {
  Wire wire{"anthropic messages", Protocol::AnthropicMessages, {}, {}, {}};
  wire.body = [](const std::vector<std::string>& system, const std::vector<Entry>& entries, bool stream) {
    json blocks = json::array();
    for (const std::string& text : system)
      blocks.push_back({{"type", "text"}, {"text", text}, {"cache_control", kCacheMarker}});
    json messages = json::array();
    for (const Entry& entry : entries) {
      json content = json::array();
      if (entry.kind == Entry::ToolResult) {
        content.push_back({{"type", "tool_result"}, {"tool_use_id", entry.callId}, {"content", entry.text}});
      } else {
        content.push_back({{"type", "text"}, {"text", entry.text}});
      }
      if (!entry.tool.empty()) {
        content.push_back(
            {{"type", "tool_use"}, {"id", entry.callId}, {"name", entry.tool}, {"input", entry.arguments}});
      }
      messages.push_back({{"role", entry.kind == Entry::Assistant ? "assistant" : "user"}, {"content", content}});
    }
    for (size_t k = messages.size() >= 2 ? messages.size() - 2 : 0; k < messages.size(); ++k) {
      messages[k]["content"].back()["cache_control"] = kCacheMarker;
    }
    return json{{"model", "claude-sonnet-4-5"},
                {"max_tokens", 1024},
                {"stream", stream},
                {"system", blocks},
                {"messages", messages}};
  };
  wire.parts = [](const json& body) {
    std::vector<std::string> parts{withoutCacheMarkers(body["system"]).dump()};
    for (const json& message : body["messages"]) parts.push_back(withoutCacheMarkers(message).dump());
    return parts;
  };
  wire.lastText = [](const json& body) {
    const json& block = body["messages"].back()["content"].front();
    return block.value("type", "") == "tool_result" ? block["content"].get<std::string>()
                                                    : block["text"].get<std::string>();
  };
  return wire;
}

Wire chat() {
  Wire wire{"openai chat completions", Protocol::OpenAiChat, {}, {}, {}};
  wire.body = [](const std::vector<std::string>& system, const std::vector<Entry>& entries, bool stream) {
    json messages = json::array({{{"role", "system"}, {"content", joined(system)}}});
    for (const Entry& entry : entries) {
      if (entry.kind == Entry::ToolResult) {
        messages.push_back({{"role", "tool"}, {"tool_call_id", entry.callId}, {"content", entry.text}});
        continue;
      }
      json message = {{"role", entry.kind == Entry::Assistant ? "assistant" : "user"}, {"content", entry.text}};
      if (!entry.tool.empty()) {
        message["tool_calls"] =
            json::array({{{"id", entry.callId},
                          {"type", "function"},
                          {"function", {{"name", entry.tool}, {"arguments", entry.arguments.dump()}}}}});
      }
      messages.push_back(std::move(message));
    }
    return json{{"model", "gpt-4.1"}, {"stream", stream}, {"messages", messages}};
  };
  wire.parts = [](const json& body) {
    std::vector<std::string> parts;
    for (const json& message : body["messages"]) parts.push_back(message.dump());
    return parts;
  };
  wire.lastText = [](const json& body) { return body["messages"].back()["content"].get<std::string>(); };
  return wire;
}

// The whole history again with every request, no previous response named.
Wire responses() {
  Wire wire{"openai responses", Protocol::OpenAiResponses, {}, {}, {}};
  wire.body = [](const std::vector<std::string>& system, const std::vector<Entry>& entries, bool stream) {
    json input = json::array();
    for (const Entry& entry : entries) {
      if (entry.kind == Entry::ToolResult) {
        input.push_back({{"type", "function_call_output"}, {"call_id", entry.callId}, {"output", entry.text}});
        continue;
      }
      input.push_back({{"role", entry.kind == Entry::Assistant ? "assistant" : "user"}, {"content", entry.text}});
      if (!entry.tool.empty()) {
        input.push_back({{"type", "function_call"},
                         {"call_id", entry.callId},
                         {"name", entry.tool},
                         {"arguments", entry.arguments.dump()}});
      }
    }
    return json{{"model", "gpt-4.1"}, {"stream", stream}, {"instructions", joined(system)}, {"input", input}};
  };
  wire.parts = [](const json& body) {
    std::vector<std::string> parts{body["instructions"].get<std::string>()};
    for (const json& item : body["input"]) parts.push_back(item.dump());
    return parts;
  };
  wire.lastText = [](const json& body) {
    const json& item = body["input"].back();
    return (item.contains("output") ? item["output"] : item["content"]).get<std::string>();
  };
  return wire;
}

// A stream of the text in pieces of up to 5 bytes, in the protocol's events.
std::vector<std::string> streamEventsOf(Protocol protocol, const std::string& text) {
  const std::vector<std::string> pieces = textPieces(text, 5);
  if (protocol == Protocol::AnthropicMessages) return anthropicEvents(pieces);
  std::vector<std::string> events;
  if (protocol == Protocol::OpenAiChat) {
    const auto chunkOf = [](const json& delta, const json& finish) {
      const json data = {{"id", "chatcmpl-1"},
                         {"object", "chat.completion.chunk"},
                         {"model", "gpt-4.1"},
                         {"choices", json::array({{{"index", 0}, {"delta", delta}, {"finish_reason", finish}}})}};
      return "data: " + data.dump() + "\n\n";
    };
    events.push_back(chunkOf({{"role", "assistant"}, {"content", ""}}, nullptr));
    for (const std::string& piece : pieces) events.push_back(chunkOf({{"content", piece}}, nullptr));
    events.push_back(chunkOf(json::object(), "stop"));
    events.push_back("data: [DONE]\n\n");
    return events;
  }
  const auto event = [](const char* type, json data) {
    data["type"] = type;
    return std::string("event: ") + type + "\ndata: " + data.dump() + "\n\n";
  };
  events.push_back(event("response.created", {{"response", {{"id", "resp_1"}}}}));
  for (const std::string& piece : pieces) {
    events.push_back(event("response.output_text.delta",
                           {{"item_id", "msg_1"}, {"output_index", 0}, {"content_index", 0}, {"delta", piece}}));
  }
  events.push_back(event("response.completed",
                         {{"response", {{"id", "resp_1"}, {"usage", {{"input_tokens", 12}, {"output_tokens", 7}}}}}}));
  return events;
}

// The text a client assembles from a stream in any of the three protocols.
std::string streamedText(std::string_view stream) {
  std::string text;
  SseParser parser;
  for (const SseBlock& block : parser.feed(stream)) {
    const SseEvent event = parseSseBlock(block);
    if (event.data.empty()) continue;
    const json data = json::parse(event.data.front(), nullptr, false);
    if (!data.is_object()) continue;
    const std::string type = data.value("type", "");
    if (type == "content_block_delta") text += data["delta"].value("text", "");
    if (type == "response.output_text.delta") text += data.value("delta", "");
    if (data.contains("choices") && data["choices"][0]["delta"].contains("content")) {
      text += data["choices"][0]["delta"]["content"].get<std::string>();
    }
  }
  return text;
}

// The provider's answer: the newest entry's text as it read it, whole or
// streamed as the request asks.
std::string echoAnswer(const Wire& wire, const json& body) {
  const std::string text = wire.lastText(body);
  if (!body.value("stream", false)) return rawResponse(200, "application/json", wholeAnswer(wire.protocol, text));
  std::string out = "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nTransfer-Encoding: chunked\r\n\r\n";
  for (const std::string& event : streamEventsOf(wire.protocol, text)) out += chunk(event);
  return out + "0\r\n\r\n";
}

// Where a kill may fall in a turn.
enum class Kill {
  None,
  BeforeTheTurn,          // between the answer before and this request
  WhileTheProviderHolds,  // the request went out, no byte of its answer came back
  InTheAnswer,            // half of the answer came back
};

const char* nameOf(Kill kill) {
  switch (kill) {
    case Kill::None:
      return "no kill";
    case Kill::BeforeTheTurn:
      return "kill before the turn";
    case Kill::WhileTheProviderHolds:
      return "kill while the provider holds the request";
    case Kill::InTheAnswer:
      return "kill in the answer";
  }
  return "";
}

// An echoing provider that, when asked, holds its next answer (all of it
// or its second half) until the connection ends.
struct Provider {
  explicit Provider(const Wire& wire)
      : upstream([&wire, hold = hold](UpstreamConn& conn) -> asio::awaitable<void> {
          while (std::optional<Request> request = co_await conn.readRequest()) {
            std::string answer = echoAnswer(wire, json::parse(request->body()));
            const Kill held = hold->exchange(Kill::None);
            if (held == Kill::WhileTheProviderHolds) co_await conn.holdForever();
            if (held == Kill::InTheAnswer) {
              answer.resize(answer.size() / 2);
              if (co_await conn.write(answer)) co_await conn.holdForever();
            }
            if (held != Kill::None || !co_await conn.write(std::move(answer))) co_return;
          }
        }) {}

  std::shared_ptr<std::atomic<Kill>> hold = std::make_shared<std::atomic<Kill>>(Kill::None);
  FakeUpstream upstream;
};

// A seed from the environment (VELMORA_TEST_SEED) to replay a failure,
// else a fresh one.
uint64_t testSeed() {
  if (const char* given = std::getenv("VELMORA_TEST_SEED")) return std::strtoull(given, nullptr, 10);
  return std::random_device{}() * uint64_t{0x100000000} + std::random_device{}();
}

// The names that never reach the provider in clear, once met.
const std::vector<std::string> kPeople = {"Anne-Sophie Berger", "Anna Bergmann", "Karl-Heinz Müller",
                                          "Anna Schmidt-Weber", "Petra Wagner"};

const std::vector<std::string> kSystem = {
    "You are an interactive CLI tool that helps users with software engineering tasks.",
    "# Team\nThe repository belongs to Anne-Sophie Berger. Reviews go to Thomas Keller and Anne-Sophie Berger.",
};

// Twenty turns of an agent. A tool result names parts of the system
// prompt's person with a hyphenated given name in the second turn, before
// the system prompt in the body; words stand alone in turns that add no
// pair ("Remember Bergmann later.") before their people are named, in
// messages, tool calls' arguments and tool results.
const std::vector<Turn> kTurns = {
    {"Please look at the failing parser test.", "", {}},
    {"Signed-off-by: A. Berger, Sophie B.", "Bash", {{"command", "git log -1 --format=%b"}}},
    {"Remember Bergmann later.", "", {}},
    {"assert parse('x') == 1", "Read", {{"file_path", "/repo/tests/parser_test.py"}}},
    {"Müller meldet sich morgen.", "", {}},
    {"src tests docs", "Bash", {{"command", "ls"}}},
    {"Weber kommt später.", "", {}},
    {"Gut, weiter.", "", {}},
    {"Anna Bergmann will review it tomorrow.", "", {}},
    {"docs/team.md: Anna Bergmann, Karl-Heinz Müller", "Grep", {{"pattern", "Bergmann"}}},
    {"Herr Wagner ist krank.", "", {}},
    {"Thanks. Please look at the test Anne-Sophie reported.", "", {}},
    {"Anne-Sophie Berger <asb@example.org>\nPetra Wagner <petra.wagner@example.com>",
     "Read",
     {{"file_path", "/repo/CONTRIBUTORS"}}},
    {"Anna Schmidt-Weber bringt die Akten.", "", {}},
    {"Keller and Bergmann meet on Friday.", "", {}},
    {"Call Thomas Keller at +49 30 1234567.", "Bash", {{"command", "cat NOTES"}}},
    {"Ask Karl-Heinz Müller about the release.", "", {}},
    {"   3  Karl-Heinz Müller\n   2  Sophie Berger\n   1  Thomas Keller", "Bash", {{"command", "git shortlog -s"}}},
    {"Schmidt fragt nach dem Termin.", "", {}},
    {"Danke, das war alles.", "", {}},
};

// Plays the turns through a daemon killed where `kills` says; each request
// the provider read is checked against the first form of everything it
// resends.
void playKilled(const Wire& wire, bool stream, const std::vector<Kill>& kills) {
  TempDir dir;
  Provider provider(wire);
  std::optional<Daemon> daemon;
  Running running;
  const auto start = [&] {
    daemon.emplace(dir, daemonArgs(dir, provider.upstream.port(), {"--protect", "--names"}));
    running = readRunning(*daemon, dir, kProtectEnd);
    ASSERT_NE(running.anthropic, 0) << running.banner;
  };
  const auto kill = [&] {
    daemon->signal(SIGKILL);
    ASSERT_EQ(daemon->waitExit(), 128 + SIGKILL);
    daemon.reset();
    start();
  };
  ASSERT_NO_FATAL_FAILURE(start());
  // Each start has ports of its own.
  const auto port = [&] { return wire.protocol == Protocol::AnthropicMessages ? running.anthropic : running.openai; };

  std::vector<Entry> entries;
  std::vector<std::string> first;  // every part as the provider read it first
  std::vector<bool> changed;       // whether a change of the part was reported
  size_t checked = 0;              // the provider's requests checked so far
  const auto checkSent = [&] {
    const std::vector<Request> requests = provider.upstream.requests();
    for (; checked < requests.size(); ++checked) {
      SCOPED_TRACE("request " + std::to_string(checked));
      const json body = json::parse(requests[checked].body());
      const std::string seen = body.dump();
      for (const std::string& person : kPeople) {
        EXPECT_EQ(seen.find(person), std::string::npos) << person;
      }
      const std::vector<std::string> parts = wire.parts(body);
      for (size_t k = 0; k < parts.size() && k < first.size(); ++k) {
        if (changed[k] || parts[k] == first[k]) continue;
        ADD_FAILURE() << "part " << k << " went out first as\n  " << first[k] << "\nand now as\n  " << parts[k];
        changed[k] = true;
      }
      for (size_t k = first.size(); k < parts.size(); ++k) first.push_back(parts[k]);
      changed.resize(first.size());
    }
  };

  for (size_t t = 0; t < kTurns.size(); ++t) {
    const Turn& turn = kTurns[t];
    SCOPED_TRACE("turn " + std::to_string(t + 1) + ", " + nameOf(kills[t]));
    if (!turn.tool.empty()) {
      entries.push_back({Entry::ToolResult, turn.text, "call_" + std::to_string(t + 1), "", {}});
    } else {
      entries.push_back({Entry::User, turn.text, "", "", {}});
    }
    if (kills[t] == Kill::BeforeTheTurn) {
      ASSERT_NO_FATAL_FAILURE(kill());
    }
    const std::string request = wire.body(kSystem, entries, stream).dump();
    if (kills[t] == Kill::WhileTheProviderHolds || kills[t] == Kill::InTheAnswer) {
      // The turn fails with the daemon, and the client sends it again.
      provider.hold->store(kills[t]);
      const size_t before = provider.upstream.requests().size();
      TestClient client(port());
      client.send(makePost(targetOf(wire.protocol), request));
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
      while (provider.upstream.requests().size() == before && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
      ASSERT_GT(provider.upstream.requests().size(), before) << "the request never reached the provider";
      if (kills[t] == Kill::InTheAnswer && stream) {
        // The daemon has relayed a part of the stream when the first bytes come.
        ASSERT_TRUE(client.readSome(std::chrono::seconds(15)));
      }
      ASSERT_NO_FATAL_FAILURE(kill());
    }
    TestClient client(port());
    client.send(makePost(targetOf(wire.protocol), request));
    const auto answer = client.receive();
    ASSERT_TRUE(answer && answer->result_int() == 200) << (answer ? answer->body() : "no answer");
    const std::string text =
        stream ? streamedText(answer->body()) : wholeTextOf(wire.protocol, json::parse(answer->body()));
    EXPECT_EQ(text, turn.text);
    checkSent();
    Entry reply{Entry::Assistant, text, "", "", {}};
    if (t + 1 < kTurns.size() && !kTurns[t + 1].tool.empty()) {
      reply.callId = "call_" + std::to_string(t + 2);
      reply.tool = kTurns[t + 1].tool;
      reply.arguments = kTurns[t + 1].arguments;
    }
    entries.push_back(std::move(reply));
  }
  // The last answer is sent back once more, as the next turn would.
  entries.push_back({Entry::User, "Bergmann?", "", "", {}});
  TestClient client(port());
  client.send(makePost(targetOf(wire.protocol), wire.body(kSystem, entries, stream).dump()));
  const auto answer = client.receive();
  ASSERT_TRUE(answer && answer->result_int() == 200) << (answer ? answer->body() : "no answer");
  checkSent();
  EXPECT_EQ(daemon->terminate(), 0);
}

// Kills drawn at random, each protocol whole and streamed; the seed is
// given with every failure (VELMORA_TEST_SEED replays it).
TEST(VelmoradHistoryKept, EveryResentMessageGoesOutAsItWentThoughTheDaemonIsKilledAnywhere) {
  const uint64_t seed = testSeed();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937_64 random(seed);
  for (const Wire& wire : {anthropic(), chat(), responses()}) {
    for (const bool stream : {false, true}) {
      SCOPED_TRACE(std::string(wire.name) + (stream ? ", streamed" : ", whole"));
      std::vector<Kill> kills(kTurns.size(), Kill::None);
      // A kill in two turns of three, half of them between turns.
      for (Kill& kill : kills) {
        const uint64_t draw = random() % 6;
        kill = draw < 2    ? Kill::BeforeTheTurn
               : draw == 2 ? Kill::WhileTheProviderHolds
               : draw == 3 ? Kill::InTheAnswer
                           : Kill::None;
      }
      try {
        playKilled(wire, stream, kills);
      } catch (const std::exception& e) {
        FAIL() << e.what();
      }
      if (HasFatalFailure()) return;
    }
  }
}

// The turns without a kill, and with a kill before every turn, so after
// each that added no pair ("Remember Bergmann later." before "Anna
// Bergmann"): the cases a draw may miss.
TEST(VelmoradHistoryKept, EveryResentMessageGoesOutAsItWentWithoutAKillAndWithAKillBeforeEveryTurn) {
  for (const Wire& wire : {anthropic(), chat(), responses()}) {
    SCOPED_TRACE(wire.name);
    playKilled(wire, true, std::vector<Kill>(kTurns.size(), Kill::None));
    if (HasFatalFailure()) return;
    std::vector<Kill> kills(kTurns.size(), Kill::BeforeTheTurn);
    kills[0] = Kill::None;
    playKilled(wire, false, kills);
    if (HasFatalFailure()) return;
  }
}

}  // namespace velmorad_history_kept_test
}  // namespace velmora
