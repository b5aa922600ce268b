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

// Puts the real values back into the strings of a whole JSON response that
// carry the model's output (message text and tool arguments); every other
// byte stays as the provider sent it. Adds the number of changed strings to
// *restored when given. A body that is not one JSON value, or edits that do
// not apply, give the body back unchanged. Never throws on bad input.
std::string restoreJsonBody(const RestoreAutomaton& automaton, std::string_view body,
                            uint64_t* restored);
// The same for an error answer, which quotes the request anywhere in it:
// every string is restored, and a body that is no JSON but UTF-8 text is
// restored as one text.
std::string restoreErrorBody(const RestoreAutomaton& automaton, std::string_view body,
                             uint64_t* restored);

}  // namespace velmora
