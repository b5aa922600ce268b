#pragma once

#include <cstdint>
#include <optional>

namespace velmora {

// Token counts of one exchange as the provider reported them. Absent is not
// zero: a count the provider did not send stays empty.
struct TokenUsage {
  std::optional<int64_t> input_tokens;
  std::optional<int64_t> output_tokens;
  std::optional<int64_t> cache_read_tokens;
  std::optional<int64_t> cache_write_tokens;
  std::optional<int64_t> reasoning_tokens;
  // The OpenAI protocols count cache reads inside input_tokens; Anthropic does not.
  bool input_includes_cached = false;

  bool hasAny() const;
  // Input not served from the cache; absent when input_tokens is.
  std::optional<int64_t> inputFresh() const;
  // Input including cache reads; absent when input_tokens is.
  std::optional<int64_t> inputTotal() const;
};

}  // namespace velmora
