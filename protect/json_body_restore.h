#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "observe/json_walker.h"
#include "protect/restore_automaton.h"

namespace velmora {

// What a string of a whole answer is to the restore, judged by its path:
// not model output, plain text, or JSON text (a call's arguments as a string).
enum class StringRole { Skip, Text, JsonText };
StringRole restoreRoleOf(const std::vector<PathStep>& path);

// One decoded string of an answer with the real values put back: plain
// text, or JSON text when `jsonText`. A value standing in an encoded run
// (a \u-escaped line of JSON quoted from a file, a percent-encoded URL)
// goes back in that run's encoding, so that text quoting a file still
// matches it byte for byte. Adds the replacements made to *replacements.
std::string restoreDecodedText(const RestoreAutomaton& automaton, std::string_view text, bool jsonText,
                               uint64_t* replacements = nullptr);

// Puts the real values back into the strings of a whole JSON response that
// carry the model's output (message text and tool arguments); every other
// byte stays as the provider sent it. Adds the number of values put back to
// *restored when given. A body that is not one JSON value, or edits that do
// not apply, give the body back unchanged. Never throws on bad input.
std::string restoreJsonBody(const RestoreAutomaton& automaton, std::string_view body,
                            uint64_t* restored);
// The same for the answer to a call of no known protocol (the web app's
// title for a conversation, its name), which may hold the request's text in
// any string: every string is restored. A body that is not JSON is given
// back unchanged.
std::string restoreEveryJsonString(const RestoreAutomaton& automaton, std::string_view body,
                                   uint64_t* restored);
// The same for an error answer, which quotes the request anywhere in it:
// every string is restored, and a body that is no JSON but UTF-8 text is
// restored as one text.
std::string restoreErrorBody(const RestoreAutomaton& automaton, std::string_view body,
                             uint64_t* restored);

}  // namespace velmora
