#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "observe/protocol.h"
#include "observe/sse_codec.h"
#include "protect/json_text_replace.h"
#include "protect/restore_automaton.h"

namespace velmora {

// Puts the real values back into one streamed answer while it flows. Text
// that may still be the start of a pseudonym is held back per content block
// and released when the block, the message or the stream ends. Events it
// does not change leave as the bytes that came in. One per exchange, used
// only on the thread that relays it.
class StreamRestorer {
 public:
  // `automaton` is borrowed and must outlive the restorer; null or an
  // automaton without patterns makes every event pass unchanged.
  StreamRestorer(Protocol protocol, const RestoreAutomaton* automaton);

  // The bytes to send in place of `block`: its raw bytes, nothing (its text
  // is held), the event re-encoded, or released held text followed by it.
  std::string restoreEvent(const SseBlock& block);
  // Releases the text still held for every block; called once at the end.
  std::string flush();
  // The same for a stream cut off before its end: what is held goes out
  // restored, but never the piece of a pseudonym the cut fell in.
  std::string flushCut();

  Protocol protocol;
  const RestoreAutomaton* automaton;
  // Pseudonyms put back so far; the owner reads it and adds the count of a
  // whole-body restore to it.
  uint64_t restoredCount = 0;
  // The largest event the stream's parser keeps for restoring; a larger one
  // would be lost, so the owner raises it to what it lets a body reach.
  int64_t maxEventBytes = kMaxSseBlockBytes;

 private:
  // Anthropic shapes: {block index, 0}. OpenAI chat: {choice index, 0} for
  // the message text, {choice index, -1} for its refusal, {choice index, -2}
  // for a legacy function call's arguments and
  // {choice index, 1 + tool index - INT32_MIN} for each
  // tool call's arguments, so no index a provider sends can collide with
  // another or overflow. OpenAI Responses: {output index, part slot}. The
  // web app's completion text: {INT32_MIN, 0}.
  using BlockKey = std::pair<int32_t, int64_t>;
  struct Block {
    MatchState state;
    bool jsonText = false;  // the block streams JSON text (tool arguments)
    JsonTextState json;     // beside `state`, for JSON text
    // A tool's arguments: from where a pseudonym may begin they are held
    // until the block ends, as a value goes back in the spelling of the
    // line it stands in, which may show its escapes only after the value.
    // Their text so far, how much of it went out as it came, and what the
    // scan beside made of the rest, should the whole not fit that.
    std::string wholeJson;
    size_t emittedJson = 0;
    bool holdingJson = false;
    uint64_t heldFrom = 0;  // `state.replacements` when the holding began
    std::string heldStreamed;
    // An encoded word of a mail header begun in the text and not yet
    // closed: restored whole once it is.
    std::string wordHeld;
    // The first half of a surrogate pair that ended the block's last text,
    // as the three bytes UTF-8's form for such halves gives it: the next
    // text may begin with the other half.
    std::string highSurrogate;
    // Where held text goes out in a copy of the block's own last event:
    // that event's data (the members that place the text), the member the
    // text takes, and the event's name. Null for the fixed delta shapes.
    nlohmann::json releaseData;
    const char* releaseMember = "";
    std::optional<std::string> releaseEvent;
  };
  // A block whose state this event changed, with the bytes it held before,
  // so that an event that cannot be re-encoded can still go out unchanged.
  struct Touched {
    BlockKey key;
    std::string heldBefore;
  };

  std::string restoreAnthropicEvent(const SseBlock& block);
  bool applyAnthropicEvent(const SseBlock& block, const SseEvent& event, std::string_view type,
                           nlohmann::json& data, std::string& out);
  std::string restoreWebAppEvent(const SseBlock& block);
  std::string restoreCompletion(const SseBlock& block, const SseEvent& event, nlohmann::json& data);
  std::string restoreOpenAiChunk(const SseBlock& block);
  std::string restoreResponsesEvent(const SseBlock& block);
  bool restoreResponsesWhole(nlohmann::json& data, std::string_view type, int32_t outputIndex);
  std::string passUnchanged(const SseBlock& block, uint64_t countBefore);
  // An error event ends the answer: what the blocks hold goes out before
  // it, and it is restored in every string, as it may quote the request.
  std::string restoreErrorEvent(const SseBlock& block, const SseEvent& event, nlohmann::json& data);

  std::string streamText(BlockKey key, std::string_view text, bool jsonText);
  // Plain text with the encoded words in it restored whole; and what the
  // block holds of it at its end.
  std::string streamPlain(Block& block, std::string_view text);
  std::string finishPlain(Block& block);
  std::string releaseBlock(BlockKey key, Block& block, SseLineEnding ending);
  // Before an event it cannot read, which may carry text of any block:
  // what every block holds goes out first, so that text keeps its order.
  std::string releaseHeld(SseLineEnding ending);
  std::string releaseRange(BlockKey first, BlockKey last, SseLineEnding ending);
  std::string flushBlocks(SseLineEnding ending);
  void dropBlocksFrom(int32_t index);
  // `providerBytes`: the text is the provider's own, written as it came
  // where it is not UTF-8.
  std::string makeDeltaEvent(BlockKey key, std::string_view text, SseLineEnding ending,
                             bool providerBytes = false);
  bool restoreMemberWhole(nlohmann::json& object, const char* name, bool jsonText);
  uint64_t restoreStringWhole(nlohmann::json& value, bool jsonText);
  // Restores the strings of an Anthropic content block that arrives whole,
  // as those of the block `index` of a whole answer are; returns how many
  // pseudonyms it put back, and counts them.
  uint64_t restoreBlockWhole(nlohmann::json& block, int32_t index);
  bool isToolResultBlock(int32_t index) const;
  // The block's held text with the last replacements made, and counted,
  // its state ready for more; and what it holds as the provider spelled it.
  std::string finishText(Block& block);
  // A tool's arguments: `out` is what the scan made of the next `text`, or
  // of the held rest at the end of the block; `before` the scan's count
  // before it. What goes out now.
  std::string streamArguments(Block& block, std::string out, std::string_view text, uint64_t before);
  std::string finishArguments(Block& block, std::string out, uint64_t before);
  static std::string heldText(const Block& block);
  void noteTouched(BlockKey key, const Block& block);

  std::map<BlockKey, Block> block_states_;
  std::map<BlockKey, bool> tool_use_blocks_;
  std::map<BlockKey, std::string> block_types_;
  std::vector<Touched> touched_;  // of the event being restored
  // The event being restored holds bytes of the provider's that are not
  // UTF-8: written anew, they go out as they came.
  bool provider_bytes_ = false;
  // The stream was cut off: held text that ends in the start of a
  // pseudonym is let go without that start.
  bool cut_ = false;
  // Responses output items whose pseudonyms are already counted, from their
  // deltas or their finished item, so that the events repeating their text
  // do not count them again.
  std::set<int32_t> counted_items_;
};

}  // namespace velmora
