// The stream restorer over a provider's event stream, with a fixed set of
// pseudonyms. Two properties: the bytes out do not depend on how the bytes
// in were read, and a text streamed as deltas cut anywhere comes out as the
// whole text restored at once, for tool arguments (JSON text, whose escapes
// may be cut too, and JSON texts nested in its strings) as for plain text.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "fuzz/fuzz_check.h"
#include "observe/sse_codec.h"
#include "protect/json_text_replace.h"
#include "protect/restore_automaton.h"
#include "protect/stream_restorer.h"

namespace {

using nlohmann::json;
using velmora::Protocol;

const velmora::RestoreAutomaton& automaton() {
  static const velmora::RestoreAutomaton built = [] {
    velmora::RestoreAutomaton a;
    a.build(velmora::expandRestorePatterns({
        {"Nora Vale", "Jonas Weber", false, true},
        {"quill@example.net", "anna.k@mail.de", false},
        {"Tarn Ltd", R"(Acme "North" \ Ltd)", false},
        {"Quill", "Ember", true},
    }));
    return a;
  }();
  return built;
}

std::string relay(Protocol protocol, std::string_view stream, const std::vector<size_t>& cuts) {
  velmora::StreamRestorer restorer(protocol, &automaton());
  velmora::SseParser parser;
  std::string out;
  size_t at = 0;
  auto feed = [&](size_t to) {
    for (const auto& block : parser.feed(stream.substr(at, to - at))) out += restorer.restoreEvent(block);
    at = to;
  };
  for (size_t cut : cuts) {
    if (cut > at && cut <= stream.size()) feed(cut);
  }
  feed(stream.size());
  if (auto last = parser.finish()) out += restorer.restoreEvent(*last);
  out += restorer.flush();
  return out;
}

std::string anthropicEvent(const json& data) {
  return "event: " + data["type"].get<std::string>() + "\ndata: " + data.dump() + "\n\n";
}

// The text of every text delta (or tool-input delta) of block 0 in the
// restored stream.
std::string streamedText(std::string_view stream) {
  velmora::SseParser parser;
  std::vector<velmora::SseBlock> blocks = parser.feed(stream);
  if (auto last = parser.finish()) blocks.push_back(std::move(*last));
  std::string text;
  for (const auto& block : blocks) {
    const velmora::SseEvent event = velmora::parseSseBlock(block);
    if (event.data.empty()) continue;
    const json data = json::parse(event.data.front(), nullptr, false);
    FUZZ_CHECK(!data.is_discarded());
    if (data.value("type", "") != "content_block_delta") continue;
    const json& delta = data["delta"];
    text += delta.contains("partial_json") ? delta["partial_json"].get<std::string>() : delta["text"].get<std::string>();
  }
  return text;
}

void deltasProperty(FuzzedDataProvider& input, bool jsonText, bool nested = false) {
  // Letters of the pseudonyms and the characters JSON escapes; for JSON
  // text, what escapes are made of too, and with nested texts what opens
  // one.
  const std::string_view alphabet = nested     ? "NoraVle quil@xmp.ntTdQ\"\\\nu0123456789abcdefABCDEF/{[]}:,"
                                     : jsonText ? "NoraVle quil@xmp.ntTdQ\"\\\nu0123456789abcdefABCDEF/"
                                                : "NoraVle quil@xmp.ntTdQ\"\\\n";
  std::string text;
  std::vector<size_t> cuts;
  while (input.remaining_bytes() > 0 && text.size() < 512) {
    const uint8_t byte = input.ConsumeIntegral<uint8_t>();
    if (byte >= 0xF0) cuts.push_back(text.size());
    text.push_back(alphabet[byte % alphabet.size()]);
  }
  cuts.push_back(text.size());

  std::string stream = anthropicEvent({{"type", "content_block_start"},
                                      {"index", 0},
                                      {"content_block", jsonText ? json{{"type", "tool_use"}, {"input", json::object()}}
                                                                 : json{{"type", "text"}, {"text", ""}}}});
  size_t at = 0;
  for (size_t cut : cuts) {
    const std::string piece = text.substr(at, cut - at);
    const json delta = jsonText ? json{{"type", "input_json_delta"}, {"partial_json", piece}}
                                : json{{"type", "text_delta"}, {"text", piece}};
    stream += anthropicEvent({{"type", "content_block_delta"}, {"index", 0}, {"delta", delta}});
    at = cut;
  }
  stream += anthropicEvent({{"type", "content_block_stop"}, {"index", 0}});

  velmora::MatchState state;
  const std::string expected =
      jsonText ? velmora::replaceInWholeJsonText(automaton(), text) : automaton().feed(state, text, true);
  FUZZ_CHECK(streamedText(relay(Protocol::AnthropicMessages, stream, {})) == expected);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider input(data, size);
  const uint8_t mode = input.ConsumeIntegral<uint8_t>();
  if (mode == 0xFF || mode == 0xFE || mode == 0xFD) {
    deltasProperty(input, mode != 0xFF, mode == 0xFD);
    return 0;
  }
  const auto protocol = static_cast<Protocol>(mode % 5);
  std::vector<size_t> cuts;
  const size_t cutCount = input.ConsumeIntegralInRange<size_t>(0, 16);
  for (size_t i = 0; i < cutCount; ++i) cuts.push_back(input.ConsumeIntegralInRange<size_t>(0, 8192));
  std::sort(cuts.begin(), cuts.end());
  const std::string stream = input.ConsumeRemainingBytesAsString();

  const std::string whole = relay(protocol, stream, {});
  FUZZ_CHECK(relay(protocol, stream, cuts) == whole);
  return 0;
}
