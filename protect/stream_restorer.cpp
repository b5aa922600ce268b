/*
 * Puts real values back in place of pseudonyms in a provider's stream of server-sent events, one
 * event at a time, for four protocols. restoreEvent sends each event to its protocol's handler,
 * which parses the event's JSON and passes each text member that streams in pieces through
 * streamText. streamText keeps one Block of scan state per key (index, slot) in block_states_, and
 * holds back any text that may still begin a pseudonym. Held text goes out later as a delta event
 * of its own, built by makeDeltaEvent: at a block's stop, a choice's finish, the message's end or
 * a flush. Members that arrive whole are restored in place at once. When a restored value cannot
 * be written as JSON, passUnchanged sends the event, and what the touched blocks held before it,
 * as they came.
 */
#include "protect/stream_restorer.h"

#include <algorithm>
#include <limits>

#include "detect/utf8_validity.h"
#include "observe/json_members.h"
#include "protect/field_policy.h"
#include "protect/json_body_restore.h"
#include "protect/json_text_replace.h"
#include "protect/stream_event_json.h"

namespace velmora {
namespace {

using json = nlohmann::json;

// Tool calls get slots above every other slot: toolSlotOf adds this base to the call's index, so
// index INT32_MIN gives slot 1 and index 3 gives 2147483652; toolIndexOf subtracts it again.
// Within one choice, keys then sort as function call, refusal, content, tools.
constexpr int64_t kToolSlotBase = 1 - int64_t{std::numeric_limits<int32_t>::min()};

// A chat choice's refusal streams apart from its content, below every
// tool slot, and a legacy function call's arguments below that.
constexpr int64_t kRefusalSlot = -1;
constexpr int64_t kFunctionCallSlot = -2;

// Slot 0 is content, and the negative slots are the refusal and the legacy function call, so only
// tool slots are above zero.
bool isToolKeySlot(int64_t slot) { return slot > 0; }

// Half a surrogate pair as a parsed event's text holds it: ED, then A0..AF
// for the first half or B0..BF for the second, then a continuation byte.
bool isSurrogateHalf(std::string_view text, size_t at, unsigned char from, unsigned char to) {
  if (at + 3 > text.size()) return false;
  const auto lead = static_cast<unsigned char>(text[at]);
  const auto second = static_cast<unsigned char>(text[at + 1]);
  const auto third = static_cast<unsigned char>(text[at + 2]);
  // The third byte must be a continuation byte (10xxxxxx) for the three bytes to be a whole half.
  return lead == 0xED && second >= from && second <= to && (third & 0xC0) == 0x80;
}

bool endsWithHighSurrogate(std::string_view text) {
  return text.size() >= 3 && isSurrogateHalf(text, text.size() - 3, 0xA0, 0xAF);
}

bool startsWithLowSurrogate(std::string_view text) { return isSurrogateHalf(text, 0, 0xB0, 0xBF); }

// The character two halves of a pair stand for, in UTF-8.
std::string joinedSurrogates(std::string_view high, std::string_view low) {
  // Reads the three bytes back as their 16-bit unit: ED A0 BD gives 0xD83D and ED B8 80 gives
  // 0xDE00.
  const auto unit = [](std::string_view half) {
    return (static_cast<uint32_t>(static_cast<unsigned char>(half[0]) & 0x0F) << 12) |
           (static_cast<uint32_t>(static_cast<unsigned char>(half[1]) & 0x3F) << 6) |
           (static_cast<uint32_t>(static_cast<unsigned char>(half[2]) & 0x3F));
  };
  // With those two halves: 0x10000 + (0x3D << 10) + 0x200 = 0x1F600, which is written as F0 9F 98
  // 80.
  const uint32_t cp = 0x10000 + ((unit(high) - 0xD800) << 10) + (unit(low) - 0xDC00);
  std::string out(4, '\0');
  out[0] = static_cast<char>(0xF0 | (cp >> 18));
  out[1] = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
  out[2] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
  out[3] = static_cast<char>(0x80 | (cp & 0x3F));
  return out;
}

int32_t toolIndexOf(int64_t slot) { return static_cast<int32_t>(slot - kToolSlotBase); }

int64_t toolSlotOf(int32_t toolIndex) { return int64_t{toolIndex} + kToolSlotBase; }

// The web app's `completion` text streams apart from its content blocks.
constexpr std::pair<int32_t, int64_t> kCompletionKey{std::numeric_limits<int32_t>::min(), 0};

// Error bodies are walked no deeper than this. Strings below that depth go out unrestored, and the
// walk stays bounded on deeply nested input.
constexpr size_t kMaxErrorDepth = 64;

}  // namespace

StreamRestorer::StreamRestorer(Protocol protocol, const RestoreAutomaton* automaton)
    : protocol(protocol), automaton(automaton) {}

std::string StreamRestorer::restoreEvent(const SseBlock& block) {
  // With nothing to restore, no block is ever created, and every event passes through as it came.
  if (automaton == nullptr || automaton->patterns().empty()) return block.raw;
  // touched_ and provider_bytes_ describe only the current event. countBefore lets passUnchanged
  // undo whatever this event added to the count.
  touched_.clear();
  provider_bytes_ = false;
  const uint64_t countBefore = restoredCount;
  try {
    switch (protocol) {
      case Protocol::AnthropicMessages:
        return restoreAnthropicEvent(block);
      case Protocol::OpenAiChat:
        return restoreOpenAiChunk(block);
      case Protocol::ClaudeWebCompletion:
        return restoreWebAppEvent(block);
      case Protocol::OpenAiResponses:
        return restoreResponsesEvent(block);
      case Protocol::Unknown:
        break;
    }
  } catch (const json::type_error&) {
    // A restored value that is not valid UTF-8 cannot be written into JSON;
    // the event then goes out as it came rather than ending the stream.
    return passUnchanged(block, countBefore);
  }
  // An unknown protocol is not parsed at all.
  return block.raw;
}

std::string StreamRestorer::flush() {
  if (automaton == nullptr || automaton->patterns().empty()) return {};
  // Each block still held goes out as its own event. Flushed events use LF line endings, because
  // no incoming event gives one here.
  return flushBlocks(SseLineEnding::Lf);
}

std::string StreamRestorer::flushCut() {
  if (automaton == nullptr || automaton->patterns().empty()) return {};
  // cut_ stays set from here on. It makes finishText drop arguments cut inside a pseudonym, makes
  // finishPlain end the scan with finishCut, and stops releaseBlock from falling back to the
  // provider's text.
  cut_ = true;
  return flushBlocks(SseLineEnding::Lf);
}

std::string StreamRestorer::passUnchanged(const SseBlock& block, uint64_t countBefore) {
  restoredCount = countBefore;
  // Sorting by key sends the blocks' released texts in block order, whatever order this event
  // touched them in.
  std::sort(touched_.begin(), touched_.end(),
            [](const Touched& a, const Touched& b) { return a.key < b.key; });
  // What the touched blocks held before this event precedes it in the
  // stream, so it goes first, as it came from the provider.
  std::string out;
  for (const Touched& touched : touched_) {
    try {
      // heldBefore was taken before any of this event's text entered the block. block.raw
      // therefore carries that text, and it is not sent twice. A text that cannot be written even
      // with its bytes kept is dropped.
      out += makeDeltaEvent(touched.key, touched.heldBefore, block.line_ending, true);
    } catch (const json::type_error&) {
    }
    // The block's scan starts afresh on its next text, because its held text has now gone out.
    block_states_.erase(touched.key);
  }
  touched_.clear();
  out += block.raw;
  return out;
}

std::string StreamRestorer::restoreErrorEvent(const SseBlock& block, const SseEvent& event, json& data) {
  // Held text of every block goes out first, so that it comes before the error in the stream.
  std::string out = flushBlocks(block.line_ending);
  uint64_t replaced = 0;
  // An explicit stack, paired with each value's depth, stands in for recursion.
  std::vector<std::pair<json*, size_t>> pending{{&data, 0}};
  while (!pending.empty()) {
    const auto [value, depth] = pending.back();
    pending.pop_back();
    if (value->is_string()) {
      replaced += restoreStringWhole(*value, false);
    } else if ((value->is_object() || value->is_array()) && depth < kMaxErrorDepth) {
      for (json& member : *value) pending.emplace_back(&member, depth + 1);
    }
  }
  // Nothing was replaced, so the event's own bytes go out and the JSON is never rewritten.
  if (replaced == 0) return out + block.raw;
  try {
    out += reencodeEvent(event, data, block.line_ending, provider_bytes_);
    // The count grows only once the rewritten event has been built; a failed write leaves both the
    // count and the event as they came.
    restoredCount += replaced;
  } catch (const json::type_error&) {
    out += block.raw;
  }
  return out;
}

std::string StreamRestorer::finishText(Block& block) {
  // A coded value that ends the text is decided only here.
  const uint64_t before = block.state.replacements;
  // At a cut, JSON text whose pending bytes end inside a pseudonym's piece is discarded whole,
  // together with any high surrogate it held, and the count does not change.
  if (cut_ && block.jsonText && automaton->openPieceLength(block.state.pending) > 0) {
    // A call's arguments cut inside a pseudonym are of no use whole or not.
    block = Block{};
    return {};
  }
  std::string out = block.jsonText ? finishJsonText(*automaton, block.state, block.json) : finishPlain(block);
  if (block.jsonText) {
    // For JSON text the count is added only here, in finishArguments, which may restore the held
    // arguments whole.
    out = finishArguments(block, std::move(out), before);
  } else {
    restoredCount += block.state.replacements - before;
  }
  // A high half that no low half followed goes out as its three bytes.
  out += block.highSurrogate;
  block.highSurrogate.clear();
  return out;
}

std::string StreamRestorer::heldText(const Block& block) {
  // While arguments are held, everything after what already went out is still held, whatever the
  // scan state says.
  if (block.holdingJson) return block.wholeJson.substr(block.emittedJson) + block.highSurrogate;
  // Otherwise the scan's pending bytes count, plus an encoded word held in plain text. This is
  // what the provider sent that has not yet gone out.
  return (block.jsonText ? heldJsonText(block.state, block.json) : block.state.pending + block.wordHeld) +
         block.highSurrogate;
}

void StreamRestorer::noteTouched(BlockKey key, const Block& block) {
  // Only the first touch in an event is recorded, so heldBefore is the block's state before any of
  // this event's text.
  for (const Touched& touched : touched_) {
    if (touched.key == key) return;
  }
  touched_.push_back(Touched{key, heldText(block)});
}

std::string StreamRestorer::streamText(BlockKey key, std::string_view text, bool jsonText) {
  // The map's operator[] creates an empty block for a key not seen before.
  Block& block = block_states_[key];
  noteTouched(key, block);
  block.jsonText = jsonText;
  // A pair cut across events joins again, as a character cut across them
  // does in the automaton.
  std::string joined;
  if (!block.highSurrogate.empty()) {
    // A low half right after a held high half forms one four-byte character. Without a low half,
    // the held high half goes out as its raw bytes, so the event must be written keeping them.
    if (startsWithLowSurrogate(text)) {
      joined = joinedSurrogates(block.highSurrogate, text.substr(0, 3));
      text.remove_prefix(3);
    } else {
      joined = block.highSurrogate;
      provider_bytes_ = true;
    }
    joined.append(text);
    text = joined;
    block.highSurrogate.clear();
  }
  // Bytes held from an earlier event that are no UTF-8 go out in this one.
  if (!provider_bytes_ && !block.state.pending.empty() && !isValidUtf8(block.state.pending)) provider_bytes_ = true;
  // Held after any join, because a pair whose low half comes in the next event can only be joined
  // if its high half is still waiting.
  if (endsWithHighSurrogate(text)) {
    block.highSurrogate.assign(text.substr(text.size() - 3));
    text.remove_suffix(3);
  }
  const uint64_t before = block.state.replacements;
  std::string out =
      jsonText ? replaceInJsonText(*automaton, block.state, block.json, text) : streamPlain(block, text);
  // JSON text does not add to the count here; finishArguments adds it when the block ends.
  if (jsonText) return streamArguments(block, std::move(out), text, before);
  restoredCount += block.state.replacements - before;
  return out;
}

std::string StreamRestorer::releaseBlock(BlockKey key, Block& block, SseLineEnding ending) {
  // Taken before finishText changes the block; it is the provider's own text for the fallbacks
  // below.
  const std::string heldBefore = heldText(block);
  const uint64_t countBefore = restoredCount;
  const std::string text = finishText(block);
  try {
    // Tries three writes in turn: the restored text strictly, then the restored text with the
    // provider's stray bytes kept (only if those bytes were not UTF-8), then the provider's own
    // held text. Only the last of these undoes the count.
    return makeDeltaEvent(key, text, ending);
  } catch (const json::type_error&) {
  }
  // Bytes of the provider's that are no UTF-8 go out as they came, beside
  // the real values.
  if (!isValidUtf8(heldBefore)) {
    try {
      return makeDeltaEvent(key, text, ending, true);
    } catch (const json::type_error&) {
    }
  }
  // The restored text cannot be written; the provider's own text can, as
  // it came, unless a cut may have left a pseudonym's piece in it.
  restoredCount = countBefore;
  // After a cut, held text may end in a pseudonym's piece, so nothing goes out in its place.
  if (cut_) return {};
  try {
    return makeDeltaEvent(key, heldBefore, ending, true);
  } catch (const json::type_error&) {
  }
  return {};
}

std::string StreamRestorer::releaseHeld(SseLineEnding ending) {
  std::string out;
  // The map is ordered, so releases come out in key order. The blocks stay in the map; erasing
  // them is left to the caller.
  for (auto& [key, block] : block_states_) out += releaseBlock(key, block, ending);
  return out;
}

std::string StreamRestorer::flushBlocks(SseLineEnding ending) {
  std::string out = releaseHeld(ending);
  block_states_.clear();
  tool_use_blocks_.clear();
  block_types_.clear();
  return out;
}

// Releases and erases every block whose key lies in [first, last], in key order.
std::string StreamRestorer::releaseRange(BlockKey first, BlockKey last, SseLineEnding ending) {
  std::string out;
  auto it = block_states_.lower_bound(first);
  while (it != block_states_.end() && it->first <= last) {
    out += releaseBlock(it->first, it->second, ending);
    it = block_states_.erase(it);
  }
  return out;
}

void StreamRestorer::dropBlocksFrom(int32_t index) {
  // {index, INT64_MIN} is the smallest key with that index, so every slot of it and of all later
  // indexes is erased. Their held text is dropped, not released.
  const BlockKey first{index, std::numeric_limits<int64_t>::min()};
  block_states_.erase(block_states_.lower_bound(first), block_states_.end());
  tool_use_blocks_.erase(tool_use_blocks_.lower_bound(first), tool_use_blocks_.end());
  block_types_.erase(block_types_.lower_bound(first), block_types_.end());
}

std::string StreamRestorer::makeDeltaEvent(BlockKey key, std::string_view text, SseLineEnding ending,
                                           bool providerBytes) {
  // An empty release makes no event.
  if (text.empty()) return {};
  SseEvent event;
  json data;
  // A block that kept a copy of its event, as the web app's completion text does, is released as
  // that event with only its text member replaced. This lookup needs the block still in
  // block_states_, so callers erase it only after this call.
  if (const auto found = block_states_.find(key);
      found != block_states_.end() && found->second.releaseData.is_object()) {
    const Block& block = found->second;
    event.event = block.releaseEvent;
    data = block.releaseData;
    data[block.releaseMember] = text;
  } else if (protocol == Protocol::AnthropicMessages || protocol == Protocol::ClaudeWebCompletion) {
    event.event = "content_block_delta";
    const auto tool = tool_use_blocks_.find(key);
    // Blocks marked as tool use in Anthropic's protocol continue their partial_json; every other
    // block continues as text.
    if (tool != tool_use_blocks_.end() && tool->second) {
      data["delta"] = {{"partial_json", text}, {"type", "input_json_delta"}};
    } else {
      data["delta"] = {{"text", text}, {"type", "text_delta"}};
    }
    data["index"] = key.first;
    data["type"] = "content_block_delta";
  } else {
    json delta;
    if (isToolKeySlot(key.second)) {
      // Held argument bytes belong to the same call, never to the reply text.
      delta["tool_calls"] =
          json::array({{{"function", {{"arguments", text}}}, {"index", toolIndexOf(key.second)}}});
    } else if (key.second == kRefusalSlot) {
      delta["refusal"] = text;
    } else if (key.second == kFunctionCallSlot) {
      delta["function_call"] = {{"arguments", text}};
    } else {
      delta["content"] = text;
    }
    // A chat release is a chunk holding one choice with the block's index, whose delta carries the
    // text in the member its slot names.
    data["choices"] = json::array({{{"delta", std::move(delta)}, {"index", key.first}}});
  }
  event.data.push_back(providerBytes ? dumpKeepingBytes(data) : dumpStrict(data));
  return encodeSseEvent(event, ending);
}

bool StreamRestorer::restoreMemberWhole(json& object, const char* name, bool jsonText) {
  json* member = stringMember(object, name);
  if (member == nullptr) return false;
  // The count grows at once, even if the caller then sends the raw event.
  const uint64_t replaced = restoreStringWhole(*member, jsonText);
  restoredCount += replaced;
  return replaced > 0;
}

// Restores one string value on its own; returns how many pseudonyms it put
// back, 0 when the string is left as it was.
uint64_t StreamRestorer::restoreStringWhole(json& value, bool jsonText) {
  // text refers into value, so the result is computed completely before value is overwritten.
  const std::string& text = value.get_ref<const std::string&>();
  uint64_t replacements = 0;
  std::string result =
      restoreDecodedText(*automaton, text, jsonText || holdsJsonText(FieldPolicy::DetectSubstitute, text), &replacements);
  // A restore that leaves the bytes unchanged counts nothing and leaves the value alone.
  if (result == text) return 0;
  value = std::move(result);
  return replacements;
}

bool StreamRestorer::isToolResultBlock(int32_t index) const {
  // block_types_ records a block under slot 0 only, as Anthropic's keys always have it.
  const auto it = block_types_.find(BlockKey{index, 0});
  return it != block_types_.end() && it->second == "tool_result";
}

std::string StreamRestorer::restoreAnthropicEvent(const SseBlock& block) {
  const SseEvent event = parseSseBlock(block);
  if (event.data.empty()) return block.raw;
  std::string joined;
  // sseData joins the event's data lines into one. provider_bytes_ records whether the line held
  // bytes that are not UTF-8.
  json data = parseEventData(sseData(event, joined), &provider_bytes_);
  // An unreadable event still ends what was held: the held text goes out before it.
  if (data.is_discarded()) return releaseHeld(block.line_ending) + block.raw;
  const std::string type(eventType(data));
  std::string out;
  return applyAnthropicEvent(block, event, type, data, out) ? out : block.raw;
}

bool StreamRestorer::applyAnthropicEvent(const SseBlock& block, const SseEvent& event,
                                         std::string_view type, json& data, std::string& out) {
  // Anthropic blocks use slot 0 of their index.
  const BlockKey key{eventIndex(data), 0};
  if (type == "content_block_start") {
    std::string blockType;
    if (data.is_object()) {
      const auto it = data.find("content_block");
      if (it != data.end()) blockType = eventType(*it);
    }
    tool_use_blocks_[key] = blockType == "tool_use" || blockType == "server_tool_use";
    block_types_[key] = blockType;
    // A new start replaces any state left behind under the same index.
    block_states_[key] = Block{};
    // A block that arrives whole (search results, a tool's result) is
    // restored as the same block of a whole answer is.
    json* started = objectMember(data, "content_block");
    const bool restored = started != nullptr && restoreBlockWhole(*started, key.first) > 0;
    out = restored ? reencodeEvent(event, data, block.line_ending, provider_bytes_) : block.raw;
    return true;
  }
  if (type == "content_block_stop") {
    out.clear();
    const auto it = block_states_.find(key);
    if (it != block_states_.end()) {
      // Held text goes out as a delta event just before the block's stop event.
      out = releaseBlock(key, it->second, block.line_ending);
      block_states_.erase(it);
    }
    tool_use_blocks_.erase(key);
    block_types_.erase(key);
    out += block.raw;
    return true;
  }
  if (type == "error") {
    out = restoreErrorEvent(block, event, data);
    return true;
  }
  if (type == "message_stop") {
    // The end of the message releases and forgets every block.
    out = flushBlocks(block.line_ending);
    out += block.raw;
    return true;
  }
  if (type == "message_delta") {
    // The stop sequence that ended the answer went out rewritten.
    json* delta = objectMember(data, "delta");
    const bool changed = delta != nullptr && restoreMemberWhole(*delta, "stop_sequence", false);
    out = changed ? reencodeEvent(event, data, block.line_ending, provider_bytes_) : block.raw;
    return true;
  }
  // false makes the caller send the event unchanged.
  if (type != "content_block_delta") return false;

  json* delta = data.is_object() && data.contains("delta") ? &data["delta"] : nullptr;
  if (delta == nullptr) {
    out = block.raw;
    return true;
  }
  const std::string_view deltaType = eventType(*delta);
  if (deltaType == "citations_delta") {
    // A citation arrives whole in one event, quoting the rewritten document.
    json* citation = objectMember(*delta, "citation");
    bool changed = false;
    if (citation != nullptr) {
      changed = restoreMemberWhole(*citation, "cited_text", false);
      changed = restoreMemberWhole(*citation, "document_title", false) || changed;
      changed = restoreMemberWhole(*citation, "title", false) || changed;
    }
    out = changed ? reencodeEvent(event, data, block.line_ending, provider_bytes_) : block.raw;
    return true;
  }
  // Delta types that do not stream text pass through unchanged.
  if (!isTextDeltaType(deltaType)) {
    out = block.raw;
    return true;
  }
  const bool jsonText = deltaType == "input_json_delta";
  json* text = stringMember(*delta, jsonText ? "partial_json" : "text");
  if (text == nullptr) {
    out = block.raw;
    return true;
  }
  std::string released = streamText(key, text->get_ref<const std::string&>(), jsonText);
  // If the scan returned nothing, the event is dropped. Its text goes out with a later event or at
  // a release.
  if (released.empty()) {
    // All of it may still be a pseudonym: nothing is sent for this event.
    out.clear();
    return true;
  }
  *text = std::move(released);
  out = reencodeEvent(event, data, block.line_ending, provider_bytes_);
  return true;
}

std::string StreamRestorer::restoreWebAppEvent(const SseBlock& block) {
  const SseEvent event = parseSseBlock(block);
  if (event.data.empty()) return block.raw;
  std::string joined;
  json data = parseEventData(sseData(event, joined), &provider_bytes_);
  if (data.is_discarded()) return releaseHeld(block.line_ending) + block.raw;
  const std::string type(eventType(data));

  // A new message releases whatever the previous one left held.
  if (type == "message_start") return flushBlocks(block.line_ending) + block.raw;
  if (type == "content_block_retract") {
    const auto from = jsonIntMember(data, "from_index");
    // Uses from_index when present, else the event's index. The retracted blocks' held text is
    // dropped, not released.
    dropBlocksFrom(from ? static_cast<int32_t>(*from) : eventIndex(data));
    return block.raw;
  }
  if (type == "completion") return restoreCompletion(block, event, data);
  if (type == "content_block_delta") {
    if (json* delta = objectMember(data, "delta")) {
      const std::string_view deltaType = eventType(*delta);
      bool whole = true;
      bool changed = false;
      if (deltaType == "thinking_summary_delta") {
        changed = restoreMemberWhole(*delta, "summary", false);
      } else if (deltaType == "tool_use_block_update_delta") {
        changed = restoreMemberWhole(*delta, "message", false);
        changed = restoreMemberWhole(*delta, "display_content", false) || changed;
      } else if (deltaType == "input_json_delta" && isToolResultBlock(eventIndex(data))) {
        changed = restoreMemberWhole(*delta, "partial_json", true);
      } else if (deltaType == "connector_text_delta") {
        changed = restoreMemberWhole(*delta, "connector_text", false);
      } else {
        whole = false;
      }
      // Delta types that are not restored whole fall through to the Anthropic handling.
      if (whole) return changed ? reencodeEvent(event, data, block.line_ending, provider_bytes_) : block.raw;
    }
  }
  std::string out;
  return applyAnthropicEvent(block, event, type, data, out) ? out : block.raw;
}

std::string StreamRestorer::restoreOpenAiChunk(const SseBlock& block) {
  const SseEvent event = parseSseBlock(block);
  if (event.data.empty()) return block.raw;
  std::string joined;
  const std::string_view first = sseData(event, joined);
  // The end marker flushes every block with LF endings, whatever line ending this event used.
  if (first.starts_with("[DONE]")) return flushBlocks(SseLineEnding::Lf) + block.raw;
  json data = parseEventData(first, &provider_bytes_);
  if (data.is_discarded()) return releaseHeld(block.line_ending) + block.raw;
  if (!data.is_object()) return block.raw;
  const auto choices = data.find("choices");
  if (choices == data.end() || !choices->is_array()) {
    return isErrorEvent(data) ? restoreErrorEvent(block, event, data) : block.raw;
  }

  bool changed = false;
  // Filled only when a release cannot be merged into this chunk's delta; it is sent ahead of the
  // chunk.
  std::string before;  // released events that cannot ride in this chunk
  for (json& choice : *choices) {
    json* delta = objectMember(choice, "delta");
    if (delta == nullptr) continue;
    // A choice with no index is choice 0.
    const int32_t c = eventIndex(choice);

    if (json* content = stringMember(*delta, "content")) {
      *content = streamText(BlockKey{c, 0}, content->get_ref<const std::string&>(), false);
      changed = true;
    }
    if (json* refusal = stringMember(*delta, "refusal")) {
      *refusal = streamText(BlockKey{c, kRefusalSlot}, refusal->get_ref<const std::string&>(), false);
      changed = true;
    }
    json* legacy = objectMember(*delta, "function_call");
    if (json* arguments = legacy ? stringMember(*legacy, "arguments") : nullptr) {
      *arguments = streamText(BlockKey{c, kFunctionCallSlot}, arguments->get_ref<const std::string&>(), true);
      changed = true;
    }
    if (const auto calls = delta->find("tool_calls"); calls != delta->end() && calls->is_array()) {
      for (json& call : *calls) {
        json* function = objectMember(call, "function");
        json* arguments = function ? stringMember(*function, "arguments") : nullptr;
        if (arguments == nullptr) continue;
        const BlockKey key{c, toolSlotOf(eventIndex(call))};
        // Marks the key as a tool call's arguments.
        tool_use_blocks_[key] = true;
        *arguments = streamText(key, arguments->get_ref<const std::string&>(), true);
        changed = true;
      }
    }
    // Only a string finish_reason ends the choice; a null one does not.
    if (stringMember(choice, "finish_reason") == nullptr) continue;

    // The choice is finished: what its blocks hold goes out in this chunk.
    std::string contentRelease;
    std::string refusalRelease;
    std::string functionRelease;
    std::vector<std::pair<int32_t, std::string>> toolReleases;
    // The smallest key of choice c; the loop walks every slot of that choice.
    auto it = block_states_.lower_bound(BlockKey{c, std::numeric_limits<int64_t>::min()});
    while (it != block_states_.end() && it->first.first == c) {
      // Blocks finished here but not streamed in this event are recorded as well, so passUnchanged
      // can still send what they held.
      noteTouched(it->first, it->second);
      std::string text = finishText(it->second);
      if (!text.empty()) {
        if (isToolKeySlot(it->first.second)) {
          toolReleases.emplace_back(toolIndexOf(it->first.second), std::move(text));
        } else if (it->first.second == kRefusalSlot) {
          refusalRelease += text;
        } else if (it->first.second == kFunctionCallSlot) {
          functionRelease += text;
        } else {
          contentRelease += text;
        }
      }
      it = block_states_.erase(it);
    }
    // Each release is appended to the member this chunk already carries, or the member is added.
    for (auto [member, release] : {std::pair{"content", &contentRelease}, std::pair{"refusal", &refusalRelease}}) {
      if (release->empty()) continue;
      if (json* text = stringMember(*delta, member)) {
        text->get_ref<std::string&>() += *release;
      } else {
        (*delta)[member] = std::move(*release);
      }
      changed = true;
    }
    if (!functionRelease.empty()) {
      json& call = (*delta)["function_call"];
      if (call.is_null()) call = json::object();
      if (!call.is_object()) {
        // A function_call that is not an object cannot take the arguments, so they go out in an
        // event of their own.
        before += makeDeltaEvent(BlockKey{c, kFunctionCallSlot}, functionRelease, block.line_ending);
      } else if (json* arguments = stringMember(call, "arguments")) {
        arguments->get_ref<std::string&>() += functionRelease;
      } else {
        call["arguments"] = std::move(functionRelease);
      }
      changed = true;
    }
    for (auto& [toolIndex, text] : toolReleases) {
      json& calls = (*delta)["tool_calls"];
      if (calls.is_null()) calls = json::array();
      if (!calls.is_array()) {
        before += makeDeltaEvent(BlockKey{c, toolSlotOf(toolIndex)}, text, block.line_ending);
        continue;
      }
      json* target = nullptr;
      // With several matching calls, the last one takes the text; if none has an arguments string,
      // a new call is added.
      for (json& call : calls) {
        json* function = objectMember(call, "function");
        if (eventIndex(call) == toolIndex && function && stringMember(*function, "arguments")) {
          target = &(*function)["arguments"];
        }
      }
      if (target != nullptr) {
        target->get_ref<std::string&>() += text;
      } else {
        calls.push_back({{"function", {{"arguments", std::move(text)}}}, {"index", toolIndex}});
      }
      changed = true;
    }
  }
  // A chunk whose choices had nothing streamed or released goes out byte for byte.
  if (!changed) return block.raw;
  return before + reencodeEvent(event, data, block.line_ending, provider_bytes_);
}

std::string StreamRestorer::restoreCompletion(const SseBlock& block, const SseEvent& event,
                                              json& data) {
  json* text = stringMember(data, "completion");
  if (text == nullptr) return block.raw;
  std::string released = streamText(kCompletionKey, text->get_ref<const std::string&>(), false);
  // Looked up after streamText, which has already created the block.
  Block& held = block_states_[kCompletionKey];
  // A string stop_reason marks the last completion event. Its held text is finished here and
  // counted, because finishPlain does not count it.
  const bool last = stringMember(data, "stop_reason") != nullptr;
  if (last) {
    const uint64_t before = held.state.replacements;
    released += finishPlain(held);
    restoredCount += held.state.replacements - before;
  } else {
    // Held text that outlives this event goes out in an event like it.
    held.releaseData = data;
    held.releaseMember = "completion";
    held.releaseEvent = event.event;
  }
  // The event carries more than the text (its stop reason, the limits), so
  // it goes out even when all of its text is held.
  *text = std::move(released);
  std::string out = reencodeEvent(event, data, block.line_ending, provider_bytes_);
  // Erased only after the write, since reencoding does not need the block but a release in between
  // could.
  if (last) block_states_.erase(kCompletionKey);
  return out;
}

}  // namespace velmora
