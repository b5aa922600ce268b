/*
 * Tests UsageExtractor, which reads a response's model, token usage, stop reason, error type and
 * message, final-event flag and tool calls for a given Protocol. It is fed one of two ways: SSE
 * blocks from SseParser one by one, or one parsed JSON body. extractStream and extractBody drive
 * those two paths, and expectSame compares every extracted field, so tests can require two ways of
 * reading to agree. The cases cover each protocol's event shapes and ends, members of the wrong
 * type, repeated members, integer edges, deep nesting and the bound on tool slots. They also check
 * that reading raw text, or skipping events without parsing them, gives what reading the parsed
 * document gives.
 */
#include "observe/tests/strict_json_edges.h"
#include "observe/usage_extractor.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "observe/json_members.h"

namespace velmora {
namespace usage_extractor_test {

// Feeds blocks as a client would: feed returns each complete event, and finish returns a last
// event left without a closing blank line, if there is one.
UsageExtractor extractStream(Protocol protocol, const std::string& stream) {
  UsageExtractor extractor(protocol);
  SseParser parser;
  for (const auto& block : parser.feed(stream)) extractor.feedSseBlock(block);
  if (auto rest = parser.finish()) extractor.feedSseBlock(*rest);
  return extractor;
}

// The non-streamed path: the body is parsed by parseJsonStrict and fed as one document.
UsageExtractor extractBody(Protocol protocol, const std::string& body) {
  UsageExtractor extractor(protocol);
  extractor.feedJson(parseJsonStrict(body));
  return extractor;
}

// Each value gets the same event name, x, so these tests pass only if the extractor takes the
// event type from the data, not from the event line.
std::string sse(const std::vector<std::string>& data) {
  std::string stream;
  for (const auto& value : data) stream += "event: x\ndata: " + value + "\n\n";
  return stream;
}

// Compares every field the tests read. Tool calls are compared position by position.
void expectSame(const UsageExtractor& a, const UsageExtractor& b) {
  EXPECT_EQ(a.model, b.model);
  EXPECT_EQ(a.usage.input_tokens, b.usage.input_tokens);
  EXPECT_EQ(a.usage.output_tokens, b.usage.output_tokens);
  EXPECT_EQ(a.usage.cache_read_tokens, b.usage.cache_read_tokens);
  EXPECT_EQ(a.usage.cache_write_tokens, b.usage.cache_write_tokens);
  EXPECT_EQ(a.usage.reasoning_tokens, b.usage.reasoning_tokens);
  EXPECT_EQ(a.usage.input_includes_cached, b.usage.input_includes_cached);
  EXPECT_EQ(a.stop_reason, b.stop_reason);
  EXPECT_EQ(a.error_type, b.error_type);
  EXPECT_EQ(a.error_message, b.error_message);
  EXPECT_EQ(a.final_event, b.final_event);
  // ASSERT, so the loop below never indexes past the shorter list.
  ASSERT_EQ(a.tool_calls.size(), b.tool_calls.size());
  for (size_t i = 0; i < a.tool_calls.size(); ++i) {
    EXPECT_EQ(a.tool_calls[i].name, b.tool_calls[i].name);
    EXPECT_EQ(a.tool_calls[i].argument_bytes, b.tool_calls[i].argument_bytes);
  }
}

TEST(TokenUsage, FreshAndTotalInput) {
  struct Case {
    std::optional<int64_t> input;
    std::optional<int64_t> cache_read;
    bool includes_cached;
    std::optional<int64_t> fresh;
    std::optional<int64_t> total;
  };
  // Missing input gives no fresh or total input, even with a cache count. When input excludes
  // cached tokens, fresh is input and total adds the cache reads, so 20 and 100 give 120. When it
  // includes them, fresh is input minus cache reads, floored at 0: 1000 and 800 give 200, and 100
  // and 900 give 0, with a total of 100.
  const Case cases[] = {
      {std::nullopt, 100, false, std::nullopt, std::nullopt},
      {std::nullopt, 100, true, std::nullopt, std::nullopt},
      {20, 100, false, 20, 120},
      {20, std::nullopt, false, 20, 20},
      {1000, 800, true, 200, 1000},
      {1000, std::nullopt, true, 1000, 1000},
      {800, 800, true, 0, 800},
      {100, 900, true, 0, 100},
  };
  for (const auto& c : cases) {
    TokenUsage usage;
    usage.input_tokens = c.input;
    usage.cache_read_tokens = c.cache_read;
    usage.cache_write_tokens = 55;  // never part of either
    usage.input_includes_cached = c.includes_cached;
    EXPECT_EQ(usage.inputFresh(), c.fresh);
    EXPECT_EQ(usage.inputTotal(), c.total);
  }
  // hasAny is false only when every count is unset. A reasoning count of 0 still counts as
  // present.
  EXPECT_FALSE(TokenUsage{}.hasAny());
  TokenUsage reasoning_only;
  reasoning_only.reasoning_tokens = 0;
  EXPECT_TRUE(reasoning_only.hasAny());
}

TEST(UsageExtractor, AnthropicStreamUsageIsOverwrittenNotSummed) {
  // message_start gives 20 input, 100 cache read, 50 cache write and 1 output. message_delta's 300
  // replaces the 1; it is not added to make 301.
  const auto extractor = extractStream(
      Protocol::AnthropicMessages,
      sse({R"({"type":"message_start","message":{"id":"m","model":"claude-x","stop_reason":null,)"
           R"("usage":{"input_tokens":20,"cache_read_input_tokens":100,)"
           R"("cache_creation_input_tokens":50,"output_tokens":1}}})",
           R"({"type":"ping"})",
           R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"Hi"}})",
           R"({"type":"message_delta","delta":{"stop_reason":"end_turn"},"usage":{"output_tokens":300}})",
           R"({"type":"message_stop"})"}));
  EXPECT_EQ(extractor.model, "claude-x");
  EXPECT_EQ(extractor.usage.input_tokens, 20);
  EXPECT_EQ(extractor.usage.cache_read_tokens, 100);
  EXPECT_EQ(extractor.usage.cache_write_tokens, 50);
  EXPECT_EQ(extractor.usage.output_tokens, 300);
  // This protocol reports cache reads outside input_tokens, so total input is 20 + 100 = 120.
  EXPECT_FALSE(extractor.usage.input_includes_cached);
  EXPECT_EQ(extractor.usage.reasoning_tokens, std::nullopt);
  EXPECT_EQ(extractor.usage.inputFresh(), 20);
  EXPECT_EQ(extractor.usage.inputTotal(), 120);
  EXPECT_EQ(extractor.stop_reason, "end_turn");
  EXPECT_TRUE(extractor.tool_calls.empty());
}

