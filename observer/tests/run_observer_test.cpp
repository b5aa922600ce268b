/*
 * Runs runObserver in-process with string streams and checks its exit code, standard error text
 * and report: usage and read failures, every shipped sample whole and streamed, exact formatting,
 * empty or broken files, cut streams, and hand-written inputs for an unpriced model, a provider
 * error and invalid UTF-8. Samples come from samplePath and scratch files from the ScratchDir
 * fixture's write and path.
 */
#include "observer/observer.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "observer/observer_options.h"
#include "scratch_dir.h"

namespace velmora {
namespace run_observer_test {

// A web app's completion path; the bodies alone cannot tell this protocol, so its sample is only
// run with --path.
constexpr const char* kWebPath =
    "/api/organizations/3f6c2a8e-1b7d-4c95-a0e4-8d2f6b9c1e57/chat_conversations/"
    "9a4d7e2c-5f1b-4836-b0c9-e3a7f1d6c852/completion";

struct RunResult {
  int code = -1;
  std::string out;
  std::string err;
};

// Each run gets fresh streams, so out and err hold only what this call wrote.
RunResult observe(const std::vector<std::string>& args) {
  std::ostringstream out;
  std::ostringstream err;
  RunResult run;
  run.code = runObserver(args, out, err);
  run.out = out.str();
  run.err = err.str();
  return run;
}

// Runs to success and returns the parsed document; parsing is strict UTF-8.
nlohmann::json observeDocument(const std::vector<std::string>& args) {
  // Both checks are EXPECT, so a failed run is reported and the parse still runs, throwing if
  // there is no report.
  const RunResult run = observe(args);
  EXPECT_EQ(run.code, 0) << run.err;
  EXPECT_EQ(run.err, "");
  return nlohmann::json::parse(run.out);
}

// The report's request_bytes and response_bytes are compared against these sizes on disk.
int64_t fileSize(const std::string& path) {
  return static_cast<int64_t>(std::filesystem::file_size(path));
}

using ObserverRun = ScratchDir;

TEST_F(ObserverRun, UsageAndReadFailures) {
  const std::string request = samplePath("anthropic-stream.request.json");
  const std::string response = samplePath("anthropic-stream.response.sse");
  const std::string missing = path("missing.json");
  const std::string missing2 = path("missing2.sse");
  const std::string usage(kObserverUsage);
  struct Case {
    const char* label;
    std::vector<std::string> args;
    int code;
    std::string err;
  };
  // Exit 2 always comes with the usage text and exit 1 with one named line. Arguments are parsed
  // before any file is read, so a bad flag wins over a missing file, and the request is read
  // before the response whatever their order.
  const Case cases[] = {
      {"no arguments", {}, 2, usage},
      {"request last has an empty value", {"--response", response, "--request"}, 2, usage},
      {"response missing", {"--request", request}, 2, usage},
      {"empty request name", {"--request", "", "--response", response}, 2, usage},
      {"unknown option", {"--request", request, "--response", response, "--verbose"}, 2, usage},
      {"no = form", {"--request=" + request, "--response", response}, 2, usage},
      {"no abbreviation", {"--req", request, "--response", response}, 2, usage},
      {"stray value", {"--request", request, "--response", response, "extra"}, 2, usage},
      {"usage wins over a missing file", {"--request", missing, "--bogus"}, 2, usage},
      {"request unreadable", {"--request", missing, "--response", response}, 1,
       "velmora-observe: cannot read " + missing + "\n"},
      {"response unreadable", {"--request", request, "--response", missing2}, 1,
       "velmora-observe: cannot read " + missing2 + "\n"},
      {"request tried first", {"--response", missing2, "--request", missing}, 1,
       "velmora-observe: cannot read " + missing + "\n"},
      {"a directory is not readable", {"--request", request, "--response", dir_.string()}, 1,
       "velmora-observe: cannot read " + dir_.string() + "\n"},
  };
  // For the directory, reading fails after the open succeeds, so it is named unreadable rather
  // than empty.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const RunResult run = observe(c.args);
    EXPECT_EQ(run.code, c.code);
    EXPECT_EQ(run.err, c.err);
    EXPECT_EQ(run.out, "");
  }
}

// Every shipped sample, through the whole-body path for .json responses and the stream parser for
// .sse ones, each with and without --path.
TEST(ObserverSamples, AllProtocolsWholeAndStreamed) {
  struct Case {
    const char* stem;
    const char* response;
    const char* path;
    const char* protocol;
    const char* model;
    std::optional<int64_t> messageCount;
    const char* tokens;
    const char* toolCalls;
    const char* stopReason;
    int64_t totalMicros;
    int64_t savingsMicros;
  };
  // Fields: sample stem, response file, path, protocol, model, message count (none for the web
  // stream), tokens, tool calls, stop reason, then cost and cache savings in micros. The figures
  // add up: in the chat stream 324 fresh plus 1536 cached is 1860, and in the first stream 412
  // fresh plus 18944 cache reads is 19356.
  const Case cases[] = {
      {"anthropic-stream", "anthropic-stream.response.sse", "/v1/messages", "anthropic.messages",
       "claude-sonnet-5-20260514", 3,
       R"({"cache_read":18944,"cache_write":1536,"input_fresh":412,"input_includes_cached":false,
           "input_total":19356,"output":87,"reasoning":null})",
       R"([{"argument_bytes":38,"name":"get_weather"}])", "tool_use", 13984, 51149},
      {"anthropic-whole", "anthropic-whole.response.json", "/v1/messages", "anthropic.messages",
       "claude-haiku-4-20260301", 1,
       R"({"cache_read":0,"cache_write":0,"input_fresh":731,"input_includes_cached":false,
           "input_total":731,"output":148,"reasoning":null})",
       R"([{"argument_bytes":115,"name":"create_ticket"},{"argument_bytes":81,"name":"create_ticket"}])",
       "tool_use", 1471, 0},
      {"openai-chat-stream", "openai-chat-stream.response.sse", "/v1/chat/completions", "openai.chat",
       "gpt-4.1-mini-2026-04-14", 2,
       R"({"cache_read":1536,"cache_write":null,"input_fresh":324,"input_includes_cached":true,
           "input_total":1860,"output":42,"reasoning":0})",
       R"([{"argument_bytes":74,"name":"search_logs"},{"argument_bytes":33,"name":"list_deploys"}])",
       "tool_calls", 350, 461},
      {"openai-chat-whole", "openai-chat-whole.response.json", "/v1/chat/completions", "openai.chat",
       "gpt-4o-2026-05-13", 4,
       R"({"cache_read":1024,"cache_write":null,"input_fresh":1186,"input_includes_cached":true,
           "input_total":2210,"output":58,"reasoning":0})",
       R"([{"argument_bytes":59,"name":"reschedule_event"},{"argument_bytes":90,"name":"send_message"}])",
       "tool_calls", 4825, 1280},
      {"openai-responses-stream", "openai-responses-stream.response.sse", "/v1/responses",
       "openai.responses", "gpt-4.1-2026-04-14", 1,
       R"({"cache_read":0,"cache_write":null,"input_fresh":318,"input_includes_cached":true,
           "input_total":318,"output":23,"reasoning":0})",
       R"([{"argument_bytes":50,"name":"lookup_stock"}])", "completed", 820, 0},
      {"openai-responses-whole", "openai-responses-whole.response.json", "/v1/responses",
       "openai.responses", "o3-mini-2026-01-31", 3,
       R"({"cache_read":0,"cache_write":null,"input_fresh":96,"input_includes_cached":true,
           "input_total":96,"output":251,"reasoning":192})",
       "[]", "completed", 1210, 0},
      {"claude-web-stream", "claude-web-stream.response.sse", kWebPath, "claude_ai.completion",
       "claude-fable-5-1-20260701", std::nullopt,
       R"({"cache_read":null,"cache_write":null,"input_fresh":3120,"input_includes_cached":false,
           "input_total":3120,"output":214,"reasoning":null})",
       "[]", "end_turn", 41900, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stem);
    const std::string request = samplePath(std::string(c.stem) + ".request.json");
    const std::string response = samplePath(c.response);
    // Without a path the bodies tell the protocol, but a web app's own.
    for (const bool withPath : {true, false}) {
    SCOPED_TRACE(withPath ? "with --path" : "without --path");
    if (!withPath && c.path == std::string_view(kWebPath)) continue;
    std::vector<std::string> args = {"--request", request, "--response", response};
    if (withPath) args.insert(args.end(), {"--path", c.path});
    // A .json response is one document and needs --non-streaming; an .sse one goes through the
    // stream parser.
    if (std::string_view(c.response).ends_with(".json")) args.push_back("--non-streaming");
    const auto doc = observeDocument(args);

    EXPECT_EQ(doc["app"], "unknown");
    EXPECT_EQ(doc["protocol"], c.protocol);
    EXPECT_EQ(doc["model"], c.model);
    // A sample with no message count expects JSON null.
    EXPECT_EQ(doc["message_count"], c.messageCount ? nlohmann::json(*c.messageCount) : nlohmann::json());
    EXPECT_EQ(doc["request_bytes"], fileSize(request));
    EXPECT_EQ(doc["response_bytes"], fileSize(response));
    EXPECT_EQ(doc["tokens"], nlohmann::json::parse(c.tokens));
    EXPECT_EQ(doc["tool_calls"], nlohmann::json::parse(c.toolCalls));
    EXPECT_EQ(doc["stop_reason"], c.stopReason);
    EXPECT_EQ(doc["error_type"], nullptr);
    const auto& cost = doc["cost"];
    // cost holds exactly estimate, currency, prices_as_of, total and cache_savings; no available
    // or reason key.
    EXPECT_EQ(cost.size(), 5u);
    EXPECT_EQ(cost["estimate"], true);
    EXPECT_EQ(cost["currency"], "USD");
    EXPECT_EQ(cost["prices_as_of"], "2026-08-11");
    ASSERT_TRUE(cost["total"].is_number_float());
    // total must be a float and equal the micros over a million: 13984 micros is 0.013984.
    EXPECT_DOUBLE_EQ(cost["total"].get<double>(), static_cast<double>(c.totalMicros) / 1e6);
    ASSERT_TRUE(cost["cache_savings"].is_number_float());
    EXPECT_DOUBLE_EQ(cost["cache_savings"].get<double>(), static_cast<double>(c.savingsMicros) / 1e6);
    }
  }
}

