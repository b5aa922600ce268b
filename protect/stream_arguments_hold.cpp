// The stream restorer's holding of a tool's arguments: a value there goes
// back in the spelling of the line it stands in (a file's line quoted with
// its \u escapes, a percent-encoded URL), which the text may show only
// after the value, so from where a pseudonym may begin the arguments are
// held and restored whole when their block ends.
#include "protect/json_body_restore.h"
#include "protect/stream_restorer.h"

namespace velmora {

std::string StreamRestorer::streamArguments(Block& block, std::string out, std::string_view text, uint64_t before) {
  block.wholeJson.append(text);
  const bool replaced = block.state.replacements != before;
  if (block.holdingJson) {
    block.heldStreamed += out;
    return {};
  }
  // Text with no pseudonym begun in it goes out as it came.
  if (!replaced && block.state.pending.empty()) {
    block.emittedJson += out.size();
    return out;
  }
  block.holdingJson = true;
  block.heldFrom = before;
  // What the scan let go before a possible pseudonym is as it came.
  if (!replaced) {
    block.emittedJson += out.size();
    return out;
  }
  block.heldStreamed = std::move(out);
  return {};
}

std::string StreamRestorer::finishArguments(Block& block, std::string out, uint64_t before) {
  if (!block.holdingJson) {
    restoredCount += block.state.replacements - before;
  } else {
    // Restored whole, the text keeps what already went out, unless a value
    // reaches back into it; then the scan's own result goes.
    uint64_t whole = 0;
    std::string restored = restoreDecodedText(*automaton, block.wholeJson, true, &whole);
    if (restored.compare(0, block.emittedJson, block.wholeJson, 0, block.emittedJson) == 0) {
      out = restored.substr(block.emittedJson);
      restoredCount += whole;
    } else {
      out = block.heldStreamed + out;
      restoredCount += block.state.replacements - block.heldFrom;
    }
  }
  block.wholeJson.clear();
  block.emittedJson = 0;
  block.holdingJson = false;
  block.heldStreamed.clear();
  return out;
}

}  // namespace velmora