TEST(UsageExtractor, AnthropicStreamToolCallsFromBlockStartsAndFragments) {
  // Only tool_use and server_tool_use blocks become calls, in order, so the text block at index 0
  // adds none.
  const auto extractor = extractStream(
      Protocol::AnthropicMessages,
      sse({R"({"type":"content_block_start","index":0,"content_block":{"type":"text","text":""}})",
           R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"x"}})",
           R"({"type":"content_block_start","index":1,"content_block":{"type":"tool_use","id":"t","name":"get_weather","input":{}}})",
           R"({"type":"content_block_delta","index":1,"delta":{"type":"input_json_delta","partial_json":"{\"a\":"}})",
           R"({"type":"content_block_delta","index":1,"delta":{"type":"input_json_delta","partial_json":"\"Paris\"}"}})",
           R"({"type":"content_block_start","index":2,"content_block":{"type":"server_tool_use","name":"web_search"}})",
           R"({"type":"content_block_delta","index":2,"delta":{"type":"input_json_delta","partial_json":7}})"}));
  ASSERT_EQ(extractor.tool_calls.size(), 2u);
  EXPECT_EQ(extractor.tool_calls[0].name, "get_weather");
  // `{"a":` is 5 bytes and `"Paris"}` is 8.
  EXPECT_EQ(extractor.tool_calls[0].argument_bytes, 5 + 8);
  EXPECT_EQ(extractor.tool_calls[1].name, "web_search");
  // A partial_json that is not a string, here 7, adds no bytes.
  EXPECT_EQ(extractor.tool_calls[1].argument_bytes, 0);
}

TEST(UsageExtractor, AnthropicWholeBodyCountsCompactInputSize) {
  // Spacing, escapes and non-ASCII text, so only a size measured on the compact dump can match.
  const std::string input =
      R"({"city": "Zürich",  "n": [1, -2, 3.5, 1e3, true, null, {}], "q": "a\"b\\c\n\u0001/é"})";
  const auto extractor = extractBody(
      Protocol::AnthropicMessages,
      R"({"type":"message","model":"claude-y","stop_reason":"tool_use",)"
      R"("usage":{"input_tokens":10,"output_tokens":4},"content":[)"
      R"({"type":"text","text":"hi"},{"type":"server_tool_use","name":"s","input":{}},)"
      R"({"type":"tool_use","name":"lookup","input":)" + input + R"(},)"
      R"({"type":"tool_use","name":"noop","input":"x"},{"type":"tool_use","name":"bare"}]})");
  EXPECT_EQ(extractor.model, "claude-y");
  EXPECT_EQ(extractor.stop_reason, "tool_use");
  EXPECT_EQ(extractor.usage.input_tokens, 10);
  EXPECT_EQ(extractor.usage.output_tokens, 4);
  ASSERT_EQ(extractor.tool_calls.size(), 3u);
  EXPECT_EQ(extractor.tool_calls[0].name, "lookup");
  // Argument size is the compact dump of the parsed input, not the length of its source text.
  EXPECT_EQ(extractor.tool_calls[0].argument_bytes,
            static_cast<int64_t>(nlohmann::json::parse(input).dump().size()));
  // A string input counts as its dumped form with quotes: "x" is 3 bytes.
  EXPECT_EQ(extractor.tool_calls[1].argument_bytes, 3);
  EXPECT_EQ(extractor.tool_calls[2].name, "bare");
  // A tool_use with no input has 0 argument bytes.
  EXPECT_EQ(extractor.tool_calls[2].argument_bytes, 0);
}

TEST(UsageExtractor, CompactInputSizeMatchesTheLibraryDump) {
  // Integers at the signed and unsigned 64-bit edges, floats, control characters, non-ASCII keys
  // and a surrogate pair: the measured size must equal nlohmann::json's dump length for each.
  const char* inputs[] = {
      "{}", "[]", "null", "0", "-9223372036854775808", "18446744073709551615", "1.5e-7",
      "[1.0,0.1,-0.0,1e300]", R"("\u001f\u007f\b\f\n\r\t")", R"({"ü":{"":[[],{}]}})",
      R"(["😀","\ud83d\ude00"])", R"({"a":[true,false,null,{"b":"c"}]})",
  };
  for (const char* input : inputs) {
    SCOPED_TRACE(input);
    const auto value = nlohmann::json::parse(input);
    // Wraps the value as the input of one tool_use block in a whole body.
    nlohmann::json body = {{"content", {{{"type", "tool_use"}, {"input", value}}}}};
    UsageExtractor extractor(Protocol::AnthropicMessages);
    extractor.feedJson(body);
    ASSERT_EQ(extractor.tool_calls.size(), 1u);
    EXPECT_EQ(extractor.tool_calls[0].argument_bytes, static_cast<int64_t>(value.dump().size()));
  }
}

