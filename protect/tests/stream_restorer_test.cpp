/*
 * Tests StreamRestorer on recorded and hand-built server-sent-event streams for each protocol,
 * checking that pseudonyms come back as real values even when an event or a read cuts them.
 * Streams go through the shared relay helper, which splits them into blocks with SseParser, passes
 * each block to restoreEvent and appends flush. Tests use perEvent instead when each event's own
 * output matters. assemble then reads the output as a client would: text per block or choice, tool
 * arguments per choice and call, and completion text. Expectations therefore compare what a user
 * finally sees, and most tests also check restoredCount and that flush returns nothing once
 * everything held has been released.
 */
#include "protect/stream_restorer.h"

#include <gtest/gtest.h>

#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "protect/tests/stream_restore_support.h"

namespace velmora {
namespace stream_restorer_test {

using json = nlohmann::json;
using namespace stream_restore_test;

// The text a client assembles from a stream.
struct Assembled {
  std::map<int64_t, std::string> text;                      // per block or choice
  std::map<std::pair<int64_t, int64_t>, std::string> args;  // per choice and tool call
  // Joined text of "completion" events, which carry no block index. It is filled only for
  // protocols other than OpenAiChat, because that branch ends each block with continue.
  std::string completion;
};

// Only the first data line of each block is parsed, and anything that is not a JSON object is
// skipped, so [DONE], comments and keep-alives add nothing. OpenAiChat is read through choices and
// tool_calls. Every other protocol is read through content_block_delta and completion events.
Assembled assemble(Protocol protocol, std::string_view stream) {
  Assembled result;
  for (const SseBlock& block : blocksOf(stream)) {
    const json data = firstData(block);
    if (!data.is_object()) continue;
    if (protocol == Protocol::OpenAiChat) {
      for (const json& choice : data.value("choices", json::array())) {
        // A choice without an index counts as choice 0, and a call without one counts as call 0.
        // This matches the unindexed chunks in the shape tests.
        const int64_t c = choice.value("index", 0);
        const json delta = choice.value("delta", json::object());
        // The tool stream's first chunk sends content as null. The is_string check keeps
        // get<std::string> from throwing on it.
        if (delta.contains("content") && delta["content"].is_string()) {
          result.text[c] += delta["content"].get<std::string>();
        }
        for (const json& call : delta.value("tool_calls", json::array())) {
          // Argument pieces for the same choice and call index are concatenated in arrival order,
          // which is how a client rebuilds the call's JSON text.
          result.args[{c, call.value("index", 0)}] += call["function"].value("arguments", "");
        }
      }
      continue;
    }
    // Completion events are collected before the content_block_delta filter because they are not
    // deltas and would be skipped otherwise.
    if (data.value("type", "") == "completion") result.completion += data.value("completion", "");
    if (data.value("type", "") != "content_block_delta") continue;
    const json& delta = data["delta"];
    const std::string type = delta.value("type", "");
    const int64_t index = data.value("index", 0);
    if (type == "text_delta") result.text[index] += delta.value("text", "");
    // Tool input JSON and thinking text go into the same per-index map as reply text. Tests tell
    // them apart only by block index; in the recorded stream, for example, block 2 holds the tool
    // input.
    if (type == "input_json_delta") result.text[index] += delta.value("partial_json", "");
    if (type == "thinking_delta") result.text[index] += delta.value("thinking", "");
  }
  return result;
}

// ---- Recorded streams -------------------------------------------------------

constexpr std::string_view kAnthropicStream =
    R"(event: message_start
data: {"type":"message_start","message":{"id":"msg_01XFDUDYJgAACzvnptvVoYEL","type":"message","role":"assistant","model":"claude-fable-5","content":[],"stop_reason":null,"stop_sequence":null,"usage":{"input_tokens":472,"output_tokens":2}}}

event: content_block_start
data: {"type":"content_block_start","index":0,"content_block":{"type":"thinking","thinking":"","signature":""}}

event: content_block_delta
data: {"type":"content_block_delta","index":0,"delta":{"type":"thinking_delta","thinking":"The user, Nora Vale, wants a mail sent."}}

event: content_block_delta
data: {"type":"content_block_delta","index":0,"delta":{"type":"signature_delta","signature":"EqQBCgIYAhIM1gbcDa9GJwZA2b3hGgxN"}}

event: content_block_stop
data: {"type":"content_block_stop","index":0}

event: content_block_start
data: {"type":"content_block_start","index":1,"content_block":{"type":"text","text":""}}

event: ping
data: {"type": "ping"}

event: content_block_delta
data: {"type":"content_block_delta","index":1,"delta":{"type":"text_delta","text":"Hello No"}}

event: content_block_delta
data: {"type":"content_block_delta","index":1,"delta":{"type":"text_delta","text":"ra Va"}}

event: content_block_delta
data: {"type":"content_block_delta","index":1,"delta":{"type":"text_delta","text":"le! I will write to quill@exa"}}

event: content_block_delta
data: {"type":"content_block_delta","index":1,"delta":{"type":"text_delta","text":"mple.net for Tarn Ltd — schön. Ms Vale"}}

event: content_block_stop
data: {"type":"content_block_stop","index":1}

event: content_block_start
data: {"type":"content_block_start","index":2,"content_block":{"type":"tool_use","id":"toolu_01T1x1fJ34qAmk2tNTrN7Up6","name":"send_mail","input":{}}}

event: content_block_delta
data: {"type":"content_block_delta","index":2,"delta":{"type":"input_json_delta","partial_json":""}}

event: content_block_delta
data: {"type":"content_block_delta","index":2,"delta":{"type":"input_json_delta","partial_json":"{\"to\": \"quill@"}}

event: content_block_delta
data: {"type":"content_block_delta","index":2,"delta":{"type":"input_json_delta","partial_json":"example.net\", \"org\": \"Tarn"}}

event: content_block_delta
data: {"type":"content_block_delta","index":2,"delta":{"type":"input_json_delta","partial_json":" Ltd\", \"cc\": \"Nora Vale\", \"priority\": \"normal\"}"}}

event: content_block_stop
data: {"type":"content_block_stop","index":2}

event: message_delta
data: {"type":"message_delta","delta":{"stop_reason":"tool_use","stop_sequence":null},"usage":{"output_tokens":89}}

event: message_stop
data: {"type":"message_stop"}

)";

// Runs the recorded stream once with LF and once with CRLF line endings. withCrLf puts a CR before
// every LF, so the restorer must keep each event's own ending.
TEST(StreamRestorerAnthropic, RecordedStreamIsRestored) {
  for (const bool crlf : {false, true}) {
    SCOPED_TRACE(crlf ? "CRLF" : "LF");
    const std::string stream = crlf ? withCrLf(kAnthropicStream) : std::string(kAnthropicStream);
    uint64_t restored = 0;
    const std::string out =
        relay(Protocol::AnthropicMessages, conversation(), stream, {}, &restored);
    const Assembled text = assemble(Protocol::AnthropicMessages, out);
    EXPECT_EQ(text.text.at(0), "The user, Nora Vale, wants a mail sent.");  // thinking stays
    EXPECT_EQ(text.text.at(1),
              "Hello Jonas Weber! I will write to anna.k@mail.de for Acme \"North\" \\ Ltd — "
              "schön. Ms Weber");
    // Block 2's argument pieces join into JSON text. Parsing that text shows the real value's
    // quote and backslash were escaped inside the JSON string rather than pasted in raw.
    const json input = json::parse(text.text.at(2));
    EXPECT_EQ(input, json({{"to", "anna.k@mail.de"},
                           {"org", R"(Acme "North" \ Ltd)"},
                           {"cc", "Jonas Weber"},
                           {"priority", "normal"}}));
    // "Vale" at the very end of block 1 is only released by its stop event,
    // and counted there.
    EXPECT_EQ(restored, 7u);

    // Events without restorable text leave byte for byte; the rest keep
    // the stream's line ending.
    const std::vector<SseBlock> in = blocksOf(stream);
    // Input blocks 7 to 10 are block 1's text deltas and 13 to 16 are block 2's argument deltas.
    // Those are always re-encoded, even the empty one, so they are left out here. Block 11, the
    // stop of block 1, still contains its raw bytes even though the released "Vale" delta is
    // written in front of it.
    for (const size_t unchanged : {0, 1, 2, 3, 4, 5, 6, 11, 12, 17, 18, 19}) {
      EXPECT_NE(out.find(in[unchanged].raw), std::string::npos) << in[unchanged].raw;
    }
    // Every output block, re-encoded or not, must carry the input's line ending.
    for (const SseBlock& block : blocksOf(out)) {
      EXPECT_EQ(block.line_ending, crlf ? SseLineEnding::CrLf : SseLineEnding::Lf);
    }
  }
}

// expectSplitInvariant relays the stream whole, cut once at each byte, cut at every byte, and cut
// at random sorted positions, and requires identical output each time. What is held must not
// depend on how SseParser receives the bytes.
TEST(StreamRestorerAnthropic, RecordedStreamIgnoresWhereReadsEnd) {
  expectSplitInvariant(Protocol::AnthropicMessages, kAnthropicStream);
  expectSplitInvariant(Protocol::AnthropicMessages, withCrLf(kAnthropicStream));
}

// Seven chunks: the role chunk with empty content, three content pieces that cut "Nora Vale" and
// end on "Vale", the finishing chunk, a usage chunk with no choices, and [DONE].
constexpr std::string_view kOpenAiTextStream =
    R"(data: {"id":"chatcmpl-9x","object":"chat.completion.chunk","created":1767225600,"model":"gpt-fable","choices":[{"index":0,"delta":{"role":"assistant","content":"","refusal":null},"logprobs":null,"finish_reason":null}]}

data: {"id":"chatcmpl-9x","object":"chat.completion.chunk","created":1767225600,"model":"gpt-fable","choices":[{"index":0,"delta":{"content":"Dear No"},"logprobs":null,"finish_reason":null}]}

data: {"id":"chatcmpl-9x","object":"chat.completion.chunk","created":1767225600,"model":"gpt-fable","choices":[{"index":0,"delta":{"content":"ra Vale, the order for Tarn"},"logprobs":null,"finish_reason":null}]}

data: {"id":"chatcmpl-9x","object":"chat.completion.chunk","created":1767225600,"model":"gpt-fable","choices":[{"index":0,"delta":{"content":" Ltd ships to quill@example.net. Regards, Ms Vale"},"logprobs":null,"finish_reason":null}]}

data: {"id":"chatcmpl-9x","object":"chat.completion.chunk","created":1767225600,"model":"gpt-fable","choices":[{"index":0,"delta":{},"logprobs":null,"finish_reason":"stop"}]}

data: {"id":"chatcmpl-9x","object":"chat.completion.chunk","created":1767225600,"model":"gpt-fable","choices":[],"usage":{"prompt_tokens":50,"completion_tokens":24,"total_tokens":74}}

data: [DONE]

)";

