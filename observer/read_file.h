#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace velmora {

// The whole file as raw bytes, up to `maxBytes`. When it cannot be opened or
// read, sets ok to false and returns an empty string; when it holds more than
// `maxBytes`, sets tooLarge and returns what was read. Otherwise leaves both
// alone.
std::string readFile(const std::string& path, bool& ok, bool& tooLarge, int64_t maxBytes);

// Hands the file to `take` in pieces of at most 64 KiB, so that a file of
// any size (or one that never ends) is read in bounded memory, until `take`
// says to stop. False when it cannot be opened or read.
bool readFileInPieces(const std::string& path, const std::function<bool(std::string_view)>& take);

}  // namespace velmora