TEST(UsageExtractor, CompactInputSizeNeverThrowsOrRecursesTooDeep) {
  // A document built in memory can hold bytes a dump would refuse.
  nlohmann::json body = {
      {"content", {{{"type", "tool_use"}, {"input", {{"k", std::string("a\xff\xfe")}}}}}}};
  UsageExtractor invalid(Protocol::AnthropicMessages);
  EXPECT_NO_THROW(invalid.feedJson(body));
  ASSERT_EQ(invalid.tool_calls.size(), 1u);
  // Each byte is counted once and the count never throws.
  EXPECT_EQ(invalid.tool_calls[0].argument_bytes, 11);  // {"k":"a??"}

  // 200000 nested arrays: measuring must finish and count 2 bytes per level.
  const int depth = 200000;
  const std::string nested = std::string(depth, '[') + std::string(depth, ']');
  const auto deep = extractBody(Protocol::AnthropicMessages,
                                R"({"content":[{"type":"tool_use","input":)" + nested + "}]}");
  ASSERT_EQ(deep.tool_calls.size(), 1u);
  EXPECT_EQ(deep.tool_calls[0].argument_bytes, 2 * depth);
}

TEST(UsageExtractor, AnthropicErrorEvents) {
  struct Case {
    const char* data;
    const char* error_type;
  };
  // error_type comes from error.type only when it is a string. A missing, non-string or non-object
  // error falls back to the plain "error".
  const Case cases[] = {
      {R"({"type":"error","error":{"type":"overloaded_error","message":"busy"}})",
       "overloaded_error"},
      {R"({"type":"error"})", "error"},
      {R"({"type":"error","error":{"type":5}})", "error"},
      {R"({"type":"error","error":"text"})", "error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.data);
    // Each case is a stream of one error event.
    const auto extractor = extractStream(Protocol::AnthropicMessages, sse({c.data}));
    EXPECT_EQ(extractor.error_type, c.error_type);
  }
  // Nothing else is read from an error event.
  const auto body = extractBody(Protocol::AnthropicMessages,
                                R"({"type":"error","model":"m","usage":{"input_tokens":1}})");
  EXPECT_EQ(body.model, "");
  EXPECT_FALSE(body.usage.hasAny());
}

TEST(UsageExtractor, MembersOfTheWrongTypeCountAsMissing) {
  // The second message_start repeats every member with the wrong type, and none of those replace
  // what the first one gave. The negative cache_read_input_tokens is still an integer and is kept.
  // A delta and usage that are not objects are ignored.
  const auto extractor = extractStream(
      Protocol::AnthropicMessages,
      sse({R"({"type":"message_start","message":{"model":"m","usage":{"input_tokens":5,"output_tokens":1}}})",
           R"({"type":"message_start","message":{"model":7,"stop_reason":false,)"
           R"("usage":{"input_tokens":"9","output_tokens":2.0,"cache_read_input_tokens":-3}}})",
           R"({"type":"message_delta","usage":[1],"delta":"x"})",
           R"({"type":"content_block_start","index":"1","content_block":{"type":"tool_use","name":3}})"}));
  EXPECT_EQ(extractor.model, "m");
  EXPECT_EQ(extractor.stop_reason, std::nullopt);
  EXPECT_EQ(extractor.usage.input_tokens, 5);
  EXPECT_EQ(extractor.usage.output_tokens, 1);
  EXPECT_EQ(extractor.usage.cache_read_tokens, -3);
  ASSERT_EQ(extractor.tool_calls.size(), 1u);
  EXPECT_EQ(extractor.tool_calls[0].name, "");
}

TEST(UsageExtractor, DataThatIsNotOneJsonObjectChangesNothing) {
  // Every data value here is something other than one JSON object: [DONE], plain text, an object
  // split over two lines with trailing text, an array, an object with trailing text, a byte that
  // is not valid UTF-8, a data field with no value, and a comment line.
  const std::string stream =
      "data: [DONE]\n\n"
      "data: not json\n\n"
      "data: {\"type\":\"message_start\",\n"
      "data: \"message\":{\"model\":\"split\"}} and more\n\n"
      "data: [{\"model\":\"array\"}]\n\n"
      "data: {\"model\":\"m\"} trailing\n\n"
      "data: {\"model\":\"bad\xff\"}\n\n"
      "data\n\n"
      ": {\"model\":\"comment\"}\n\n";
  // The same stream must leave every protocol's extractor empty apart from that flag.
  for (const Protocol protocol : {Protocol::AnthropicMessages, Protocol::OpenAiChat,
                                  Protocol::OpenAiResponses, Protocol::ClaudeWebCompletion}) {
    SCOPED_TRACE(protocolName(protocol));
    const auto extractor = extractStream(protocol, stream);
    // Only [DONE] says something: that a Chat stream reached its end.
    UsageExtractor expected(protocol);
    // [DONE] is a final event only for OpenAiChat.
    expected.final_event = protocol == Protocol::OpenAiChat;
    expectSame(extractor, expected);
  }
}

// An event's data lines are one value joined by LF, as a client reads them:
// a provider may break its JSON over several.
TEST(UsageExtractor, EventDataOverSeveralLinesIsReadAsOne) {
  struct Case {
    Protocol protocol;
    std::string stream;
  };
  // The Messages case mixes LF and CRLF events in one stream. Every case ends with its protocol's
  // final event, so final_event must be true.
  const Case cases[] = {
      {Protocol::AnthropicMessages,
       "event: message_start\ndata: {\"type\":\"message_start\",\"message\":\n"
       "data: {\"model\":\"m\",\"usage\":{\"input_tokens\":5}}}\n\n"
       "event: message_delta\r\ndata: {\"type\":\"message_delta\",\r\ndata: \"delta\":{\"stop_reason\":\"end_turn\"},"
       "\r\ndata: \"usage\":{\"output_tokens\":3}}\r\n\r\n"
       "event: message_stop\ndata: {\"type\":\n"
       "data: \"message_stop\"}\n\n"},
      {Protocol::OpenAiChat,
       "data: {\"model\":\"m\",\"choices\":[{\"index\":0,\"delta\":{},\n"
       "data: \"finish_reason\":\"end_turn\"}],\"usage\":{\"prompt_tokens\":5,\n"
       "data: \"completion_tokens\":3}}\n\n"
       "data: [DONE]\n\n"},
      {Protocol::OpenAiResponses,
       "event: response.completed\ndata: {\"type\":\"response.completed\",\"response\":{\"model\":\"m\",\n"
       "data: \"status\":\"completed\",\"usage\":{\"input_tokens\":5,\"output_tokens\":3}}}\n\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(protocolName(c.protocol));
    const auto extractor = extractStream(c.protocol, c.stream);
    EXPECT_EQ(extractor.model, "m");
    EXPECT_EQ(extractor.usage.input_tokens, 5);
    EXPECT_EQ(extractor.usage.output_tokens, 3);
    EXPECT_TRUE(extractor.final_event);
  }
}

TEST(UsageExtractor, UnknownProtocolExtractsNothing) {
  const std::string body =
      R"({"type":"message","model":"m","usage":{"input_tokens":1,"prompt_tokens":2},)"
      R"("error":{"type":"e"},"choices":[{"finish_reason":"stop"}]})";
  // Protocol::Unknown reads nothing by either path, even members that every other protocol would
  // read.
  const UsageExtractor empty(Protocol::Unknown);
  expectSame(extractStream(Protocol::Unknown, sse({body})), empty);
  expectSame(extractBody(Protocol::Unknown, body), empty);
  EXPECT_EQ(extractBody(Protocol::Unknown, body).model, "");
}

TEST(UsageExtractor, OpenAiChatStreamUsageFromTheLastChunk) {
  // The model is the last chunk's. The stop reason is the choice's finish_reason. A null usage is
  // ignored until the last chunk, whose choices are empty, carries the counts.
  const auto extractor = extractStream(
      Protocol::OpenAiChat,
      sse({R"({"model":"gpt-a","choices":[{"index":0,"delta":{"content":"Hi"},"finish_reason":null}],"usage":null})",
           R"({"model":"gpt-b","choices":[{"index":0,"delta":{},"finish_reason":"stop"}],"usage":null})",
           R"({"model":"gpt-b","choices":[],"usage":{"prompt_tokens":1000,"completion_tokens":50,)"
           R"("prompt_tokens_details":{"cached_tokens":800},"completion_tokens_details":{"reasoning_tokens":12}}})",
           "[DONE]"}));
  EXPECT_EQ(extractor.model, "gpt-b");
  EXPECT_EQ(extractor.stop_reason, "stop");
  // Chat input includes cached tokens, so fresh input is 1000 - 800 = 200.
  EXPECT_TRUE(extractor.usage.input_includes_cached);
  EXPECT_EQ(extractor.usage.input_tokens, 1000);
  EXPECT_EQ(extractor.usage.output_tokens, 50);
  EXPECT_EQ(extractor.usage.cache_read_tokens, 800);
  EXPECT_EQ(extractor.usage.reasoning_tokens, 12);
  EXPECT_EQ(extractor.usage.cache_write_tokens, std::nullopt);
  EXPECT_EQ(extractor.usage.inputFresh(), 200);
  EXPECT_EQ(extractor.usage.inputTotal(), 1000);

  // With no usage anywhere, input_includes_cached stays false, so the flag is set only when usage
  // is read.
  const auto no_usage = extractStream(
      Protocol::OpenAiChat,
      sse({R"({"model":"gpt-a","choices":[{"delta":{"content":"Hi"}}],"usage":null})"}));
  EXPECT_FALSE(no_usage.usage.hasAny());
  EXPECT_FALSE(no_usage.usage.input_includes_cached);
}

TEST(UsageExtractor, OpenAiChatStreamToolCallsByIndex) {
  // Fragments join by their index. A later empty name does not replace alpha, and arguments add
  // up.
  const auto extractor = extractStream(
      Protocol::OpenAiChat,
      sse({R"({"choices":[{"delta":{"tool_calls":[{"index":0,"function":{"name":"alpha","arguments":""}}]}}]})",
           R"({"choices":[{"delta":{"tool_calls":[{"index":1,"function":{"name":"beta","arguments":"{\"x\""}}]}}]})",
           R"({"choices":[{"delta":{"tool_calls":[{"index":0,"function":{"name":"","arguments":"{}"}}]}}]})",
           R"({"choices":[{"delta":{"tool_calls":[{"index":1,"function":{"arguments":":1}"}}]}}]})",
           R"({"choices":[{"delta":{"tool_calls":[{"index":-4,"function":{"arguments":"abc"}}]}}]})"}));
  ASSERT_EQ(extractor.tool_calls.size(), 2u);
  EXPECT_EQ(extractor.tool_calls[0].name, "alpha");
  // Index 0 gets 0 + 2 bytes, and the -4 fragment adds its 3 bytes to the same call.
  EXPECT_EQ(extractor.tool_calls[0].argument_bytes, 2 + 3);  // a negative index counts as 0
  EXPECT_EQ(extractor.tool_calls[1].name, "beta");
  // `{"x"` is 4 bytes and `:1}` is 3.
  EXPECT_EQ(extractor.tool_calls[1].argument_bytes, 4 + 3);
}

