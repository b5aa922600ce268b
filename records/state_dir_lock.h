#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>

#include "records/unique_fd.h"

namespace velmora {

// The file in a state directory whose lock marks the one daemon using it.
inline constexpr const char* kStateDirLockName = "velmorad.lock";

// Another process holds the lock; `holder` when the system tells which.
struct StateDirInUse : std::runtime_error {
  explicit StateDirInUse(std::optional<pid_t> holder)
      : std::runtime_error("the state directory is in use"), holder(holder) {}
  std::optional<pid_t> holder;
};

// Holds the state directory's exclusive lock while it lives. A record lock
// rather than flock: another process can ask who holds it.
class StateDirLock {
 public:
  // Takes the lock; throws StateDirInUse when another process has it, and
  // std::system_error when the lock file cannot be opened or locked.
  explicit StateDirLock(const std::filesystem::path& stateDir);

 private:
  UniqueFd file_;
};

// The process holding the state directory's lock; nothing when it is free or
// the lock file cannot be read.
std::optional<pid_t> stateDirLockHolder(const std::filesystem::path& stateDir);

}  // namespace velmora
