#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace velmora {

// The longest error message a turn keeps, in bytes.
inline constexpr size_t kMaxErrorMessageBytes = 300;
// How much of an error answer's body is read for its message.
inline constexpr size_t kMaxErrorBodyBytes = 65536;

// What an error answer says, as a turn keeps it: the message of an
// Anthropic error ({"type":"error","error":{"message":...}}) or an OpenAI one
// ({"error":{"message":...}}), a bare string "error" member as compatible
// servers send, or the same in the first event of a stream that carries one;
// `statusText` when the body says none of these. One line, see oneLineMessage.
std::string providerErrorMessage(std::string_view body, std::string_view statusText);

// A text as one printable line of valid UTF-8 of at most `maxBytes` bytes:
// its first non-empty line, without control characters, each byte of a broken
// sequence as U+FFFD, white space runs as one space, and when it is longer,
// cut at a character boundary with "…" at the end.
std::string oneLineMessage(std::string_view text, size_t maxBytes = kMaxErrorMessageBytes);

}  // namespace velmora
