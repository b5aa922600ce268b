// Byte-exact JSON tools on a realistic ~1 MiB request body: the walker, the
// conversation key's and the meter's reading against a full parse, and
// splicing 1,000 edits against one plain copy.
#include <benchmark/benchmark.h>

#include <cstring>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "observe/json_edits.h"
#include "observe/json_string.h"
#include "observe/json_walker.h"
#include "observe/request_info.h"
#include "protect/conversation_store.h"

namespace velmora {
namespace {

// Target size of the generated body, 2^20 = 1,048,576 bytes. buildRequestBody stops at the first
// whole turn that reaches it, so the body ends a little above this size.
constexpr size_t kTargetBytes = size_t{1} << 20;

// Appends whole copies of piece until the length reaches bytes. The result is at least bytes long
// and overshoots by less than one piece.
std::string repeatText(std::string_view piece, size_t bytes) {
  std::string text;
  while (text.size() < bytes) text += piece;
  return text;
}

// Each definition carries a roughly 400-byte description and a schema of nested objects, arrays,
// numbers and booleans, so the walker meets deep paths and not only flat strings.
nlohmann::ordered_json toolDefinition(int n) {
  nlohmann::ordered_json schema = {
      {"type", "object"},
      {"properties",
       {{"path", {{"type", "string"}, {"description", "Absolute path of the file to read."}}},
        {"offset", {{"type", "integer"}, {"minimum", 0}, {"description", "First line, 0-based."}}},
        {"limit", {{"type", "integer"}, {"maximum", 2000}}},
        {"options",
         {{"type", "object"},
          {"properties",
           {{"encoding", {{"type", "string"}, {"enum", {"utf-8", "latin-1", "utf-16"}}}},
            {"follow_links", {{"type", "boolean"}, {"default", true}}}}}}}}},
      {"required", {"path"}},
  };
  // ordered_json keeps insertion order, so name, description and input_schema appear in the dump
  // in exactly this order.
  return {{"name", "tool_" + std::to_string(n)},
          {"description", repeatText("Reads a file from the workspace and returns its lines "
                                     "with numbers; fails on binary files. ",
                                     400)},
          {"input_schema", schema}};
}

// Tool output as a shell or file read would return it: line breaks, tabs,
// quotes, backslashes and text in several scripts.
std::string toolOutput(int n) {
  std::string out;
  // Lines are added until the text reaches 3000 bytes, so every output is just over 3000 bytes
  // whatever n is.
  for (int line = 0; out.size() < 3000; ++line) {
    out += std::to_string(line) + "\t";
    // Adding n rotates which of the five line kinds comes first, so consecutive turns do not
    // produce identical outputs.
    switch ((line + n) % 5) {
      case 0:
        // Each "\\\\" in the C++ literal is two backslashes in the text, and the JSON encoder
        // escapes them again. This puts dense escape runs into the body.
        out += "    if (path == \"C:\\\\Users\\\\anna\\\\notes.txt\") return {\"ok\": true};";
        break;
      case 1: out += "Grüße aus München — naïve café, straße Nº 7"; break;
      case 2: out += "ログの出力: 処理が完了しました 😀 (成功)"; break;
      case 3: out += "Привет, мир! Ошибка: файл не найден"; break;
      default: out += "INFO 2026-01-01T12:00:00Z request id=abc123 status=200 bytes=5120"; break;
    }
    out += "\n";
  }
  return out;
}

// Builds the body once with nlohmann and dumps it compactly: a system text of about 8000 bytes, 24
// tool definitions, then user, assistant and tool-result turns until the size target is met.
std::string buildRequestBody() {
  nlohmann::ordered_json request;
  request["model"] = "claude-fable-5-20260101";
  request["max_tokens"] = 8192;
  request["system"] = {{{"type", "text"},
                        {"text", repeatText("You are a careful coding assistant. Follow the "
                                            "user's instructions and explain changes.\n",
                                            8000)}}};
  nlohmann::ordered_json tools = nlohmann::ordered_json::array();
  for (int n = 0; n < 24; ++n) tools.push_back(toolDefinition(n));
  request["tools"] = tools;
  request["messages"] = nlohmann::ordered_json::array();
  auto& messages = request["messages"];
  // Grows by whole turns; each turn adds its three messages and commas.
  size_t size = request.dump().size();
  for (int turn = 0; size < kTargetBytes; ++turn) {
    // The same id goes into the tool_use block and the tool_result that answers it. Starting at
    // 100000 keeps every id six digits long for the turn counts reached here.
    const std::string id = "toolu_" + std::to_string(100000 + turn);
    messages.push_back({{"role", "user"},
                        {"content", "Please look at file number " + std::to_string(turn) +
                                        " and tell me what \"it\" does. Danke schön!"}});
    messages.push_back(
        {{"role", "assistant"},
         {"content",
          {{{"type", "text"}, {"text", "I'll read the file first to see what it contains."}},
           {{"type", "tool_use"},
            {"id", id},
            {"name", "tool_" + std::to_string(turn % 24)},
            {"input", {{"path", "/home/anna/src/file_" + std::to_string(turn) + ".cpp"},
                       {"offset", 0},
                       {"limit", 400}}}}}}});
    messages.push_back({{"role", "user"},
                        {"content",
                         {{{"type", "tool_result"},
                           {"tool_use_id", id},
                           {"content", {{{"type", "text"}, {"text", toolOutput(turn)}}}}}}}});
    // The running size is an estimate. Each new message adds its own compact dump plus one byte
    // for a separating comma, so the first message into the empty array overcounts by one byte. It
    // avoids re-dumping the whole request every turn.
    for (size_t k = messages.size() - 3; k < messages.size(); ++k)
      size += messages[k].dump().size() + 1;
  }
  // Set after the loop, so its bytes are not counted toward kTargetBytes. ordered_json places it
  // last in the dump.
  request["stream"] = true;
  return request.dump();
}

// A function-local static builds the body on the first call, before any timing loop starts. Every
// benchmark then measures the same bytes.
const std::string& requestBody() {
  static const std::string body = buildRequestBody();
  return body;
}

// Bytes per iteration times iterations lets each benchmark report throughput over the same body.
void setBytes(benchmark::State& state, size_t bytes) {
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(bytes));
}

void BM_JsonWalkStrings(benchmark::State& state) {
  const std::string& body = requestBody();
  state.counters["body_bytes"] = static_cast<double>(body.size());
  uint64_t total = 0;
  // Adding both the span length and the path depth makes the result depend on everything the
  // walker hands over, so no callback work can be dropped.
  const JsonStringCallback sumLengths = [&](const std::vector<PathStep>& path, StringSpan span) {
    total += span.end - span.begin + path.size();
  };
  for (auto _ : state) {
    // Reset each iteration so total holds the sum of a single walk.
    total = 0;
    const bool ok = walkJsonStrings(body, sumLengths, 64);
    benchmark::DoNotOptimize(ok);
    benchmark::DoNotOptimize(total);
  }
  setBytes(state, body.size());
}
BENCHMARK(BM_JsonWalkStrings);

void BM_JsonNlohmannParse(benchmark::State& state) {
  const std::string& body = requestBody();
  for (auto _ : state) {
    // Full DOM parse into unordered nlohmann::json, the baseline the walker and the two readers
    // below are compared against.
    auto document = nlohmann::json::parse(body);
    benchmark::DoNotOptimize(document);
  }
  setBytes(state, body.size());
}
BENCHMARK(BM_JsonNlohmannParse);

// What protection reads of every request before anything else: the
// conversation key (label, model, system prompt, first message).
void BM_ConversationKeyFromBody(benchmark::State& state) {
  const std::string& body = requestBody();
  for (auto _ : state) {
    const std::string key = conversationKeyFromBody("cli", body);
    benchmark::DoNotOptimize(key.data());
  }
  setBytes(state, body.size());
}
BENCHMARK(BM_ConversationKeyFromBody);

// What metering reads of every request on the event loop: protocol, model
// and message count.
void BM_InspectRequest(benchmark::State& state) {
  const std::string& body = requestBody();
  for (auto _ : state) {
    const RequestInfo info = inspectRequest("/v1/messages", body);
    benchmark::DoNotOptimize(info.message_count);
  }
  setBytes(state, body.size());
}
BENCHMARK(BM_InspectRequest);

// 1,000 literals spread evenly over the body, each re-spelled with a
// pseudonym in front, as the protector would produce them (document order).
std::vector<JsonEdit> spreadEdits(const std::string& body) {
  std::vector<StringSpan> spans;
  walkJsonStrings(
      body, [&](const std::vector<PathStep>&, StringSpan span) { spans.push_back(span); }, 64);
  std::vector<JsonEdit> edits;
  // Spans are picked at indices 0, step, 2·step and so on, which keeps the edits in document
  // order. For example, 25,000 strings give a step of 25 and a last pick at index 24,975.
  const size_t step = spans.size() / 1000;
  for (size_t i = 0; i < 1000; ++i) {
    const StringSpan span = spans[i * step];
    // Decoding before prefixing and re-encoding afterwards keeps each replacement valid JSON
    // string content, whatever escapes the original held.
    const auto decoded = decodeJsonString(
        std::string_view(body).substr(span.begin, span.end - span.begin));
    const std::string text = "Zq Person-" + std::to_string(i) + " " + decoded.text;
    // Each edit replaces the original byte range begin..end with the newly encoded text.
    edits.push_back({span.begin, span.end, encodeJsonString(text, false)});
  }
  return edits;
}

void BM_JsonApplyEdits1000(benchmark::State& state) {
  const std::string& body = requestBody();
  std::vector<JsonEdit> edits = spreadEdits(body);
  // Declared outside the loop so applyEdits can reuse its capacity across iterations.
  std::string out;
  for (auto _ : state) {
    const bool ok = applyEdits(body, edits, out);
    benchmark::DoNotOptimize(ok);
    benchmark::DoNotOptimize(out.data());
    // ClobberMemory makes the writes into out count as observable, so the splice is not elided.
    benchmark::ClobberMemory();
  }
  setBytes(state, body.size());
}
BENCHMARK(BM_JsonApplyEdits1000);

void BM_JsonMemcpyBody(benchmark::State& state) {
  const std::string& body = requestBody();
  // Allocated once before timing, so only the copy itself is measured. This is the floor the
  // splice is compared against.
  std::string copy(body.size(), '\0');
  for (auto _ : state) {
    std::memcpy(copy.data(), body.data(), body.size());
    benchmark::DoNotOptimize(copy.data());
    benchmark::ClobberMemory();
  }
  setBytes(state, body.size());
}
BENCHMARK(BM_JsonMemcpyBody);

}  // namespace
}  // namespace velmora
