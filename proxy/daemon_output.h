#pragma once

#include <cstdio>
#include <string>
#include <string_view>

namespace velmora {

// Writes `text` to `stream` (stdout or stderr) in one write and flushes it.
// When both standard streams go to one regular file, the daemon's log, each
// line begins with its UTC time, so an old failure does not read as a new
// one; on a terminal or a pipe the text goes as it is.
void writeDaemonOutput(std::FILE* stream, std::string_view text);

// `text` with `stamp` and a space before each of its lines.
std::string stampedLines(std::string_view text, std::string_view stamp);

}  // namespace velmora
