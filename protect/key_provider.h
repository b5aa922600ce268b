#pragma once

#include <array>
#include <string>
#include <string_view>

namespace velmora {

// A 256-bit symmetric key.
using VaultKey = std::array<unsigned char, 32>;

// Where the vault's key comes from.
class KeyProvider {
 public:
  virtual ~KeyProvider() = default;
  // The key for a purpose; the same purpose always yields the same key.
  virtual VaultKey key(std::string_view purpose) = 0;
  // Where the key lives, for the start-up banner.
  virtual std::string_view describe() const = 0;
};

// One raw 32-byte key file per purpose in a directory, created with fresh
// random bytes on first use. Holds no key itself: every call reads the file.
class FileKeyProvider : public KeyProvider {
 public:
  explicit FileKeyProvider(std::string directory);

  // Throws std::runtime_error naming the file when an existing key file is
  // short or unreadable (a new key would orphan everything sealed under the
  // old one), or when a new key cannot be made or written; a state directory
  // that cannot be inspected raises std::filesystem::filesystem_error.
  VaultKey key(std::string_view purpose) override;
  std::string_view describe() const override { return "file (0600)"; }

  // "vault-" + the purpose with every byte outside [A-Za-z0-9_-] as "_" +
  // ".key"; the empty purpose is "default".
  static std::string keyFileName(std::string_view purpose);

 private:
  std::string directory;
};

}  // namespace velmora
