#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "protect/key_provider.h"

namespace velmora {

// AES-256-GCM seal of a plaintext: 12-byte nonce, 16-byte tag, ciphertext
// (plaintext length + 28 bytes in all). The additional data, when not empty,
// is bound in, so the seal opens only with the same data. Throws
// std::runtime_error on any failure.
std::string sealOriginal(const VaultKey& key, std::string_view plaintext, std::string_view additionalData);

// The plaintext of a seal, or nothing when it does not open (wrong key, wrong
// additional data, damaged or short blob). Never throws for bad input.
std::optional<std::string> openSealed(const VaultKey& key, std::string_view sealed,
                                      std::string_view additionalData);

// HMAC-SHA256 of the text under the key as 64 lowercase hex digits.
std::string lookupDigest(const VaultKey& key, std::string_view text);

// sealOriginal, openSealed and lookupDigest for many values under one key:
// the cipher and the MAC are looked up and keyed once, and nonces are drawn many at a
// time, so a save of thousands of pairs pays none of that per pair. Not
// synchronised.
class VaultSealer {
 public:
  // Throws std::runtime_error when the cipher or the MAC cannot be set up.
  explicit VaultSealer(const VaultKey& key);
  ~VaultSealer();
  VaultSealer(const VaultSealer&) = delete;
  VaultSealer& operator=(const VaultSealer&) = delete;

  // What sealOriginal gives, with a fresh random nonce.
  std::string seal(std::string_view plaintext, std::string_view additionalData);
  // lookupDigest's digits, valid until the next call.
  std::string_view digest(std::string_view text);
  // What openSealed gives.
  std::optional<std::string> open(std::string_view sealed, std::string_view additionalData);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl;
};

}  // namespace velmora
