#pragma once

#include <filesystem>

namespace velmora {

// Refuses a state directory that someone other than this process's user
// could have planted files in or changed: the directory and every entry in
// it must belong to this user and not be writable by group or others, and
// no entry may be a symbolic link. Throws std::runtime_error naming the
// first that is not and what is wrong with it ("<what> <path> is ...").
void requirePrivateStateDir(const std::filesystem::path& dir);

}  // namespace velmora
