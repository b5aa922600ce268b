#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

namespace velmora {

// The installation's secret that every surrogate is derived under. A
// surrogate made from an unkeyed hash would let whoever receives the
// requests test a guessed value against it; keyed, it says nothing about
// its value to anyone without the secret, and another installation's
// surrogates for the same value differ.
class SurrogateSecret {
 public:
  static constexpr size_t kBytes = 32;
  using Bytes = std::array<unsigned char, kBytes>;
  // HMAC-SHA256 of a value, as eight 32-bit words.
  using Words = std::array<uint32_t, 8>;

  // Throws std::runtime_error when the MAC cannot be set up.
  explicit SurrogateSecret(const Bytes& key);
  ~SurrogateSecret();
  SurrogateSecret(const SurrogateSecret&) = delete;
  SurrogateSecret& operator=(const SurrogateSecret&) = delete;

  // The keyed hash of the value, each word read big-endian from four bytes
  // of the digest. Safe from any thread; throws std::runtime_error only when
  // the library fails.
  Words words(std::string_view value) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace velmora
