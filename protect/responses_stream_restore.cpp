// The stream restorer's handling of OpenAI Responses events.
#include <limits>
#include <map>
#include <optional>
#include <vector>

#include "observe/json_members.h"
#include "protect/json_body_restore.h"
#include "protect/stream_event_json.h"
#include "protect/stream_restorer.h"

namespace velmora {
namespace {

using json = nlohmann::json;

// Responses part slots within one output item: content parts by their
// index, summary parts above every content index, and the item's own
// arguments or input above both.
enum class ResponsesPart { Content, Summary, Arguments };
constexpr int64_t kSummarySlotBase = int64_t{1} << 33;
constexpr int64_t kArgumentsSlot = int64_t{1} << 35;

struct ResponsesDelta {
  std::string_view type;  // the event that streams the text in `delta`
  std::string_view done;  // the event that ends that text
  ResponsesPart part;
  bool jsonText;
};

constexpr ResponsesDelta kResponsesDeltas[] = {
    {"response.output_text.delta", "response.output_text.done", ResponsesPart::Content, false},
    {"response.refusal.delta", "response.refusal.done", ResponsesPart::Content, false},
    {"response.reasoning_text.delta", "response.reasoning_text.done", ResponsesPart::Content, false},
    {"response.reasoning_summary_text.delta", "response.reasoning_summary_text.done",
     ResponsesPart::Summary, false},
    {"response.function_call_arguments.delta", "response.function_call_arguments.done",
     ResponsesPart::Arguments, true},
    {"response.custom_tool_call_input.delta", "response.custom_tool_call_input.done",
     ResponsesPart::Arguments, false},
    {"response.mcp_call_arguments.delta", "response.mcp_call_arguments.done",
     ResponsesPart::Arguments, true},
};

int64_t responsesSlot(ResponsesPart part, const json& data) {
  switch (part) {
    case ResponsesPart::Content:
      return int32Member(data, "content_index");
    case ResponsesPart::Summary:
      return kSummarySlotBase + int32Member(data, "summary_index");
    case ResponsesPart::Arguments:
      break;
  }
  return kArgumentsSlot;
}

// The part a finishing event ends, if it ends one.
std::optional<ResponsesPart> partEndedBy(std::string_view type) {
  if (type == "response.content_part.done") return ResponsesPart::Content;
  if (type == "response.reasoning_summary_part.done") return ResponsesPart::Summary;
  for (const ResponsesDelta& delta : kResponsesDeltas) {
    if (delta.done == type) return delta.part;
  }
  return std::nullopt;
}

// The members of a Responses delta that place its text; a released delta
// carries them and nothing of the provider's own (log probabilities,
// padding) that belonged to other text.
json responsesReleaseData(const json& data) {
  json placed = json::object();
  for (const char* name :
       {"content_index", "item_id", "output_index", "summary_index", "type"}) {
    if (const auto it = data.find(name); it != data.end()) placed[name] = *it;
  }
  return placed;
}

constexpr size_t kMaxWholeDepth = 64;

}  // namespace

std::string StreamRestorer::restoreResponsesEvent(const SseBlock& block) {
  const SseEvent event = parseSseBlock(block);
  if (event.data.empty()) return block.raw;
  // A Responses exchange answered in chat chunks is restored as chat.
  std::string joined;
  const std::string_view text = sseData(event, joined);
  if (text.starts_with("[DONE]")) return restoreOpenAiChunk(block);
  json data = parseEventData(text, &provider_bytes_);
  if (data.is_discarded()) return releaseHeld(block.line_ending) + block.raw;
  if (!data.is_object()) return block.raw;
  if (const auto choices = data.find("choices"); choices != data.end() && choices->is_array()) {
    return restoreOpenAiChunk(block);
  }
  if (isErrorEvent(data)) return restoreErrorEvent(block, event, data);
  const std::string type(eventType(data));
  const int32_t outputIndex = int32Member(data, "output_index");

  for (const ResponsesDelta& streamed : kResponsesDeltas) {
    if (streamed.type != type) continue;
    json* text = stringMember(data, "delta");
    if (text == nullptr) return block.raw;
    const BlockKey key{outputIndex, responsesSlot(streamed.part, data)};
    counted_items_.insert(outputIndex);
    std::string released = streamText(key, text->get_ref<const std::string&>(), streamed.jsonText);
    Block& held = block_states_[key];
    if (held.releaseData.is_null()) {
      held.releaseData = responsesReleaseData(data);
      held.releaseMember = "delta";
      held.releaseEvent = event.event;
    }
    // A release continues the part's latest delta.
    if (const auto sequence = data.find("sequence_number"); sequence != data.end()) {
      held.releaseData["sequence_number"] = *sequence;
    }
    if (released.empty()) return {};
    // Nothing replaced and nothing held or let go: the event goes as it came.
    if (released == text->get_ref<const std::string&>()) return block.raw;
    *text = std::move(released);
    return reencodeEvent(event, data, block.line_ending, provider_bytes_);
  }

  // What a part, an item or the response still holds goes out before the
  // event that ends it, as a delta of its own part.
  std::string out;
  if (const std::optional<ResponsesPart> part = partEndedBy(type)) {
    const BlockKey key{outputIndex, responsesSlot(*part, data)};
    out = releaseRange(key, key, block.line_ending);
  } else if (type == "response.output_item.done") {
    out = releaseRange(BlockKey{outputIndex, std::numeric_limits<int64_t>::min()},
                       BlockKey{outputIndex, std::numeric_limits<int64_t>::max()},
                       block.line_ending);
  } else if (type == "response.completed" || type == "response.failed" ||
             type == "response.incomplete") {
    out = flushBlocks(block.line_ending);
  }
  // Events that repeat whole texts carry them restored, so the objects the
  // client keeps agree with the deltas it joined.
  const uint64_t countBefore = restoredCount;
  if (restoreResponsesWhole(data, type, outputIndex)) {
    try {
      return out + reencodeEvent(event, data, block.line_ending, provider_bytes_);
    } catch (const json::type_error&) {
      // The text released above has already left its part; only this
      // event goes out as it came.
      restoredCount = countBefore;
    }
  }
  return out + block.raw;
}

bool StreamRestorer::restoreResponsesWhole(json& data, std::string_view type,
                                           int32_t outputIndex) {
  // Pseudonyms put back per output item; -1 for strings of no item.
  std::map<int32_t, uint64_t> replacedByItem;
  bool changed = false;
  std::vector<PathStep> path;
  const auto walk = [&](auto& self, json& value) -> void {
    if (value.is_object()) {
      if (path.size() >= kMaxWholeDepth) return;
      for (auto it = value.begin(); it != value.end(); ++it) {
        path.push_back(PathStep{it.key(), 0, false});
        self(self, it.value());
        path.pop_back();
      }
      return;
    }
    if (value.is_array()) {
      if (path.size() >= kMaxWholeDepth) return;
      for (size_t i = 0; i < value.size(); ++i) {
        path.push_back(PathStep{{}, i, true});
        self(self, value[i]);
        path.pop_back();
      }
      return;
    }
    if (!value.is_string()) return;
    const StringRole role = restoreRoleOf(path);
    if (role == StringRole::Skip) return;
    const uint64_t replaced = restoreStringWhole(value, role == StringRole::JsonText);
    if (replaced == 0) return;
    changed = true;
    int32_t item = -1;
    if (path.size() >= 3 && path[0].key == "response" && path[1].key == "output" &&
        path[2].is_index) {
      item = static_cast<int32_t>(path[2].index);
    } else if (type == "response.output_item.done") {
      item = outputIndex;
    }
    replacedByItem[item] += replaced;
  };
  walk(walk, data);

  // An item is counted once: by its deltas, or else by the first event
  // that holds it whole. Parts and texts repeated on their own are never
  // counted, as their item will be.
  for (const auto& [item, replaced] : replacedByItem) {
    if (item >= 0 && counted_items_.insert(item).second) restoredCount += replaced;
  }
  return changed;
}

}  // namespace velmora
