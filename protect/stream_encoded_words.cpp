// The stream restorer's holding of a mail header's encoded words: a
// pseudonym in one ("=?UTF-8?Q?Jonas_Weber?=") goes back in the word's
// own encoding, which only the whole word shows, so from its "=?" on a
// word is held until it closes and is then restored whole.
#include <string>

#include "protect/json_body_restore.h"
#include "protect/stream_restorer.h"

namespace velmora {
namespace {

// Longer than any word a header holds: past it the bytes are no word.
constexpr size_t kMaxWordBytes = 256;
constexpr size_t kOpen = std::string::npos;
constexpr size_t kNoWord = 0;

bool isWordSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Where the encoded word that may begin at `at` ends (after its "?="),
// kOpen while the text stops before that is known, kNoWord for none.
size_t wordEndAt(std::string_view text, size_t at) {
  size_t k = at + 1;
  if (k == text.size()) return kOpen;
  if (text[k] != '?') return kNoWord;
  // The charset, then the encoding's letter, then the payload.
  for (int field = 0; field < 3; ++field) {
    ++k;
    const size_t from = k;
    while (k < text.size() && text[k] != '?' && !isWordSpace(text[k])) ++k;
    if (k == text.size()) return kOpen;
    if (text[k] != '?') return kNoWord;
    if (field == 1 && (k != from + 1 || std::string_view("QqBb").find(text[from]) == std::string_view::npos)) {
      return kNoWord;
    }
  }
  if (k + 1 == text.size()) return kOpen;
  return text[k + 1] == '=' ? k + 2 : kNoWord;
}

}  // namespace

std::string StreamRestorer::streamPlain(Block& block, std::string_view text) {
  std::string joined;
  if (!block.wordHeld.empty()) {
    joined = std::move(block.wordHeld);
    joined.append(text);
    block.wordHeld.clear();
    text = joined;
  }
  std::string out;
  size_t from = 0;  // bytes of `text` handed on so far
  for (size_t at = text.find('='); at != std::string_view::npos; at = text.find('=', at + 1)) {
    size_t end = wordEndAt(text, at);
    if (end == kOpen && text.size() - at > kMaxWordBytes) end = kNoWord;
    if (end == kNoWord) continue;
    out += automaton->replace(block.state, text.substr(from, at - from));
    if (end == kOpen) {
      block.wordHeld.assign(text.substr(at));
      return out;
    }
    // The text before the word ends where it begins.
    out += automaton->finish(block.state);
    uint64_t replaced = 0;
    out += restoreDecodedText(*automaton, text.substr(at, end - at), false, &replaced);
    block.state.replacements += replaced;
    from = end;
    at = end - 1;
  }
  out += automaton->replace(block.state, text.substr(from));
  return out;
}

std::string StreamRestorer::finishPlain(Block& block) {
  std::string out;
  // A word still open at a cut may hold the piece of a pseudonym.
  if (!cut_) out = automaton->replace(block.state, block.wordHeld);
  block.wordHeld.clear();
  out += cut_ ? automaton->finishCut(block.state) : automaton->finish(block.state);
  return out;
}

}  // namespace velmora