TEST(UsageExtractor, OpenAiChatWholeBodyCountsToolCallsByPosition) {
  // In a whole body, calls are taken by their position in message.tool_calls, with no index member
  // needed.
  const auto extractor = extractBody(
      Protocol::OpenAiChat,
      R"({"model":"gpt-c","choices":[{"index":0,"finish_reason":"tool_calls","message":{"tool_calls":[)"
      R"({"id":"a","type":"function","function":{"name":"one","arguments":"{}"}},)"
      R"({"id":"b","type":"function","function":{"name":"two","arguments":"{\"k\":1}"}},)"
      R"({"id":"c","type":"function","function":{"name":"three","arguments":""}}]}}],)"
      R"("usage":{"prompt_tokens":30,"completion_tokens":5}})");
  EXPECT_EQ(extractor.model, "gpt-c");
  EXPECT_EQ(extractor.stop_reason, "tool_calls");
  ASSERT_EQ(extractor.tool_calls.size(), 3u);
  EXPECT_EQ(extractor.tool_calls[0].name, "one");
  EXPECT_EQ(extractor.tool_calls[0].argument_bytes, 2);
  EXPECT_EQ(extractor.tool_calls[1].name, "two");
  // `{"k":1}` is 7 bytes.
  EXPECT_EQ(extractor.tool_calls[1].argument_bytes, 7);
  EXPECT_EQ(extractor.tool_calls[2].name, "three");
  EXPECT_EQ(extractor.usage.inputFresh(), 30);
}