constexpr std::string_view kOpenAiToolStream =
    R"(data: {"id":"chatcmpl-9y","object":"chat.completion.chunk","created":1767225601,"model":"gpt-fable","choices":[{"index":0,"delta":{"role":"assistant","content":null,"tool_calls":[{"index":0,"id":"call_a1","type":"function","function":{"name":"send_mail","arguments":""}}]},"finish_reason":null}]}

data: {"id":"chatcmpl-9y","object":"chat.completion.chunk","created":1767225601,"model":"gpt-fable","choices":[{"index":0,"delta":{"tool_calls":[{"index":0,"function":{"arguments":"{\"to\":\"quill@"}}]},"finish_reason":null}]}

data: {"id":"chatcmpl-9y","object":"chat.completion.chunk","created":1767225601,"model":"gpt-fable","choices":[{"index":0,"delta":{"tool_calls":[{"index":0,"function":{"arguments":"example.net\",\"org\":\"Tarn Ltd"}}]},"finish_reason":null}]}

data: {"id":"chatcmpl-9y","object":"chat.completion.chunk","created":1767225601,"model":"gpt-fable","choices":[{"index":0,"delta":{"tool_calls":[{"index":1,"id":"call_b2","type":"function","function":{"name":"lookup","arguments":"{\"who\":\"Nora Va"}}]},"finish_reason":null}]}

data: {"id":"chatcmpl-9y","object":"chat.completion.chunk","created":1767225601,"model":"gpt-fable","choices":[{"index":0,"delta":{"tool_calls":[{"index":0,"function":{"arguments":"\"}"}}]},"finish_reason":null}]}

data: {"id":"chatcmpl-9y","object":"chat.completion.chunk","created":1767225601,"model":"gpt-fable","choices":[{"index":0,"delta":{"tool_calls":[{"index":1,"function":{"arguments":"le\"}"}}]},"finish_reason":null}]}

