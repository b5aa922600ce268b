#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "observe/json_walker.h"
#include "observe/protocol.h"

namespace velmora {

// How one string of a request body is treated.
enum class FieldPolicy : int32_t {
  Freeze = 0,           // goes out untouched
  Substitute = 1,       // known originals replaced; no detection
  DetectSubstitute = 2, // detection, new pseudonyms, then known originals replaced
  NestedJson = 3,       // as DetectSubstitute; the string must still parse as JSON afterwards
};

// "freeze", "substitute", "detect+substitute", "nested-json"; "unknown" for
// any value out of range.
std::string_view fieldPolicyName(FieldPolicy policy);

// Decides from the protocol, the string's path in the body and the number of
// messages the conversation's previous request already carried (messages
// below that index only get known pseudonyms). A body of no known protocol
// has every string value rewritten but those of identifier members. Pure.
FieldPolicy fieldPolicyFor(Protocol protocol, const std::vector<PathStep>& path, uint64_t knownMessages);

// The same for a JSON number: a number of a tool's own data (a tool call's
// input object) or of a read-only field (a schema's default or choice) is
// a JSON text of its own, NestedJson, where a string of the place would be
// rewritten (only a whole value of the number is replaced, by a number);
// any other number is frozen.
FieldPolicy numberPolicyFor(Protocol protocol, const std::vector<PathStep>& path, uint64_t knownMessages);

// The same for a member name, whose path ends with the member's own step:
// frozen but in a tool's own data (a tool call's input object, say), where
// the names are the tool's and are rewritten like its values.
FieldPolicy memberNamePolicyFor(Protocol protocol, const std::vector<PathStep>& path, uint64_t knownMessages);

// The message a string belongs to: the index after the first "messages" or
// "input" step that an index follows. Only strings with one can be taken as
// already checked.
std::optional<uint64_t> messageIndexOf(const std::vector<PathStep>& path);

// True for the event delta types whose payload carries text to restore.
bool isTextDeltaType(std::string_view type);

}  // namespace velmora