TEST(UsageExtractor, ToolIndicesBeyondTheSlotBoundAreNotRecorded) {
  const auto extractor = extractStream(
      Protocol::OpenAiChat,
      sse({R"({"choices":[{"delta":{"tool_calls":[{"index":3000000000,"function":{"name":"huge","arguments":"x"}}]}}]})",
           R"({"choices":[{"delta":{"tool_calls":[{"index":1024,"function":{"name":"over","arguments":"x"}}]}}]})",
           R"({"choices":[{"delta":{"tool_calls":[{"index":1023,"function":{"name":"last","arguments":"xy"}}]}}]})"}));
  ASSERT_EQ(extractor.tool_calls.size(), 1u);
  EXPECT_EQ(extractor.tool_calls[0].name, "last");
  EXPECT_EQ(extractor.tool_calls[0].argument_bytes, 2);

  const auto anthropic = extractStream(
      Protocol::AnthropicMessages,
      sse({R"({"type":"content_block_start","index":9000000000000,"content_block":{"type":"tool_use","name":"n"}})",
           R"({"type":"content_block_delta","index":9000000000000,"delta":{"type":"input_json_delta","partial_json":"{}"}})"}));
  EXPECT_TRUE(anthropic.tool_calls.empty());

  UsageExtractor direct(Protocol::Unknown);
  // toolCallAt returns a writable element even for an index out of range, but writes to it never
  // reach tool_calls.
  direct.toolCallAt(kMaxToolSlots).name = "ignored";
  // Called directly, -1 is out of range. Unlike the Chat stream reader, this does not map a
  // negative index to 0.
  direct.toolCallAt(-1).argument_bytes = 5;
  EXPECT_TRUE(direct.tool_calls.empty());
  // The same index returns the same element and adds a single call.
  EXPECT_EQ(&direct.toolCallAt(3), &direct.toolCallAt(3));
  EXPECT_EQ(direct.tool_calls.size(), 1u);
}

TEST(UsageExtractor, ErrorMemberOfTheOpenAiProtocols) {
  for (const Protocol protocol : {Protocol::OpenAiChat, Protocol::OpenAiResponses}) {
    SCOPED_TRACE(protocolName(protocol));
    // A string error.type becomes error_type, an error object without a type gives "error", and a
    // bare string error gives no error_type.
    EXPECT_EQ(extractBody(protocol, R"({"error":{"type":"invalid_request_error","message":"m"}})")
                  .error_type,
              "invalid_request_error");
    EXPECT_EQ(extractBody(protocol, R"({"error":{"message":"m"}})").error_type, "error");
    EXPECT_EQ(extractBody(protocol, R"({"error":"text"})").error_type, std::nullopt);
  }
}