data: {"id":"chatcmpl-9y","object":"chat.completion.chunk","created":1767225601,"model":"gpt-fable","choices":[{"index":0,"delta":{},"finish_reason":"tool_calls"}]}

data: [DONE]

)";

// Two choices; neither is finished before the stream ends, so what they hold
// is released at "[DONE]".
constexpr std::string_view kOpenAiTwoChoices =
    "data: {\"choices\":[{\"index\":0,\"delta\":{\"content\":\"A: Nora\"}},"
    "{\"index\":1,\"delta\":{\"content\":\"B: Ms Vale\"}}]}\r\n\r\n"
    "data: {\"choices\":[{\"index\":1,\"delta\":{\"tool_calls\":[{\"index\":0,\"function\":"
    "{\"name\":\"f\",\"arguments\":\"{\\\"x\\\":\\\"Ms Vale\"}}]}}]}\r\n\r\n"
    "data: [DONE]\r\n\r\n";

TEST(StreamRestorerOpenAi, RecordedStreamsAreRestored) {
  uint64_t restored = 0;
  std::string out = relay(Protocol::OpenAiChat, conversation(), kOpenAiTextStream, {}, &restored);
  Assembled text = assemble(Protocol::OpenAiChat, out);
  EXPECT_EQ(text.text.at(0),
            "Dear Jonas Weber, the order for Acme \"North\" \\ Ltd ships to anna.k@mail.de. "
            "Regards, Ms Weber");
  EXPECT_TRUE(text.args.empty());
  EXPECT_EQ(restored, 4u);
  // The final "Vale" rides in the chunk that finishes the choice, and counts.
  const std::vector<SseBlock> blocks = blocksOf(out);
  // Seven blocks in give seven blocks out, because the held "Vale" is written into the finishing
  // chunk instead of being sent as an extra event.
  ASSERT_EQ(blocks.size(), 7u);
  // Output block 4 is the finishing chunk, which now carries the restored name part next to its
  // finish_reason.
  EXPECT_EQ(firstData(blocks[4])["choices"][0]["delta"]["content"], "Weber");
  EXPECT_EQ(firstData(blocks[4])["choices"][0]["finish_reason"], "stop");
  // The usage chunk has no choices to restore and passes verbatim, and [DONE] keeps its own LF
  // line ending.
  EXPECT_EQ(blocks[5].raw, blocksOf(kOpenAiTextStream)[5].raw);
  EXPECT_EQ(blocks[6].raw, "data: [DONE]\n\n");

  out = relay(Protocol::OpenAiChat, conversation(), kOpenAiToolStream);
  text = assemble(Protocol::OpenAiChat, out);
  // Held argument bytes stay with their call and never become reply text.
  EXPECT_EQ(text.text.count(0) ? text.text.at(0) : "", "");
  // Both calls must rebuild into valid JSON. Call 1's "Nora Va" is held from the fourth chunk
  // until "le" arrives two chunks later, after call 0 has already closed its object.
  EXPECT_EQ(json::parse(text.args.at({0, 0})),
            json({{"to", "anna.k@mail.de"}, {"org", R"(Acme "North" \ Ltd)"}}));
  EXPECT_EQ(json::parse(text.args.at({0, 1})), json({{"who", "Jonas Weber"}}));

  out = relay(Protocol::OpenAiChat, conversation(), kOpenAiTwoChoices);
  text = assemble(Protocol::OpenAiChat, out);
  // Name parts are restored on their own. "Nora" at the end of choice 0 is held as the possible
  // start of "Nora Vale" and is released at [DONE] as "Jonas".
  EXPECT_EQ(text.text.at(0), "A: Jonas");
  EXPECT_EQ(text.text.at(1), "B: Ms Weber");
  // Choice 1's arguments stay unfinished JSON, so they are compared as raw text instead of being
  // parsed. Only the held "Vale" changes.
  EXPECT_EQ(text.args.at({1, 0}), R"({"x":"Ms Weber)");
  // Released at "[DONE]": one LF-ended chunk per held block, in key order.
  const std::string released =
      R"(data: {"choices":[{"delta":{"content":"Jonas"},"index":0}]})"
      "\n\n"
      R"(data: {"choices":[{"delta":{"content":"Weber"},"index":1}]})"
      "\n\n"
      R"(data: {"choices":[{"delta":{"tool_calls":[{"function":{"arguments":"Weber"},"index":0}]},"index":1}]})"
      "\n\ndata: [DONE]\r\n\r\n";
  // Only the tail is compared: the released chunks are written with LF endings and sorted keys,
  // and the [DONE] event keeps its CRLF after them. std::min keeps the start from wrapping when
  // the output is shorter, so the mismatch is printed rather than thrown.
  EXPECT_EQ(out.substr(out.size() - std::min(out.size(), released.size())), released) << out;
}

TEST(StreamRestorerOpenAi, RecordedStreamsIgnoreWhereReadsEnd) {
  expectSplitInvariant(Protocol::OpenAiChat, kOpenAiTextStream);
  expectSplitInvariant(Protocol::OpenAiChat, kOpenAiToolStream);
  // The two-choice stream uses CRLF, so releasing held text at [DONE] must also give the same
  // bytes wherever the reads end.
  expectSplitInvariant(Protocol::OpenAiChat, kOpenAiTwoChoices);
}

// Covers delta shapes beyond text_delta: a thinking summary as an object and as a string, tool
// input and tool result JSON pieces, a tool update message, connector text, and a trailing
// completion event.
constexpr std::string_view kWebAppStream =
    R"(event: message_start
data: {"type":"message_start","message":{"id":"chatcompl_01","type":"message","role":"assistant","model":"","parent_uuid":"0190","uuid":"0191","content":[],"stop_reason":null}}

event: content_block_start
data: {"type":"content_block_start","index":0,"content_block":{"start_timestamp":"2026-01-01T10:00:00.000Z","stop_timestamp":null,"type":"thinking","thinking":"","summaries":[]}}

event: content_block_delta
data: {"type":"content_block_delta","index":0,"delta":{"type":"thinking_summary_delta","summary":{"summary":"Nora Vale"}}}

event: content_block_delta
data: {"type":"content_block_delta","index":0,"delta":{"type":"thinking_summary_delta","summary":"Looking up Nora Vale"}}

event: content_block_stop
data: {"type":"content_block_stop","index":0,"stop_timestamp":"2026-01-01T10:00:01.000Z"}

