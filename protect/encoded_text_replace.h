#pragma once

#include <string>
#include <string_view>

#include "protect/encoded_runs.h"
#include "protect/restore_automaton.h"

namespace velmora {

// The text `raw` with the automaton's replacements made on its read form
// (`read`, from readEncodedRuns(raw)): every byte outside a match keeps
// its spelling, and a replacement is written in the encoding of the run it
// begins in (percent escapes in a URL, quoted-printable in an e-mail body,
// an encoded word's own encoding, the escapes of a line of JSON). The
// count of replacements goes into `match`, which starts fresh.
std::string replaceInEncodedText(const RestoreAutomaton& automaton, std::string_view raw, const EncodedText& read,
                                 MatchState& match);

// A JSON text with each of its own strings that holds encoded runs (and no
// JSON text) rewritten as above, in the string's spelling; the rest stays
// as it is, for the reading of JSON texts to rewrite. Replacements are
// added to `match`, which is left fresh otherwise.
std::string replaceInEncodedStrings(const RestoreAutomaton& automaton, std::string_view jsonText, MatchState& match);

// `text` written as the content of a run in `encoding`, with that run's
// choices; null: as it is.
void appendInRunEncoding(std::string& out, std::string_view text, const EncodedRun* run);

}  // namespace velmora
