/*
 * Implements SurrogateSecret on one OpenSSL HMAC-SHA256 context that the constructor keys once.
 * For each value, words resets that context, feeds it the value's bytes, finalizes it, and reads
 * the 32-byte digest as eight 32-bit words.
 */
#include "detect/surrogate_secret.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <mutex>
#include <stdexcept>

namespace velmora {

struct SurrogateSecret::Impl {
  // One deleter type frees both the fetched algorithm and its context.
  struct MacRelease {
    void operator()(EVP_MAC* mac) const noexcept { EVP_MAC_free(mac); }
    void operator()(EVP_MAC_CTX* ctx) const noexcept { EVP_MAC_CTX_free(ctx); }
  };
  std::unique_ptr<EVP_MAC, MacRelease> mac;
  // Keyed once; each value starts it over under the same key.
  std::unique_ptr<EVP_MAC_CTX, MacRelease> keyed;
  // Detection runs on one worker, but nothing here may depend on that.
  std::mutex use;
};

SurrogateSecret::SurrogateSecret(const Bytes& key) : impl_(std::make_unique<Impl>()) {
  impl_->mac.reset(EVP_MAC_fetch(nullptr, "HMAC", nullptr));
  // The context is made only when the fetch succeeded; if either step fails, keyed stays null and
  // the constructor throws below.
  impl_->keyed.reset(impl_->mac ? EVP_MAC_CTX_new(impl_->mac.get()) : nullptr);
  char digestName[] = "SHA256";
  const OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digestName, 0),
                               OSSL_PARAM_construct_end()};
  if (!impl_->keyed || EVP_MAC_init(impl_->keyed.get(), key.data(), key.size(), params) != 1) {
    throw std::runtime_error("could not set up the surrogate secret's MAC");
  }
}

SurrogateSecret::~SurrogateSecret() = default;

SurrogateSecret::Words SurrogateSecret::words(std::string_view value) const {
  // An empty view may carry a null data pointer; this array gives the update call a real pointer
  // while adding no bytes.
  static constexpr unsigned char kNoBytes[1] = {0};
  const auto* bytes = value.empty() ? kNoBytes : reinterpret_cast<const unsigned char*>(value.data());
  unsigned char digest[EVP_MAX_MD_SIZE];
  size_t length = 0;
  {
    // All calls share one context, so the lock covers every step from init to final; the digest
    // must be exactly 32 bytes, four per word.
    std::lock_guard<std::mutex> lock(impl_->use);
    EVP_MAC_CTX* ctx = impl_->keyed.get();
    // A null key starts over under the key given at construction.
    if (EVP_MAC_init(ctx, nullptr, 0, nullptr) != 1 || EVP_MAC_update(ctx, bytes, value.size()) != 1 ||
        EVP_MAC_final(ctx, digest, &length, sizeof digest) != 1 || length != 4 * Words().size()) {
      throw std::runtime_error("could not derive a surrogate");
    }
  }
  Words words{};
  for (size_t i = 0; i < words.size(); ++i) {
    // Byte 4i is the most significant, so the bytes 01 02 03 04 give 0x01020304.
    words[i] = static_cast<uint32_t>(digest[4 * i]) << 24 | static_cast<uint32_t>(digest[4 * i + 1]) << 16 |
               static_cast<uint32_t>(digest[4 * i + 2]) << 8 | static_cast<uint32_t>(digest[4 * i + 3]);
  }
  return words;
}

}  // namespace velmora