event: content_block_start
data: {"type":"content_block_start","index":1,"content_block":{"type":"tool_use","id":"srvtoolu_01","name":"web_search","input":{},"message":"Searching the web"}}

event: content_block_delta
data: {"type":"content_block_delta","index":1,"delta":{"type":"input_json_delta","partial_json":"{\"query\": \"Tarn"}}

event: content_block_delta
data: {"type":"content_block_delta","index":1,"delta":{"type":"input_json_delta","partial_json":" Ltd Nora Vale\"}"}}

event: content_block_delta
data: {"type":"content_block_delta","index":1,"delta":{"type":"tool_use_block_update_delta","message":"Searching Tarn Ltd","display_content":{"type":"text","text":"x"}}}

event: content_block_stop
data: {"type":"content_block_stop","index":1}

event: content_block_start
data: {"type":"content_block_start","index":2,"content_block":{"type":"tool_result","tool_use_id":"srvtoolu_01","name":"web_search","content":[]}}

event: content_block_delta
data: {"type":"content_block_delta","index":2,"delta":{"type":"input_json_delta","partial_json":"[{\"title\": \"Tarn Ltd and Nora Vale\"}]"}}

event: content_block_stop
data: {"type":"content_block_stop","index":2}

event: content_block_start
data: {"type":"content_block_start","index":3,"content_block":{"type":"text","text":""}}

event: content_block_delta
data: {"type":"content_block_delta","index":3,"delta":{"type":"text_delta","text":"Found No"}}

event: content_block_delta
data: {"type":"content_block_delta","index":3,"delta":{"type":"text_delta","text":"ra Vale at quill@example.net"}}

event: content_block_delta
data: {"type":"content_block_delta","index":3,"delta":{"type":"connector_text_delta","connector_text":"via Tarn Ltd"}}

event: content_block_stop
data: {"type":"content_block_stop","index":3}

event: completion
data: {"type":"completion","completion":" Nora Vale","stop_reason":null,"model":""}

event: message_delta
data: {"type":"message_delta","delta":{"stop_reason":"end_turn","stop_sequence":null}}

event: message_limit
data: {"type":"message_limit","message_limit":{"type":"within_limit","resetsAt":null}}

event: message_stop
data: {"type":"message_stop"}

)";

TEST(StreamRestorerWebApp, RecordedStreamIsRestored) {
  const std::string out = relay(Protocol::ClaudeWebCompletion, conversation(), kWebAppStream);
  std::vector<json> events;
  // Each output block's first data line is kept parsed so that members assemble ignores, such as
  // summaries and messages, can be checked below.
  for (const SseBlock& block : blocksOf(out)) events.push_back(firstData(block));
  const Assembled text = assemble(Protocol::ClaudeWebCompletion, out);

  // Block 1's query and block 2's tool result are JSON text pieces. Parsing them shows that the
  // real value's quote and backslash were escaped inside those strings.
  EXPECT_EQ(json::parse(text.text.at(1)), json({{"query", R"(Acme "North" \ Ltd Jonas Weber)"}}));
  EXPECT_EQ(json::parse(text.text.at(2)),
            json::array({{{"title", R"(Acme "North" \ Ltd and Jonas Weber)"}}}));
  EXPECT_EQ(text.text.at(3), "Found Jonas Weber at anna.k@mail.de");
  // The completion event's text is restored too, although it has no block index.
  EXPECT_EQ(text.completion, " Jonas Weber");

  std::vector<std::string> summaries;
  std::vector<std::string> messages;
  std::vector<std::string> connector;
  for (const json& event : events) {
    // Events without an object delta, such as message_start, the stop events and message_limit,
    // have nothing to collect.
    if (!event.contains("delta") || !event["delta"].is_object()) continue;
    const json& delta = event["delta"];
    if (delta.value("type", "") == "thinking_summary_delta")
      summaries.push_back(delta["summary"].dump());
    if (delta.value("type", "") == "tool_use_block_update_delta")
      messages.push_back(delta["message"]);
    if (delta.value("type", "") == "connector_text_delta")
      connector.push_back(delta["connector_text"]);
  }
  // A summary that is not a string is left alone.
  EXPECT_EQ(summaries, (std::vector<std::string>{R"({"summary":"Nora Vale"})",
                                                 R"("Looking up Jonas Weber")"}));
  // The tool update's message member is restored in place.
  EXPECT_EQ(messages, (std::vector<std::string>{R"(Searching Acme "North" \ Ltd)"}));
  // Connector text is restored like a text delta.
  EXPECT_EQ(connector, (std::vector<std::string>{R"(via Acme "North" \ Ltd)"}));
}

TEST(StreamRestorerWebApp, RecordedStreamIgnoresWhereReadsEnd) {
  expectSplitInvariant(Protocol::ClaudeWebCompletion, kWebAppStream);
}

// ---- Single behaviours ------------------------------------------------------

std::string textDelta(int index, std::string_view text) {
  // Builds one content_block_delta event with LF endings. json::dump sorts members by key, the
  // same order the re-encoded events are expected in, so outputs can be compared as literal
  // strings.
  return "event: content_block_delta\ndata: " +
         json({{"type", "content_block_delta"},
               {"index", index},
               {"delta", {{"type", "text_delta"}, {"text", text}}}})
             .dump() +
         "\n\n";
}

TEST(StreamRestorer, PseudonymCutAcrossDeltas) {
  StreamRestorer restorer(Protocol::AnthropicMessages, &quill());
  // "Qu" could begin "Quill", so only "Hi " goes out with the first event. The second event
  // carries the held "Qu" joined with "ill!", restored as "Ember!".
  const auto out = perEvent(restorer, textDelta(0, "Hi Qu") + textDelta(0, "ill!"));
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(
      out[0],
      "event: content_block_delta\n"
      R"(data: {"delta":{"text":"Hi ","type":"text_delta"},"index":0,"type":"content_block_delta"})"
      "\n\n");
  EXPECT_EQ(firstData(blocksOf(out[1])[0])["delta"]["text"], "Ember!");
  // One pseudonym was completed, so exactly one restoration is counted.
  EXPECT_EQ(restorer.restoredCount, 1u);
}