// How a stream ended, as each protocol says it: its final event, or the
// provider's error event with the provider's own words.
TEST(UsageExtractor, StreamEndsAndErrorEvents) {
  struct Case {
    const char* name;
    Protocol protocol;
    std::vector<std::string> data;
    bool final_event;
    std::optional<std::string> error_type;
    std::optional<std::string> error_message;
  };
  // Messages and Chat streams are final only on message_stop and [DONE], and [DONE] means nothing
  // to the Messages protocol. Responses ends on response.completed or response.incomplete. An
  // error event there gives code and message, and response.failed takes them from response.error.
  // A bare Chat error string gives only the message.
  const Case cases[] = {
      {"anthropic, whole", Protocol::AnthropicMessages,
       {R"({"type":"message_start","message":{"model":"c"}})", R"({"type":"message_stop"})"}, true, {}, {}},
      {"anthropic, no message_stop", Protocol::AnthropicMessages,
       {R"({"type":"message_start","message":{"model":"c"}})", R"({"type":"message_delta","delta":{}})"}, false, {},
       {}},
      {"anthropic, overloaded", Protocol::AnthropicMessages,
       {R"({"type":"error","error":{"type":"overloaded_error","message":"Overloaded"}})"}, false,
       "overloaded_error", "Overloaded"},
      {"anthropic, error without words", Protocol::AnthropicMessages, {R"({"type":"error"})"}, false, "error", {}},
      {"chat, whole", Protocol::OpenAiChat, {R"({"choices":[]})", "[DONE]"}, true, {}, {}},
      {"chat, no [DONE]", Protocol::OpenAiChat, {R"({"choices":[{"finish_reason":"stop"}]})"}, false, {}, {}},
      {"chat, error data", Protocol::OpenAiChat,
       {R"({"choices":[]})", R"({"error":{"message":"The server had an error","type":"server_error"}})"}, false,
       "server_error", "The server had an error"},
      {"chat, a compatible server's bare error", Protocol::OpenAiChat, {R"({"error":"model not loaded"})"}, false, {},
       "model not loaded"},
      {"chat, [DONE] in another protocol", Protocol::AnthropicMessages, {"[DONE]"}, false, {}, {}},
      {"responses, completed", Protocol::OpenAiResponses,
       {R"({"type":"response.created","response":{"status":"in_progress"}})",
        R"({"type":"response.completed","response":{"status":"completed"}})"},
       true, {}, {}},
      {"responses, incomplete at the caller's limit", Protocol::OpenAiResponses,
       {R"({"type":"response.incomplete","response":{"status":"incomplete"}})"}, true, {}, {}},
      {"responses, no final event", Protocol::OpenAiResponses,
       {R"({"type":"response.created","response":{"status":"in_progress"}})",
        R"({"type":"response.output_text.delta","delta":"x"})"},
       false, {}, {}},
      {"responses, error event", Protocol::OpenAiResponses,
       {R"({"type":"error","code":"rate_limit_exceeded","message":"Slow down","param":null,"sequence_number":2})"},
       false, "rate_limit_exceeded", "Slow down"},
      {"responses, response.failed", Protocol::OpenAiResponses,
       {R"({"type":"response.failed","response":{"status":"failed","error":{"code":"server_error","message":"Failed"}}})"},
       false, "server_error", "Failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const UsageExtractor extractor = extractStream(c.protocol, sse(c.data));
    EXPECT_EQ(extractor.final_event, c.final_event);
    EXPECT_EQ(extractor.error_type, c.error_type);
    EXPECT_EQ(extractor.error_message, c.error_message);
  }
  // ClaudeWebCompletion has no final event, so its name is empty.
  EXPECT_EQ(finalEventName(Protocol::AnthropicMessages), "message_stop");
  EXPECT_EQ(finalEventName(Protocol::OpenAiChat), "[DONE]");
  EXPECT_EQ(finalEventName(Protocol::OpenAiResponses), "response.completed");
  EXPECT_EQ(finalEventName(Protocol::ClaudeWebCompletion), "");
}

TEST(UsageExtractor, OpenAiResponsesStreamReadsResponseObjects) {
  // Only the completed response's output list defines tool calls: the earlier output_item.added
  // and its arguments delta leave nothing. Text deltas that contain member names change nothing.
  // Model and status come from the last response object.
  const auto extractor = extractStream(
      Protocol::OpenAiResponses,
      sse({R"({"type":"response.created","response":{"model":"gpt-r","status":"in_progress","usage":null,"output":[]}})",
           R"({"type":"response.output_item.added","item":{"type":"function_call","name":"early","arguments":""}})",
           R"({"type":"response.function_call_arguments.delta","delta":"{\"a\":1}"})",
           R"({"type":"response.output_text.delta","delta":"usage output error response"})",
           R"({"type":"response.completed","response":{"model":"gpt-r2","status":"completed",)"
           R"("usage":{"input_tokens":400,"output_tokens":30,"input_tokens_details":{"cached_tokens":100},)"
           R"("output_tokens_details":{"reasoning_tokens":8}},"output":[)"
           R"({"type":"reasoning"},{"type":"function_call","name":"f","arguments":"{\"a\":1}"},)"
           R"({"type":"message"},{"type":"function_call","name":"","arguments":"{}"}]}})"}));
  EXPECT_EQ(extractor.model, "gpt-r2");
  EXPECT_EQ(extractor.stop_reason, "completed");
  EXPECT_TRUE(extractor.usage.input_includes_cached);
  EXPECT_EQ(extractor.usage.input_tokens, 400);
  EXPECT_EQ(extractor.usage.output_tokens, 30);
  EXPECT_EQ(extractor.usage.cache_read_tokens, 100);
  EXPECT_EQ(extractor.usage.reasoning_tokens, 8);
  // Responses input includes cached tokens: 400 - 100 = 300.
  EXPECT_EQ(extractor.usage.inputFresh(), 300);
  ASSERT_EQ(extractor.tool_calls.size(), 2u);
  EXPECT_EQ(extractor.tool_calls[0].name, "f");
  EXPECT_EQ(extractor.tool_calls[0].argument_bytes, 7);
  EXPECT_EQ(extractor.tool_calls[1].name, "");
  EXPECT_EQ(extractor.tool_calls[1].argument_bytes, 2);
}

TEST(UsageExtractor, OpenAiResponsesWholeBody) {
  // A whole Responses body is read at the top level. Its status becomes the stop reason, and input
  // again includes cached tokens.
  const auto extractor = extractBody(
      Protocol::OpenAiResponses,
      R"({"id":"r","model":"gpt-w","status":"incomplete","output":[],"usage":{"input_tokens":9}})");
  EXPECT_EQ(extractor.model, "gpt-w");
  EXPECT_EQ(extractor.stop_reason, "incomplete");
  EXPECT_EQ(extractor.usage.input_tokens, 9);
  EXPECT_TRUE(extractor.usage.input_includes_cached);

  // A body with only model and status gives neither a model nor a stop reason.
  const auto bare = extractBody(Protocol::OpenAiResponses, R"({"model":"m","status":"s"})");
  EXPECT_EQ(bare.model, "");
  EXPECT_EQ(bare.stop_reason, std::nullopt);
}

