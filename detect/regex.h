#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

// PCRE2's own 8-bit handle type, declared here so that users of Regex do not
// need pcre2.h.
struct pcre2_real_code_8;

namespace velmora {

struct Pcre2CodeDeleter {
  void operator()(pcre2_real_code_8* code) const noexcept;
};

// One search: Found with the byte span of the whole match, NotFound, or Failed
// when the engine gave up (match limit, JIT stack, memory) and the text is
// undecided.
struct RegexSearch {
  enum class Status { Found, NotFound, Failed };
  Status status = Status::NotFound;
  size_t start = 0;
  size_t end = 0;
};

// Asked wherever the pattern holds a callout "(?C)": true lets the match go on
// there, false fails that path as a failed look-ahead would. `position` is the
// byte offset in the subject; `data` is what the search was given.
using RegexCallout = bool (*)(size_t position, void* data);

// A compiled PCRE2 pattern over bytes: no UTF and no Unicode properties, so \b
// and \w see ASCII only and \xHH is one byte. JIT-compiled where the platform
// allows (the interpreter gives the same results otherwise). Read-only after
// construction: several threads may search with one object at once, each
// with its own match data and match context.
class Regex {
 public:
  // Per start position; ordinary texts stay far below it.
  static constexpr uint32_t kDefaultMatchLimit = 10'000'000;

  // Throws std::runtime_error("regex: ...") when the pattern does not compile.
  explicit Regex(std::string_view pattern, uint32_t matchLimit = kDefaultMatchLimit,
                 RegexCallout callout = nullptr);

  // Leftmost match starting at or after `offset` and, when `lastStart` is
  // given, at or before it. The bytes before `offset` stay visible, so a \b
  // at the offset sees the byte before it. An offset past the end gives
  // NotFound. Never throws.
  RegexSearch search(std::string_view subject, size_t offset, void* calloutData = nullptr,
                     size_t lastStart = kNoLimit) const noexcept;

  static constexpr size_t kNoLimit = static_cast<size_t>(-1);

  bool jitCompiled() const { return jit_; }

 private:
  std::unique_ptr<pcre2_real_code_8, Pcre2CodeDeleter> code_;
  uint32_t matchLimit_;
  RegexCallout callout_;
  bool jit_ = false;
};

}  // namespace velmora