// Tool arguments are JSON text whose serialiser may spell any letter as an
// escape; the provider cuts them into deltas anywhere, an escape too.
TEST(StreamRestorer, EscapedPseudonymsInToolArgumentsAreRestoredWhereverDeltasCut) {
  const std::string arguments = R"({"to": "Q\u0075ill", "n": "\u00fc Quill"})";
  const std::string expected = R"({"to": "Ember", "n": "\u00fc Ember"})";
  // Every cut from 0 to the full length, including cuts inside the escape, splits the arguments
  // into two deltas. Each split is tried both as AnthropicMessages input_json_delta pieces and as
  // OpenAiChat call arguments.
  for (size_t cut = 0; cut <= arguments.size(); ++cut) {
    SCOPED_TRACE(cut);
    const std::string pieces[] = {arguments.substr(0, cut), arguments.substr(cut)};
    std::string anthropic =
        "data: {\"type\":\"content_block_start\",\"index\":0,\"content_block\":{\"type\":\"tool_use\",\"input\":{}}}\n\n";
    std::string chat;
    for (const std::string& piece : pieces) {
      anthropic += "data: " +
                   json({{"type", "content_block_delta"},
                         {"index", 0},
                         {"delta", {{"type", "input_json_delta"}, {"partial_json", piece}}}})
                       .dump() +
                   "\n\n";
      chat += "data: " +
              json({{"choices", {{{"index", 0}, {"delta", {{"tool_calls", {{{"index", 0}, {"function", {{"arguments", piece}}}}}}}}}}}})
                  .dump() +
              "\n\n";
    }
    // The block stop here, and the finishing chunk and [DONE] in the chat stream, release anything
    // still held. A cut that leaves a possible pseudonym at the end of a piece therefore still
    // reaches the client.
    anthropic += "data: {\"type\":\"content_block_stop\",\"index\":0}\n\n";
    chat += "data: {\"choices\":[{\"index\":0,\"delta\":{},\"finish_reason\":\"tool_calls\"}]}\n\ndata: [DONE]\n\n";
    uint64_t restored = 0;
    EXPECT_EQ(assemble(Protocol::AnthropicMessages, relay(Protocol::AnthropicMessages, quill(), anthropic, {}, &restored))
                  .text[0],
              expected);
    // Two restorations per stream: the escaped spelling and the plain one.
    EXPECT_EQ(restored, 2u);
    // The extra parentheses keep the comma in {0, 0} from splitting the macro's arguments.
    EXPECT_EQ((assemble(Protocol::OpenAiChat, relay(Protocol::OpenAiChat, quill(), chat, {}, &restored)).args[{0, 0}]),
              expected);
    EXPECT_EQ(restored, 2u);
  }
}

TEST(StreamRestorer, HeldTextIsReleasedWhereItsBlockEnds) {
  StreamRestorer restorer(Protocol::AnthropicMessages, &quill());
  const std::string stop =
      "event: content_block_stop\r\ndata: {\"type\":\"content_block_stop\",\"index\":0}\r\n\r\n";
  // All of "Qu" may still be a pseudonym, so the delta is held whole and only the stop event lets
  // it go.
  const auto out = perEvent(restorer, textDelta(0, "Qu") + stop);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0], "");  // everything may still be the pseudonym: nothing is sent
  // The stop event releases the held bytes as a delta in front of itself. That delta is written
  // with the stop event's CRLF ending, not the LF of the delta that first carried them.
  EXPECT_EQ(
      out[1],
      "event: content_block_delta\r\n"
      R"(data: {"delta":{"text":"Qu","type":"text_delta"},"index":0,"type":"content_block_delta"})"
      "\r\n\r\n" +
          stop);
  // The bytes were released unchanged, so nothing counts as restored.
  EXPECT_EQ(restorer.restoredCount, 0u);
  EXPECT_EQ(restorer.flush(), "");

  // At the end of the message every block lets go, in block order.
  StreamRestorer second(Protocol::AnthropicMessages, &quill());
  const std::string toolStart =
      "data: {\"type\":\"content_block_start\",\"index\":2,\"content_block\":"
      "{\"type\":\"tool_use\",\"input\":{}}}\n\n";
  const std::string toolDelta =
      "data: {\"type\":\"content_block_delta\",\"index\":2,\"delta\":"
      "{\"type\":\"input_json_delta\",\"partial_json\":\"{\\\"a\\\":\\\"Qui\"}}\n\n";
  const std::string messageStop = "event: message_stop\ndata: {\"type\":\"message_stop\"}\n\n";
  // Block 0 holds "Q", and block 2 holds "Qui" from the end of its arguments. Neither block is
  // stopped, so message_stop releases both in front of itself, block 0 first.
  const auto released = perEvent(second, toolStart + textDelta(0, "Q") + toolDelta + messageStop);
  ASSERT_EQ(released.size(), 4u);
  EXPECT_EQ(
      released[3],
      "event: content_block_delta\n"
      R"(data: {"delta":{"text":"Q","type":"text_delta"},"index":0,"type":"content_block_delta"})"
      "\n\nevent: content_block_delta\n"
      R"(data: {"delta":{"partial_json":"Qui","type":"input_json_delta"},"index":2,"type":"content_block_delta"})"
      "\n\n" +
          messageStop);
  EXPECT_EQ(second.flush(), "");
}

