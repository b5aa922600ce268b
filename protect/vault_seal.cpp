/*
 * Seals and opens strings with AES-256-GCM, and computes HMAC-SHA256 lookup digests, all under one
 * key. VaultSealer's Impl holds one encrypt context and one decrypt context, keyed once at
 * construction, plus one keyed HMAC context, so each seal, open or digest only restarts its
 * context. A sealed string is laid out as nonce, then tag, then ciphertext. Nonces come from a
 * buffer that RAND_bytes refills when it is used up. The free functions build a sealer for a
 * single call.
 */
#include "protect/vault_seal.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <climits>
#include <stdexcept>

namespace velmora {

namespace {

// With a 12-byte nonce and a 16-byte tag, a 5-byte plaintext seals to 5 + 28 = 33 bytes.
constexpr size_t kNonceBytes = 12;
constexpr size_t kTagBytes = 16;
constexpr size_t kSealOverhead = kNonceBytes + kTagBytes;
// SHA-256 gives 32 bytes, and each byte becomes two hex digits.
constexpr size_t kDigestHexDigits = 64;
// Nonces drawn from the random generator at a time.
constexpr size_t kNoncesPerDraw = 256;

struct CipherContextFree {
  void operator()(EVP_CIPHER_CTX* ctx) const noexcept { EVP_CIPHER_CTX_free(ctx); }
};
using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, CipherContextFree>;

struct CipherFree {
  void operator()(EVP_CIPHER* cipher) const noexcept { EVP_CIPHER_free(cipher); }
};
struct MacFree {
  void operator()(EVP_MAC* mac) const noexcept { EVP_MAC_free(mac); }
};
struct MacContextFree {
  void operator()(EVP_MAC_CTX* ctx) const noexcept { EVP_MAC_CTX_free(ctx); }
};

// An empty view's data() may be null, so a static byte is returned instead, and no OpenSSL call
// receives a null input pointer.
const unsigned char* bytes(std::string_view text) {
  static constexpr unsigned char kEmpty[1] = {0};
  return text.empty() ? kEmpty : reinterpret_cast<const unsigned char*>(text.data());
}

unsigned char* bytes(std::string& text) { return reinterpret_cast<unsigned char*>(text.data()); }

}  // namespace

struct VaultSealer::Impl {
  std::unique_ptr<EVP_CIPHER, CipherFree> cipher;
  CipherContext encrypt;
  CipherContext decrypt;
  std::unique_ptr<EVP_MAC, MacFree> mac;
  std::unique_ptr<EVP_MAC_CTX, MacContextFree> hmac;
  std::array<unsigned char, kNonceBytes * kNoncesPerDraw> nonces{};
  // Starting at the end of the buffer makes the first freshNonce call draw the buffer.
  size_t nextNonce = nonces.size();
  // Holds the digits that digest's returned view points into, so the next digest call overwrites
  // them.
  std::array<char, kDigestHexDigits> hex{};

  // Each call advances 12 bytes, so one draw of 3072 bytes serves 256 seals. The pointer stays
  // valid only until the next refill, so the caller copies it at once. Throws when the generator
  // fails.
  const unsigned char* freshNonce() {
    if (nextNonce == nonces.size()) {
      if (RAND_bytes(nonces.data(), static_cast<int>(nonces.size())) != 1) {
        throw std::runtime_error("could not generate a nonce");
      }
      nextNonce = 0;
    }
    const unsigned char* nonce = nonces.data() + nextNonce;
    nextNonce += kNonceBytes;
    return nonce;
  }
};

// Each context gets its cipher, then a 12-byte IV length, then the key with no IV, and any failed
// step throws. The HMAC context is keyed with SHA256 as its digest.
VaultSealer::VaultSealer(const VaultKey& key) : impl(std::make_unique<Impl>()) {
  // The key schedule is done here once; each seal only sets its nonce.
  impl->cipher.reset(EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr));
  impl->encrypt.reset(EVP_CIPHER_CTX_new());
  impl->decrypt.reset(EVP_CIPHER_CTX_new());
  if (!impl->cipher || !impl->encrypt || !impl->decrypt ||
      EVP_EncryptInit_ex(impl->encrypt.get(), impl->cipher.get(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(impl->encrypt.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kNonceBytes), nullptr) !=
          1 ||
      EVP_EncryptInit_ex(impl->encrypt.get(), nullptr, nullptr, key.data(), nullptr) != 1 ||
      EVP_DecryptInit_ex(impl->decrypt.get(), impl->cipher.get(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(impl->decrypt.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kNonceBytes), nullptr) !=
          1 ||
      EVP_DecryptInit_ex(impl->decrypt.get(), nullptr, nullptr, key.data(), nullptr) != 1) {
    throw std::runtime_error("cipher init failed");
  }
  impl->mac.reset(EVP_MAC_fetch(nullptr, "HMAC", nullptr));
  impl->hmac.reset(impl->mac ? EVP_MAC_CTX_new(impl->mac.get()) : nullptr);
  // A mutable array because the OSSL_PARAM constructor takes a non-const char pointer; a length of
  // 0 lets OpenSSL measure the string.
  char digestName[] = "SHA256";
  const OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digestName, 0),
                               OSSL_PARAM_construct_end()};
  if (!impl->hmac || EVP_MAC_init(impl->hmac.get(), key.data(), key.size(), params) != 1) {
    throw std::runtime_error("could not compute the lookup digest");
  }
}

VaultSealer::~VaultSealer() = default;

