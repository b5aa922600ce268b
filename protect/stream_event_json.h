#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "observe/sse_codec.h"

namespace velmora {

// Readers of a streamed event's JSON data and its writing anew, shared by
// the stream restorer's protocol handlers.

// The `type` member when it is a string, else empty.
std::string_view eventType(const nlohmann::json& value);
// An integer member as 32 bits (wrapping beyond), 0 when absent or not an
// integer.
int32_t int32Member(const nlohmann::json& value, std::string_view name);
int32_t eventIndex(const nlohmann::json& value);
// The member when `object` is an object holding it with that type, else null.
nlohmann::json* stringMember(nlohmann::json& object, const char* name);
nlohmann::json* objectMember(nlohmann::json& object, const char* name);
// The JSON of an event's data line. A provider that cuts a character across
// events, or sends a stray byte, writes strings that are not UTF-8: they are
// read with those bytes as they came, so that the pieces of a character can
// join again; so is half a surrogate pair, escaped, as the three bytes
// UTF-8's form for such halves gives it. Discarded when the line is no JSON
// even so. `mended`, when given, tells whether the line held such bytes.
nlohmann::json parseEventData(std::string_view line, bool* mended = nullptr);
// Compact, keys in order; throws the JSON library's type error when a
// string is not valid UTF-8.
std::string dumpStrict(const nlohmann::json& value);
// As dumpStrict, but a string's bytes that are not UTF-8 are written as they
// are: for the provider's own bytes, which go out as it sent them. Throws as
// dumpStrict does when a string also holds a character that stands in for
// such a byte.
std::string dumpKeepingBytes(const nlohmann::json& value);
// An event that reports an error rather than text: Anthropic's and
// Responses' "error", a chat provider's {"error": ...} in place of a chunk.
bool isErrorEvent(const nlohmann::json& data);
// The event with its data lines replaced by `data`, written anew; every
// other line of it is kept. Throws as dumpStrict does, or with
// `providerBytes` (the event held bytes that are not UTF-8) as
// dumpKeepingBytes does.
std::string reencodeEvent(const SseEvent& event, const nlohmann::json& data, SseLineEnding ending,
                          bool providerBytes = false);

}  // namespace velmora