TEST(UsageExtractor, WebAppSkipsItsOwnEventsAndReadsTheRest) {
  // message_limit and conversation_ready are skipped even though they carry a model.
  // message_start, message_delta and error are read with the same members as in AnthropicMessages.
  const auto extractor = extractStream(
      Protocol::ClaudeWebCompletion,
      sse({R"({"type":"message_limit","message":{"model":"limit"}})",
           R"({"type":"conversation_ready","message":{"model":"ready"}})",
           R"({"type":"message_start","message":{"model":"claude-web","usage":{"input_tokens":3}}})",
           R"({"type":"message_delta","delta":{"stop_reason":"end_turn"}})",
           R"({"type":"error","error":{"type":"rate_limit_error"}})"}));
  EXPECT_EQ(extractor.model, "claude-web");
  EXPECT_EQ(extractor.usage.input_tokens, 3);
  EXPECT_EQ(extractor.stop_reason, "end_turn");
  EXPECT_EQ(extractor.error_type, "rate_limit_error");
}

// Events are skipped without parsing only when a reader would ignore them;
// each data value here must give what the reader gives on its parsed value.
TEST(UsageExtractor, SkippingUnparsedEventsNeverChangesTheResult) {
  struct Case {
    Protocol protocol;
    const char* data;
  };
  // The data values hide their type behind escapes, repeated type members, extra spaces and
  // reordered members, or carry types that are normally ignored. A skip decision made on raw text
  // must give the same result as reading the parsed object in every case.
  const Case cases[] = {
      {Protocol::AnthropicMessages,
       R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"a \"}\" {\\"}})"},
      {Protocol::AnthropicMessages,
       R"({"delta":{"partial_json":"abc","type":"input_json_delta"},"index":1,"type":"content_block_delta"})"},
      {Protocol::AnthropicMessages,
       R"( { "type" : "content_block_delta" , "delta" : { "type" : "input_json_delta" , "partial_json" : "ab" } } )"},
      {Protocol::AnthropicMessages,
       R"({"type":"content_block_delta","index":2,"delta":{"type":"input_json_delt\u0061","partial_json":"xy"}})"},
      {Protocol::AnthropicMessages,
       R"({"type":"content_block_delta","delta":{"type":"text_delta","type":"input_json_delta","partial_json":"xyz"}})"},
      {Protocol::AnthropicMessages, R"({"type":"content_block_delta","delta":"input_json_delta"})"},
      {Protocol::AnthropicMessages, R"({"t\u0079pe":"error"})"},
      {Protocol::AnthropicMessages, R"({"type":"message_\u0064elta","usage":{"output_tokens":9}})"},
      {Protocol::AnthropicMessages, R"({"type":"ping","message":{"model":"m2"}})"},
      {Protocol::AnthropicMessages, R"({"type":"ping","type":"error"})"},
      {Protocol::AnthropicMessages, R"({"type":5,"model":"m3"})"},
      {Protocol::AnthropicMessages, R"({"model":"m4","usage":{"input_tokens":4}})"},
      {Protocol::AnthropicMessages, R"({"type":"","model":"m5"})"},
      {Protocol::AnthropicMessages, R"({"type":"message","model":"m6"})"},
      {Protocol::AnthropicMessages, R"({"type":"ping","data":[{"type":"error"}],"n":-1.5e3})"},
      {Protocol::AnthropicMessages, R"({"type":"content_block_stop","index":0})"},
      {Protocol::AnthropicMessages, R"({"type":"message_stop"})"},
      {Protocol::AnthropicMessages, R"({"type":"message_st\u006fp"})"},
      {Protocol::AnthropicMessages, R"({"type":"ping","type":"message_stop"})"},
      {Protocol::AnthropicMessages, R"({"type":"error","error":{"type":"overloaded_error","message":"Overloaded"}})"},
      {Protocol::ClaudeWebCompletion, R"({"type":"completion","message":{"model":"w"}})"},
      {Protocol::ClaudeWebCompletion, R"({"type":"ping","model":"w2"})"},
      {Protocol::OpenAiResponses, R"({"type":"response.output_text.delta","delta":"x"})"},
      {Protocol::OpenAiResponses, R"({"type":"x","usage":{"input_tokens":1}})"},
      {Protocol::OpenAiResponses, R"({"type":"x","u\u0073age":{"input_tokens":2}})"},
      {Protocol::OpenAiResponses, R"({"type":"x","output":[{"type":"function_call","name":"o"}]})"},
      {Protocol::OpenAiResponses, R"({"type":"x","error":{"type":"server_error"}})"},
      {Protocol::OpenAiResponses, R"({"type":"x","response":{"model":"r"}})"},
      {Protocol::OpenAiResponses, R"({"type":"error","code":"server_error","message":"m","sequence_number":3})"},
      {Protocol::OpenAiResponses, R"({"type":"err\u006fr","message":"m"})"},
      {Protocol::OpenAiResponses, R"({"type":"response.completed","response":{"status":"completed"}})"},
      {Protocol::OpenAiResponses, R"({"type":"response.incomplete","response":{"status":"incomplete"}})"},
      {Protocol::OpenAiResponses,
       R"({"type":"response.failed","response":{"status":"failed","error":{"code":"server_error","message":"m"}}})"},
  };
  // Each case is read once through the stream path and once by the protocol's event reader called
  // on the parsed object. The default branch only ever receives the OpenAiResponses cases.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.data);
    const auto parsed = parseJsonStrict(c.data);
    ASSERT_TRUE(parsed.is_object());
    UsageExtractor direct(c.protocol);
    switch (c.protocol) {
      case Protocol::AnthropicMessages:
        direct.readAnthropicEvent(parsed);
        break;
      case Protocol::ClaudeWebCompletion:
        direct.readClaudeWebEvent(parsed);
        break;
      default:
        direct.readOpenAiResponses(parsed);
        break;
    }
    // The stream path, which may skip an event unparsed, must match the direct read.
    expectSame(extractStream(c.protocol, sse({c.data})), direct);
  }
}