std::string VaultSealer::seal(std::string_view plaintext, std::string_view additionalData) {
  EVP_CIPHER_CTX* ctx = impl->encrypt.get();
  // GCM ciphertext is as long as the plaintext, so the string is sized to its final length once.
  // The tag later fills bytes 12 to 28, and the ciphertext starts at byte 28.
  std::string sealed(plaintext.size() + kSealOverhead, '\0');
  unsigned char* out = bytes(sealed);
  std::copy_n(impl->freshNonce(), kNonceBytes, out);
  // Passing only the nonce as IV keeps the key schedule set at construction.
  if (EVP_EncryptInit_ex(ctx, nullptr, nullptr, nullptr, out) != 1) throw std::runtime_error("key init failed");
  int length = 0;
  // Additional data goes in with a null output pointer and is skipped when empty. Sizes above
  // INT_MAX are rejected because OpenSSL takes an int length.
  if (!additionalData.empty() &&
      (additionalData.size() > INT_MAX ||
       EVP_EncryptUpdate(ctx, nullptr, &length, bytes(additionalData), static_cast<int>(additionalData.size())) !=
           1)) {
    throw std::runtime_error("could not bind the associated data");
  }
  int written = 0;
  if (!plaintext.empty() &&
      (plaintext.size() > INT_MAX ||
       EVP_EncryptUpdate(ctx, out + kSealOverhead, &written, bytes(plaintext), static_cast<int>(plaintext.size())) !=
           1)) {
    throw std::runtime_error("encryption failed");
  }
  // The tag exists only after finalising, so this step must come before the tag is read.
  if (EVP_EncryptFinal_ex(ctx, out + kSealOverhead + written, &length) != 1) {
    throw std::runtime_error("encryption finalise failed");
  }
  if (EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagBytes), out + kNonceBytes) != 1) {
    throw std::runtime_error("could not read the authentication tag");
  }
  return sealed;
}

std::string_view VaultSealer::digest(std::string_view text) {
  EVP_MAC_CTX* ctx = impl->hmac.get();
  unsigned char digest[EVP_MAX_MD_SIZE];
  size_t digestLength = 0;
  // A null key starts over under the key given at construction.
  if (EVP_MAC_init(ctx, nullptr, 0, nullptr) != 1 || EVP_MAC_update(ctx, bytes(text), text.size()) != 1 ||
      EVP_MAC_final(ctx, digest, &digestLength, sizeof digest) != 1 || digestLength * 2 != kDigestHexDigits) {
    throw std::runtime_error("could not compute the lookup digest");
  }
  static constexpr char kHex[] = "0123456789abcdef";
  for (size_t i = 0; i < digestLength; ++i) {
    // The high nibble comes first: byte 0xa7 becomes 'a' then '7'.
    impl->hex[2 * i] = kHex[digest[i] >> 4];
    impl->hex[2 * i + 1] = kHex[digest[i] & 0x0f];
  }
  return {impl->hex.data(), impl->hex.size()};
}

std::string sealOriginal(const VaultKey& key, std::string_view plaintext, std::string_view additionalData) {
  return VaultSealer(key).seal(plaintext, additionalData);
}

std::string lookupDigest(const VaultKey& key, std::string_view text) {
  // The digits are copied out because the temporary sealer, and the buffer the view points into,
  // die with this statement.
  return std::string(VaultSealer(key).digest(text));
}

std::optional<std::string> VaultSealer::open(std::string_view sealed, std::string_view additionalData) {
  // Blobs shorter than 28 bytes, and lengths that will not fit OpenSSL's int, yield nothing
  // instead of throwing.
  if (sealed.size() < kSealOverhead || sealed.size() - kSealOverhead > INT_MAX ||
      additionalData.size() > INT_MAX) {
    return std::nullopt;
  }
  const unsigned char* in = bytes(sealed);
  EVP_CIPHER_CTX* ctx = impl->decrypt.get();
  // The key stays from construction; the nonce starts each open afresh.
  if (EVP_DecryptInit_ex(ctx, nullptr, nullptr, nullptr, in) != 1) return std::nullopt;
  int length = 0;
  if (!additionalData.empty() &&
      EVP_DecryptUpdate(ctx, nullptr, &length, bytes(additionalData), static_cast<int>(additionalData.size())) !=
          1) {
    return std::nullopt;
  }
  // A 33-byte blob opens to 5 bytes of plaintext.
  std::string plaintext(sealed.size() - kSealOverhead, '\0');
  int written = 0;
  if (!plaintext.empty() && EVP_DecryptUpdate(ctx, bytes(plaintext), &written, in + kSealOverhead,
                                              static_cast<int>(plaintext.size())) != 1) {
    return std::nullopt;
  }
  // The tag is only read, but OpenSSL's prototype takes a non-const pointer.
  unsigned char tag[kTagBytes];
  std::copy(in + kNonceBytes, in + kSealOverhead, tag);
  // The tag must be set before DecryptFinal. DecryptFinal checks it, so a wrong key, wrong
  // additional data or damaged bytes return nothing instead of the decrypted text.
  if (EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagBytes), tag) != 1) {
    return std::nullopt;
  }
  if (EVP_DecryptFinal_ex(ctx, bytes(plaintext) + written, &length) != 1) return std::nullopt;
  return plaintext;
}

std::optional<std::string> openSealed(const VaultKey& key, std::string_view sealed,
                                      std::string_view additionalData) {
  return VaultSealer(key).open(sealed, additionalData);
}

}  // namespace velmora
