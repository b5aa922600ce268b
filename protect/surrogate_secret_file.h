#pragma once

#include <string>

#include "detect/surrogate_secret.h"

namespace velmora {

// The file in the state directory, beside the vault's key, that holds the
// installation's surrogate secret: exactly 32 raw bytes, owner-only.
inline constexpr const char* kSurrogateSecretFileName = "surrogate.key";

// The installation's surrogate secret from its file in `directory`; when
// there is none, a fresh random one, written whole under a temporary name
// and only then given the file's name, so that no start ever reads half a
// secret. An existing file is never replaced: one that is not exactly 32
// bytes, not a regular file, unreadable, or open to others throws
// std::runtime_error naming it, as does a new secret that cannot be made or
// written.
SurrogateSecret::Bytes loadSurrogateSecret(const std::string& directory);

}  // namespace velmora