TEST(StreamRestorer, EventsWithoutRestorableTextPassByteForByte) {
  const std::string events[] = {
      // Not a text delta type.
      "event: content_block_delta\ndata: {\"type\":\"content_block_delta\",\"index\":0,"
      "\"delta\":{\"type\":\"thinking_delta\",\"thinking\":\"Quill\"}}\n\n",
      "data: {\"type\":\"message_delta\",\"delta\":{\"stop_reason\":\"Quill\"}}\n\n",
      ": keep-alive Quill\n\n",
      "event: content_block_delta\n\n",
      "data: not json Quill\n\n",
      "data: {\"type\":\"content_block_delta\",\"index\":0}\n\n",
      "data: {\"type\":\"content_block_delta\",\"delta\":{\"type\":\"text_delta\",\"text\":7}}\n\n",
      "data: [\"Quill\"]\n\n",
      "data: {\"type\":\"content_block_delta\",\"index\":0,\"delta\":{\"type\":\"text_delta\","
      "\"text\":\"x\"}}\r\n\r\n",
  };
  // Each event gets a fresh restorer, so nothing held by one case can leak into the next.
  for (const auto& event : events) {
    SCOPED_TRACE(event);
    StreamRestorer restorer(Protocol::AnthropicMessages, &quill());
    const auto out = perEvent(restorer, event);
    ASSERT_EQ(out.size(), 1u);
    // Only the last case contains "x". It is a real text delta and is re-encoded even though
    // nothing in it changes.
    if (event.find("\"x\"") != std::string::npos) {
      // A text delta is always written anew, in key order, with its own line ending.
      EXPECT_EQ(out[0],
                "data: {\"delta\":{\"text\":\"x\",\"type\":\"text_delta\"},\"index\":0,"
                "\"type\":\"content_block_delta\"}\r\n\r\n");
    } else {
      EXPECT_EQ(out[0], event);
    }
  }

  // Output equal to input shows that nothing is rewritten when the automaton has no patterns,
  // because a re-encoded delta would have sorted keys. This holds for every protocol, even one
  // applied to the other protocol's stream.
  const RestoreAutomaton none = automatonOf({});
  for (const Protocol protocol : {Protocol::AnthropicMessages, Protocol::OpenAiChat,
                                  Protocol::OpenAiResponses, Protocol::ClaudeWebCompletion}) {
    EXPECT_EQ(relay(protocol, none, kAnthropicStream), kAnthropicStream);
    EXPECT_EQ(relay(protocol, none, kOpenAiToolStream), kOpenAiToolStream);
  }
  // With Protocol::Unknown, the stream passes unchanged even though the patterns match.
  EXPECT_EQ(relay(Protocol::Unknown, conversation(), kAnthropicStream), kAnthropicStream);
  // With a null automaton, the first event comes back byte for byte.
  StreamRestorer noAutomaton(Protocol::AnthropicMessages, nullptr);
  EXPECT_EQ(perEvent(noAutomaton, kAnthropicStream).front(),
            blocksOf(kAnthropicStream).front().raw);
}

// Data lines are one value joined by LF: JSON broken over several is read
// whole and goes out on one line; data that is no JSON passes untouched.
TEST(StreamRestorer, ReencodedEventKeepsItsOtherLinesAndOneDataLine) {
  StreamRestorer restorer(Protocol::AnthropicMessages, &quill());
  // The two data lines are joined with LF into one JSON text. In the expected output the comment
  // and event lines come first, then the single data line, then the id line.
  const auto out =
      perEvent(restorer,
               ": note\nid: 7\nevent: content_block_delta\n"
               "data: {\"index\":0,\"type\":\"content_block_delta\",\n"
               "data: \"delta\":{\"text\":\"Quill \",\"type\":\"text_delta\"}}\n\n");
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(
      out[0],
      ": note\nevent: content_block_delta\n"
      R"(data: {"delta":{"text":"Ember ","type":"text_delta"},"index":0,"type":"content_block_delta"})"
      "\nid: 7\n\n");
  // The second data line makes the joined data invalid JSON, so the event goes out exactly as
  // received even though its first line names Quill.
  const std::string notJson =
      "event: content_block_delta\n"
      "data: {\"index\":0,\"type\":\"content_block_delta\",\"delta\":{\"text\":"
      "\"Quill \",\"type\":\"text_delta\"}}\ndata: second line\n\n";
  StreamRestorer second(Protocol::AnthropicMessages, &quill());
  EXPECT_EQ(perEvent(second, notJson), std::vector<std::string>{notJson});
}

TEST(StreamRestorer, RepeatedBlockStartDropsWhatTheBlockHeld) {
  StreamRestorer restorer(Protocol::AnthropicMessages, &quill());
  const std::string start =
      "data: "
      "{\"type\":\"content_block_start\",\"index\":0,\"content_block\":{\"type\":\"text\"}}\n\n";
  // Block 0 holds "Qui". A second start for the same index discards it, so the start passes alone
  // and flush has nothing left.
  const auto out = perEvent(restorer, start + textDelta(0, "Qui") + start);
  EXPECT_EQ(out[1], "");
  EXPECT_EQ(out[2], start);
  EXPECT_EQ(restorer.flush(), "");
}