// Compares the whole report byte for byte: keys sorted alphabetically at each level, two-space
// indent, one trailing newline, and a zero cache_savings written as 0.0 since it is a float.
TEST(ObserverSamples, ExactFormatting) {
  const std::string request = samplePath("anthropic-whole.request.json");
  const std::string response = samplePath("anthropic-whole.response.json");
  const RunResult run = observe({"--non-streaming", "--request", request, "--response", response, "--app", "sample"});
  ASSERT_EQ(run.code, 0) << run.err;
  // The byte counts are spliced in from the files on disk.
  const std::string expected = R"({
  "app": "sample",
  "cost": {
    "cache_savings": 0.0,
    "currency": "USD",
    "estimate": true,
    "prices_as_of": "2026-08-11",
    "total": 0.001471
  },
  "error_type": null,
  "message_count": 1,
  "model": "claude-haiku-4-20260301",
  "protocol": "anthropic.messages",
  "request_bytes": )" + std::to_string(fileSize(request)) + R"(,
  "response_bytes": )" + std::to_string(fileSize(response)) + R"(,
  "stop_reason": "tool_use",
  "tokens": {
    "cache_read": 0,
    "cache_write": 0,
    "input_fresh": 731,
    "input_includes_cached": false,
    "input_total": 731,
    "output": 148,
    "reasoning": null
  },
  "tool_calls": [
    {
      "argument_bytes": 115,
      "name": "create_ticket"
    },
    {
      "argument_bytes": 81,
      "name": "create_ticket"
    }
  ]
}
)";
  EXPECT_EQ(run.out, expected);
}

