#pragma once

#include <string>

namespace velmora {

// The whole file as raw bytes. When it cannot be opened or read, sets ok to
// false and returns an empty string; otherwise leaves ok alone.
std::string readFile(const std::string& path, bool& ok);

}  // namespace velmora