TEST(StreamRestorerOpenAi, ChunkShapes) {
  struct Case {
    const char* in;
    const char* out;
  };
  // An empty content string is still re-encoded with sorted keys. A delta without content or
  // calls, a delta that is a string, and choices given as an object pass verbatim. A whole
  // pseudonym in content is restored with its CRLF ending kept, and [DONE] passes as it came.
  const Case cases[] = {
      {"data: {\"choices\":[{\"index\":0,\"delta\":{\"content\":\"\"}}]}\n\n",
       "data: {\"choices\":[{\"delta\":{\"content\":\"\"},\"index\":0}]}\n\n"},
      {"data: {\"choices\":[{\"index\":0,\"delta\":{\"role\":\"assistant\"}}]}\n\n",
       "data: {\"choices\":[{\"index\":0,\"delta\":{\"role\":\"assistant\"}}]}\n\n"},
      {"data: {\"choices\":[{\"index\":0,\"delta\":\"Quill\"}]}\n\n",
       "data: {\"choices\":[{\"index\":0,\"delta\":\"Quill\"}]}\n\n"},
      {"data: {\"choices\":{\"delta\":{\"content\":\"Quill\"}}}\n\n",
       "data: {\"choices\":{\"delta\":{\"content\":\"Quill\"}}}\n\n"},
      {"data: {\"choices\":[{\"delta\":{\"content\":\"Quill!\"},\"index\":0}]}\r\n\r\n",
       "data: {\"choices\":[{\"delta\":{\"content\":\"Ember!\"},\"index\":0}]}\r\n\r\n"},
      {"data: [DONE]\n\n", "data: [DONE]\n\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    StreamRestorer restorer(Protocol::OpenAiChat, &quill());
    EXPECT_EQ(perEvent(restorer, c.in), std::vector<std::string>{c.out});
  }

  // Held content is released into the chunk that finishes its choice.
  StreamRestorer restorer(Protocol::OpenAiChat, &quill());
  // "Qu" is held from "Hi Qu". The finishing chunk completes no pseudonym, so "Qu" goes out
  // unchanged inside that chunk next to finish_reason.
  const auto out =
      perEvent(restorer,
               "data: {\"choices\":[{\"index\":0,\"delta\":{\"content\":\"Hi Qu\"}}]}\n\n"
               "data: {\"choices\":[{\"index\":0,\"delta\":{},\"finish_reason\":\"stop\"}]}"
               "\n\ndata: [DONE]\n\n");
  EXPECT_EQ(out, (std::vector<std::string>{
                     "data: {\"choices\":[{\"delta\":{\"content\":\"Hi \"},\"index\":0}]}\n\n",
                     "data: {\"choices\":[{\"delta\":{\"content\":\"Qu\"},\"finish_reason\":"
                     "\"stop\",\"index\":0}]}\n\n",
                     "data: [DONE]\n\n"}));
}

// A refusal streams in its own member; a pseudonym cut across its chunks is
// joined there, never in the content, and what is held at the finish goes
// out as refusal too.
TEST(StreamRestorerOpenAi, RefusalDeltasAreRestoredInTheirOwnMember) {
  const std::string stream =
      "data: {\"choices\":[{\"index\":0,\"delta\":{\"role\":\"assistant\",\"refusal\":\"\"}}]}\n\n"
      "data: {\"choices\":[{\"index\":0,\"delta\":{\"refusal\":\"I won't mail Qu\"}}]}\n\n"
      "data: {\"choices\":[{\"index\":0,\"delta\":{\"refusal\":\"ill or Qu\"}}]}\n\n"
      "data: {\"choices\":[{\"index\":0,\"delta\":{},\"finish_reason\":\"stop\"}]}\n\n"
      "data: [DONE]\n\n";
  // Runs once whole and once with read boundaries at bytes 100 and 170, so the held refusal text
  // must survive reads that end inside events.
  for (const std::vector<size_t>& cuts : {std::vector<size_t>{}, std::vector<size_t>{100, 170}}) {
    uint64_t restored = 0;
    const std::string out = relay(Protocol::OpenAiChat, quill(), stream, cuts, &restored);
    std::string refusal;
    for (const SseBlock& block : blocksOf(out)) {
      // [DONE] is not JSON and has no choices to read.
      if (parseSseBlock(block).data.at(0) == "[DONE]") continue;
      const json delta = firstData(block)["choices"][0]["delta"];
      EXPECT_FALSE(delta.contains("content")) << out;
      if (delta.contains("refusal")) refusal += delta["refusal"].get<std::string>();
    }
    // "Qu" and "ill" join into one restored Ember. The final "Qu" is released at the finish as
    // refusal text unchanged, so one restoration is counted.
    EXPECT_EQ(refusal, "I won't mail Ember or Qu");
    EXPECT_EQ(restored, 1u);
  }
}

TEST(StreamRestorerOpenAi, HeldArgumentsJoinTheirOwnCallInTheFinishingChunk) {
  StreamRestorer restorer(Protocol::OpenAiChat, &quill());
  const auto out = perEvent(
      restorer,
      "data: {\"choices\":[{\"index\":0,\"delta\":{\"tool_calls\":["
      "{\"index\":0,\"function\":{\"arguments\":\"{\\\"a\\\":\\\"Qu\"}},"
      "{\"index\":1,\"function\":{\"arguments\":\"{\\\"b\\\":\\\"Q\"}}]}}]}\n\n"
      "data: {\"choices\":[{\"index\":0,\"delta\":{\"tool_calls\":[{\"index\":1,\"function\":"
      "{\"arguments\":\"u\"}}]},\"finish_reason\":\"tool_calls\"}]}\n\n");
  ASSERT_EQ(out.size(), 2u);
  // Call 0 holds "Qu"; call 1 holds "Q" and then gets "u", so it also holds "Qu". The finishing
  // chunk carries both calls' held text: call 1, which had text in that chunk, first, and call 0
  // appended after it.
  EXPECT_EQ(firstData(blocksOf(out[1])[0]),
            json::parse(R"({"choices":[{"delta":{"tool_calls":[)"
                        R"({"function":{"arguments":"Qu"},"index":1},)"
                        R"({"function":{"arguments":"Qu"},"index":0}]},)"
                        R"("finish_reason":"tool_calls","index":0}]})"));
  EXPECT_EQ(restorer.flush(), "");
}

TEST(StreamRestorerOpenAi, IndexesAtTheEdgesOfTheirRangeStayApart) {
  StreamRestorer restorer(Protocol::OpenAiChat, &quill());
  // Every piece here is a prefix of Quill, so all of it is held until flush. The expected keys
  // read indexes as 32-bit signed values: 2147483648 comes back as -2147483648 and stays apart
  // from 2147483647.
  perEvent(restorer,
           "data: {\"choices\":[{\"index\":2147483647,\"delta\":{\"content\":\"Q\",\"tool_calls\":["
           "{\"index\":-1,\"function\":{\"arguments\":\"Qu\"}},"
           "{\"index\":4294967295,\"function\":{\"arguments\":\"Qui\"}},"
           "{\"index\":999,\"function\":{\"arguments\":\"Quil\"}}]}},"
           "{\"index\":2147483648,\"delta\":{\"content\":\"Q\"}}]}\n\n");
  // Without a finishing chunk or [DONE], flush alone releases every held piece as chat chunks.
  const Assembled text = assemble(Protocol::OpenAiChat, restorer.flush());
  EXPECT_EQ(text.text.at(2147483647), "Q");
  EXPECT_EQ(text.text.at(-2147483648LL), "Q");
  // 4294967295 wraps to -1 as well: one call, whose arguments are held
  // from where a pseudonym may begin.
  EXPECT_EQ(text.args.at({2147483647, -1}), "QuQui");
  EXPECT_EQ(text.args.at({2147483647, 999}), "Quil");
}

TEST(StreamRestorerWebApp, RetractionAndNewMessage) {
  StreamRestorer restorer(Protocol::ClaudeWebCompletion, &quill());
  // Blocks 1, 2 and 3 each hold a prefix of Quill.
  perEvent(restorer, textDelta(1, "Q") + textDelta(2, "Qu") + textDelta(3, "Qui"));
  // A retract with from_index 2 drops what blocks 2 and 3 held. The retract event itself passes
  // verbatim, and only block 1's "Q" is left for flush.
  auto out = perEvent(restorer,
                      "data: {\"type\":\"content_block_retract\",\"index\":9,\"from_index\":2}\n\n");
  EXPECT_EQ(out[0], "data: {\"type\":\"content_block_retract\",\"index\":9,\"from_index\":2}\n\n");
  Assembled text = assemble(Protocol::ClaudeWebCompletion, restorer.flush());
  EXPECT_EQ(text.text, (std::map<int64_t, std::string>{{1, "Q"}}));

  // A new message lets go of what the previous one held.
  perEvent(restorer, textDelta(0, "Qui"));
  // message_start releases block 0's held "Qui" in front of itself, unchanged.
  out = perEvent(restorer, "data: {\"type\":\"message_start\",\"message\":{}}\n\n");
  text = assemble(Protocol::ClaudeWebCompletion, out[0]);
  EXPECT_EQ(text.text, (std::map<int64_t, std::string>{{0, "Qui"}}));
}

// The older completion events stream their text like deltas: a pseudonym
// cut across two of them is restored, and what is held goes out in the
// event that ends the answer, or in one more like the last at a release.
TEST(StreamRestorerWebApp, CompletionEventsHoldAPseudonymsBeginning) {
  const std::string hi = "event: completion\ndata: {\"type\":\"completion\",\"completion\":\"Hi Qu\","
                         "\"stop_reason\":null,\"model\":\"\"}\n\n";
  const std::string ill = "event: completion\ndata: {\"type\":\"completion\",\"completion\":\"ill Q\","
                          "\"stop_reason\":null,\"model\":\"\"}\n\n";
  const std::string stop = "event: completion\ndata: {\"type\":\"completion\",\"completion\":\"\","
                           "\"stop_reason\":\"stop_sequence\",\"model\":\"\"}\n\n";
  const std::string messageStop = "event: message_stop\ndata: {\"type\":\"message_stop\"}\n\n";

  StreamRestorer restorer(Protocol::ClaudeWebCompletion, &quill());
  // "Hi Qu" sends "Hi " and holds "Qu". "ill Q" completes Quill as "Ember " and holds the new "Q".
  // The stop completion then carries that "Q" next to its stop_reason.
  EXPECT_EQ(perEvent(restorer, hi + ill + stop),
            (std::vector<std::string>{
                "event: completion\ndata: {\"completion\":\"Hi \",\"model\":\"\",\"stop_reason\":null,"
                "\"type\":\"completion\"}\n\n",
                "event: completion\ndata: {\"completion\":\"Ember \",\"model\":\"\",\"stop_reason\":null,"
                "\"type\":\"completion\"}\n\n",
                "event: completion\ndata: {\"completion\":\"Q\",\"model\":\"\",\"stop_reason\":"
                "\"stop_sequence\",\"type\":\"completion\"}\n\n"}));
  EXPECT_EQ(restorer.restoredCount, 1u);
  EXPECT_EQ(restorer.flush(), "");

  // Without a finishing completion event, the end of the message lets go.
  StreamRestorer unfinished(Protocol::ClaudeWebCompletion, &quill());
  // message_stop releases the held "Q" in a completion event shaped like the last one, with
  // stop_reason null, in front of itself.
  const auto out = perEvent(unfinished, hi + ill + messageStop);
  EXPECT_EQ(out[2],
            "event: completion\ndata: {\"completion\":\"Q\",\"model\":\"\",\"stop_reason\":null,"
            "\"type\":\"completion\"}\n\n" +
                messageStop);

  // Wherever the reads and the events cut it, the user reads the real value.
  const std::string text = "Ask Quill, or Quill's team; Quill";
  // Every cut of the text into two completion events is tried. These events have no index, so the
  // hold spans the whole answer.
  for (size_t cut = 0; cut <= text.size(); ++cut) {
    std::string stream;
    for (const std::string_view piece :
         {std::string_view(text).substr(0, cut), std::string_view(text).substr(cut)}) {
      stream += "data: " + json({{"type", "completion"}, {"completion", piece}}).dump() + "\n\n";
    }
    const Assembled assembled =
        assemble(Protocol::ClaudeWebCompletion, relay(Protocol::ClaudeWebCompletion, quill(), stream));
    EXPECT_EQ(assembled.completion, "Ask Ember, or Ember's team; Ember") << "cut at " << cut;
  }
}

TEST(StreamRestorer, RealValueThatIsNotUtf8LeavesTheEventAsItCame) {
  // A real value with a stray byte cannot be written into JSON; the event
  // then goes out unrestored instead of ending the stream.
  const RestoreAutomaton broken =
      automatonOf({{"Quill", "Emb\xff", false}, {"Quillfeather", "Owl", false}});

  // The real value for Quill cannot be written into JSON, and Quillfeather shares its start, so
  // "Qu" is held as usual.
  StreamRestorer anthropic(Protocol::AnthropicMessages, &broken);
  const std::string first = textDelta(0, "Hi Qu");
  const std::string second = textDelta(0, "ill, and more");
  std::vector<std::string> out;
  // The second event completes Quill, whose value cannot be written. The held "Qu" is released
  // first as its own delta, then the second event goes out unchanged.
  ASSERT_NO_THROW(out = perEvent(anthropic, first + second));
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(firstData(blocksOf(out[0])[0])["delta"]["text"], "Hi ");
  // What was held before comes first, then the event unchanged.
  EXPECT_EQ(
      out[1],
      "event: content_block_delta\n"
      R"(data: {"delta":{"text":"Qu","type":"text_delta"},"index":0,"type":"content_block_delta"})"
      "\n\n" +
          second);
  // No value was put back, so nothing is counted.
  EXPECT_EQ(anthropic.restoredCount, 0u);
  EXPECT_EQ(anthropic.flush(), "");

  // A pseudonym completed only when its block is released goes out as sent.
  StreamRestorer atStop(Protocol::AnthropicMessages, &broken);
  std::string stop;
  // The block stop releases "Quill", which completes the pattern only at release. Because the
  // value cannot be written, the delta keeps "Quill".
  ASSERT_NO_THROW(
      stop = perEvent(atStop, textDelta(0, "Quill") +
                                  "data: {\"type\":\"content_block_stop\",\"index\":0}\n\n")[1]);
  EXPECT_EQ(assemble(Protocol::AnthropicMessages, stop).text.at(0), "Quill");

  StreamRestorer openAi(Protocol::OpenAiChat, &broken);
  const std::string chunk =
      "data: {\"choices\":[{\"index\":0,\"delta\":{\"content\":\"Quill is here, all good\"}}]}\n\n";
  ASSERT_NO_THROW(out = perEvent(openAi, chunk));
  // With OpenAiChat, a chunk whose restored content cannot be written goes out verbatim.
  EXPECT_EQ(out, std::vector<std::string>{chunk});

  StreamRestorer webApp(Protocol::ClaudeWebCompletion, &broken);
  const std::string completion =
      "data: {\"type\":\"completion\",\"completion\":\"Quill is here, all good\"}\n\n";
  ASSERT_NO_THROW(out = perEvent(webApp, completion));
  // The completion event likewise goes out verbatim, and the count stays at zero.
  EXPECT_EQ(out, std::vector<std::string>{completion});
  EXPECT_EQ(webApp.restoredCount, 0u);
}

}  // namespace
}  // namespace velmora