TEST(UsageExtractor, ReadingTextMatchesReadingTheParsedDocument) {
  std::vector<std::string> bodies = observe_test::strictJsonEdgeBodies();
  // Appended to the shared strict-JSON edge bodies, then read under every protocol,
  // Protocol::Unknown included.
  const std::vector<std::string> more = {
      "null",
      "[{\"model\":\"in-array\"}]",
      // Anthropic messages: repeated members, counts at the integer edges,
      // tool inputs with repeated, escaped and nested members.
      R"({"type":"message","model":"a","model":"b","stop_reason":"x","stop_reason":"end_turn",)"
      R"("usage":{"input_tokens":1},"usage":{"input_tokens":18446744073709551615,"output_tokens":-9223372036854775808,)"
      R"("cache_read_input_tokens":99999999999999999999,"cache_creation_input_tokens":1.0},)"
      R"("content":[{"type":"text","text":"hi","model":"nested"},)"
      R"({"type":"tool_use","name":"t1","input":{"a":1,"a":{"b":"\u00e9\n"},"text":[1,2.5e3,null,true],"z":"\ud83d\ude00"}},)"
      R"({"type":"tool_use","type":"tool_use","name":"t2","name":"t3","input":"\"quoted\\"},)"
      R"({"type":"tool_use","name":"t4","input":{"input":{"input":[]}},"input":[{}]},)"
      R"({"type":"tool_use","name":"t5"},"text",null,[{"type":"tool_use"}]]})",
      R"({"type":"message_delta","usage":{"output_tokens":5,"output_tokens":6},"delta":{"stop_reason":"tool_use"}})",
      R"({"type":"content_block_start","index":3,"content_block":{"type":"server_tool_use","name":"web"}})",
      R"({"type":"content_block_delta","index":18446744073709551615,"delta":{"type":"input_json_delta","partial_json":"{\"a\""}})",
      R"({"type":"error","error":{"type":"overloaded_error","message":"busy"}})",
      R"({"type":"error","error":"text"})",
      R"({"message":{"model":"inner","usage":{"input_tokens":3}},"type":"message_start"})",
      R"({"message":"not an object","model":"outer","type":"message"})",
      // OpenAI chat and responses.
      R"({"model":"gpt","choices":[{"finish_reason":"tool_calls","message":{"content":"x",)"
      R"("tool_calls":[{"function":{"name":"f","arguments":"{\"q\":1}"}},{"function":{"name":"","arguments":"[]"}},)"
      R"({"function":"bad"},{"index":5}]}},{"delta":{"tool_calls":[{"index":2,"function":{"name":"g","arguments":"12"}}]}}],)"
      R"("usage":{"prompt_tokens":10,"completion_tokens":20,"prompt_tokens_details":{"cached_tokens":4},)"
      R"("completion_tokens_details":{"reasoning_tokens":2}},"usage":{"prompt_tokens":11}})",
      R"({"error":{"type":"invalid_request_error"},"model":"gpt"})",
      R"({"error":{"code":1}})",
      R"({"response":{"model":"o","status":"completed","usage":{"input_tokens":7,"output_tokens":8,)"
      R"("input_tokens_details":{"cached_tokens":1},"output_tokens_details":{"reasoning_tokens":3}},)"
      R"("output":[{"type":"message","content":[]},{"type":"function_call","name":"f","arguments":"{}"}]}})",
      R"({"model":"top","output":[{"type":"function_call","name":"g","arguments":"xy"}],"usage":null})",
      R"({"type":"ping"})",
      R"({"type":"completion","completion":"text","model":"web","stop_reason":"stop"})",
  };
  bodies.insert(bodies.end(), more.begin(), more.end());
  // 20000 nested input objects, used both as a tool input and as a plain text member.
  std::string deep;
  for (int i = 0; i < 20000; ++i) deep += "{\"input\":";
  deep += "1";
  for (int i = 0; i < 20000; ++i) deep += "}";
  bodies.push_back(R"({"type":"message","content":[{"type":"tool_use","input":)" + deep + "}],\"text\":" + deep + "}");
  // The closing ] does not match the open objects, so this text is not valid JSON, and both
  // readings must still agree on it.
  bodies.push_back(R"({"type":"message","model":"m","text":)" + deep + "]}");

  // feedJsonText on raw text must give exactly what feedJson gives on the strict parse of the same
  // text.
  for (const Protocol protocol : {Protocol::AnthropicMessages, Protocol::OpenAiChat, Protocol::OpenAiResponses,
                                  Protocol::ClaudeWebCompletion, Protocol::Unknown}) {
    for (const std::string& body : bodies) {
      SCOPED_TRACE(testing::Message() << protocolName(protocol) << " " << body.substr(0, 80));
      UsageExtractor fromText(protocol);
      fromText.feedJsonText(body);
      expectSame(fromText, extractBody(protocol, body));
    }
  }
  // The table is not read vacuously.
  ASSERT_TRUE(more[2].starts_with(R"({"type":"message","model":"a")"));
  UsageExtractor sample(Protocol::AnthropicMessages);
  sample.feedJsonText(more[2]);
  // Repeated members resolve to the last one: model b, and the second usage object.
  EXPECT_EQ(sample.model, "b");
  // That usage's input_tokens is 18446744073709551615, beyond the int64 range, and reads back as
  // -1.
  EXPECT_EQ(sample.usage.input_tokens, -1);
  // t1, t2, t4 and t5 are calls. The text string, the null and the nested array are not, even
  // though the array holds a tool_use object.
  ASSERT_EQ(sample.tool_calls.size(), 4U);
  // t1's nested input with repeated members still measures to a size above 0.
  EXPECT_GT(sample.tool_calls[0].argument_bytes, 0);
}

}  // namespace
}  // namespace velmora