// A file that cannot serve as what it is given for is named, and the run
// fails: no report of an exchange that is not there.
TEST_F(ObserverRun, EmptyOrBrokenFilesAreNamedAndFail) {
  // The shipped samples serve as the wrong kind of input, beside an empty file and a JSON document
  // cut short.
  const std::string request = samplePath("anthropic-stream.request.json");
  const std::string stream = samplePath("anthropic-stream.response.sse");
  const std::string whole = samplePath("openai-chat-whole.response.json");
  const std::string empty = write("empty", "");
  const std::string broken = write("broken.json", R"({"model":"claude-sonnet-5","messages":[)");
  struct Case {
    const char* label;
    std::string request;
    std::string response;
    bool nonStreaming;
    std::string err;
  };
  // Each message names the file at fault, and the hints say which flag to drop or add. A whole
  // body given as a stream reads fine but yields no events, so it fails only after the meter
  // finishes.
  const Case cases[] = {
      {"empty request", empty, stream, false, empty + ": empty request body"},
      {"broken request", broken, stream, false, broken + ": request body is not JSON"},
      {"empty stream", request, empty, false, empty + ": empty response"},
      {"empty whole response", request, empty, true, empty + ": empty response"},
      {"broken whole response", request, broken, true,
       broken + ": response is not one JSON document (a stream? leave out --non-streaming)"},
      {"stream read as a whole body", request, stream, true,
       stream + ": response is not one JSON document (a stream? leave out --non-streaming)"},
      {"whole body read as a stream", request, whole, false,
       whole + ": no event stream (a whole response? add --non-streaming)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    std::vector<std::string> args = {"--request", c.request, "--response", c.response};
    if (c.nonStreaming) args.push_back("--non-streaming");
    const RunResult run = observe(args);
    EXPECT_EQ(run.code, 1);
    EXPECT_EQ(run.err, "velmora-observe: " + c.err + "\n");
    EXPECT_EQ(run.out, "");
  }
}

// A stream cut before its final event is what the daemon records as cut: the
// counts read so far, no complete cost, and a failed run that says why.
TEST_F(ObserverRun, AStreamCutBeforeItsFinalEventIsNamedAndFails) {
  // Read in binary so the cut points fall on the file's bytes as written.
  std::ifstream in(samplePath("anthropic-stream.response.sse"), std::ios::binary);
  const std::string whole((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  struct Case {
    const char* label;
    std::string stream;
  };
  // Both cuts drop message_stop, and the second drops message_delta too, yet both name
  // message_stop as the missing final event.
  const Case cases[] = {
      {"without message_stop", whole.substr(0, whole.find("event: message_stop"))},
      {"without message_delta", whole.substr(0, whole.find("event: message_delta"))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string response = write("cut.sse", c.stream);
    const RunResult run =
        observe({"--request", samplePath("anthropic-stream.request.json"), "--response", response});
    EXPECT_EQ(run.code, 1);
    EXPECT_EQ(run.err, "velmora-observe: stream ended without its final event message_stop\n");
    const auto doc = nlohmann::json::parse(run.out);
    EXPECT_EQ(doc["protocol"], "anthropic.messages");
    // The input count from message_start, read before the cut, is still reported.
    EXPECT_EQ(doc["tokens"]["input_fresh"], 412);
    EXPECT_EQ(doc["cost"], nlohmann::json::parse(
                               R"({"available":false,"reason":"stream ended without its final event message_stop"})"));
  }
}

// A trailing --path gives an empty path, which, as with no --path at all, leaves the bodies to
// tell the protocol.
TEST(ObserverSamples, PathWithoutValueLeavesTheBodyToDecide) {
  const auto doc = observeDocument({"--request", samplePath("openai-chat-stream.request.json"), "--response",
                                    samplePath("openai-chat-stream.response.sse"), "--path"});
  EXPECT_EQ(doc["protocol"], "openai.chat");
  EXPECT_EQ(doc["tokens"]["input_total"], 1860);
  EXPECT_EQ(doc["cost"]["currency"], "USD");
}

using ObserverInput = ScratchDir;

// A model with no rate: the tokens are reported, the cost is not, and the run still exits 0 with
// nothing on standard error.
TEST_F(ObserverInput, UsageForAnUnpricedModel) {
  const std::string request = write("q.json", R"({"model":"mystery-7","system":"s","messages":[]})");
  const std::string response = write(
      "r.json", R"({"type":"message","model":"mystery-7","stop_reason":"end_turn",
                   "usage":{"input_tokens":10,"output_tokens":5}})");
  const auto doc = observeDocument({"--request", request, "--response", response, "--non-streaming"});
  EXPECT_EQ(doc["model"], "mystery-7");
  EXPECT_EQ(doc["tokens"]["output"], 5);
  // Counts were present, so the reason names the missing rate.
  EXPECT_EQ(doc["cost"], nlohmann::json::parse(R"({"available":false,"reason":"no rate for model"})"));
}

// A stream of one error event ends without message_stop but is not reported as cut, since the
// error type is set; the run exits 0 and the model comes from the request.
TEST_F(ObserverInput, ProviderErrorIsReported) {
  const std::string request = write("q.json", R"({"model":"claude-sonnet-5","system":"s","messages":[{}]})");
  const std::string response = write(
      "r.sse", "event: error\ndata: {\"type\":\"error\",\"error\":{\"type\":\"overloaded_error\","
               "\"message\":\"Overloaded\"}}\n\n");
  const auto doc = observeDocument({"--request", request, "--response", response});
  EXPECT_EQ(doc["error_type"], "overloaded_error");
  EXPECT_EQ(doc["model"], "claude-sonnet-5");
  // No usage event came, so the reason points at the provider rather than the price table.
  EXPECT_EQ(doc["cost"]["reason"], "provider sent no usage");
}

// Bad bytes in the request, the response and the --app value are each replaced rather than
// rejected.
TEST_F(ObserverInput, InvalidUtf8IsReplacedNotFatal) {
  const std::string request = write("q.json", "{\"model\":\"claude-sonnet-5-\xff\xfe\",\"system\":\"s\",\"messages\":[]}");
  const std::string response = write("r.sse", "data: {\"type\":\"message_start\",\"message\":{\"model\":\"x\xc3\"}}\n\n"
                                              "data: {\"type\":\"message_stop\"}\n\n");
  const RunResult run = observe({"--request", request, "--response", response, "--app", "app-\xc3\x28"});
  ASSERT_EQ(run.code, 0) << run.err;
  const auto doc = nlohmann::json::parse(run.out);  // throws on invalid UTF-8
  // \xc3 needs a continuation byte and '(' is not one, so only \xc3 becomes U+FFFD and '(' stays.
  EXPECT_EQ(doc["app"], "app-\xEF\xBF\xBD(");
  // Only the type is checked: the request and the response each name a model with bad bytes.
  EXPECT_TRUE(doc["model"].is_string());
}

}  // namespace
}  // namespace velmora
