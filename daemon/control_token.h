#pragma once

#include <string>

namespace velmora {

// 64 lowercase hexadecimal characters from the system's random device.
std::string generateToken();

// Puts `token` (no trailing newline) into `path` with mode 0600. The file is
// written under a temporary name created owner-only and exclusively, then
// renamed into place, so no other user can open it at any moment. Throws
// std::runtime_error "control: cannot write token file <path>: <reason>".
void writeTokenFile(const std::string& path, const std::string& token);

}  // namespace velmora
