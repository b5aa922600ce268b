#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "observe/json_string.h"
#include "protect/field_policy.h"
#include "protect/nested_json_reader.h"
#include "protect/restore_automaton.h"

namespace velmora {

// Tool-call arguments and tool results travel as JSON texts inside JSON
// strings, and a serialiser may spell any character of them as an escape
// ("M\u00fcnchen", "H\u0061ns", "a\/b"), and a string of the text may hold
// a JSON text in turn. Values in such a text are replaced as its innermost
// readers see them: the automaton scans the text with the escapes of every
// level resolved (see NestedJsonReader), every byte outside a match keeps
// its spelling, and a replacement is written as the content of a JSON
// string at each level it stands in, in the spelling of what it replaces.

// What one JSON text stream holds beside the automaton's MatchState (which
// scans the decoded bytes).
struct JsonTextState {
  // Whether the held bytes are spelled otherwise than they read; then `raw`
  // is their spelling, `escapes` the escapes in it and `depths` how deep in
  // nested strings they stand.
  bool mapped = false;
  std::string raw;
  std::vector<JsonTextEscape> escapes;
  std::vector<JsonTextDepth> depths;
  NestedJsonReader reader;  // where the text read so far stands
  std::string cutShort;  // an escape the end of the last piece cut off, not yet decoded
  uint64_t offset = 0;   // where the spelling of the held bytes begins in the text
  std::string decoded;   // scratch, kept for its capacity
};

// The spelling of the literal around a text offset, which a replacement
// there takes on beside the spelling of what it replaces.
using LiteralSpellingAt = std::function<JsonSpelling(uint64_t offset)>;

// The next piece of the text, with replacements made; what may still be part
// of a match, or of an escape, stays held. Replacements are counted in
// `match`.
std::string replaceInJsonText(const RestoreAutomaton& automaton, MatchState& match, JsonTextState& state,
                              std::string_view piece);
// Everything still held, with the last replacements made; both states are
// then ready for a new text (the count stays).
std::string finishJsonText(const RestoreAutomaton& automaton, MatchState& match, JsonTextState& state);
// The bytes held, as they were spelled.
std::string heldJsonText(const MatchState& match, const JsonTextState& state);

// A whole text at once; adds the number of replacements to *replacements
// when given.
std::string replaceInWholeJsonText(const RestoreAutomaton& automaton, std::string_view text,
                                   uint64_t* replacements = nullptr,
                                   const LiteralSpellingAt* literalSpelling = nullptr);
// The same with a fresh `match` of the caller's, which is left as the scan
// left it (its count, the patterns used, the overlaps met).
std::string replaceInWholeJsonText(const RestoreAutomaton& automaton, std::string_view text, MatchState& match,
                                   const LiteralSpellingAt* literalSpelling = nullptr);

// The spelling of each string literal of a JSON text (values and member
// names), found when first asked; the text must outlive the result.
LiteralSpellingAt spellingOfLiteralsIn(std::string_view text);

// The text with every escape resolved, those of the JSON texts in its
// strings too: what the automaton above scans. A backslash that starts no
// escape stands for itself.
std::string resolveJsonTextEscapes(std::string_view text);

// Whether a string of this policy, decoding to `text`, holds a JSON text:
// any JSON document where the policy says nested JSON, elsewhere a document
// of an object or an array (a tool's result, JSON quoted in a message).
bool holdsJsonText(FieldPolicy policy, std::string_view text);

}  // namespace velmora
