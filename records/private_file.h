#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

namespace velmora {

// A file mode's permission bits as four octal digits, e.g. "0644".
std::string octalMode(mode_t mode);

// Refuses a secret's file that someone other than this process's user could
// have written or read: owned by another user, or with any permission for
// group or others. Throws std::runtime_error "<what> <path> is ..." saying
// which, and how to fix a mode.
void requireOwnerOnlyFile(int fd, const std::string& path, std::string_view what);

// Makes the database file at `path` owner-only before SQLite opens it:
// creates it empty with mode 0600 when it is missing, and narrows it and its
// "-wal" and "-shm" files to their owner's bits when they are ours and wider.
// SQLite creates the log and the shared-memory file with the database's mode.
// Failures are left for SQLite's open to report.
void prepareOwnerOnlyDatabase(const std::string& path);

}  // namespace velmora
