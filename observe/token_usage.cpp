/*
 * Derives fresh and total input counts, with input_includes_cached saying whether input_tokens
 * already holds the cache reads.
 */
#include "observe/token_usage.h"

namespace velmora {

bool TokenUsage::hasAny() const {
  return input_tokens || output_tokens || cache_read_tokens || cache_write_tokens ||
         reasoning_tokens;
}

std::optional<int64_t> TokenUsage::inputFresh() const {
  if (!input_tokens) return std::nullopt;
  if (!input_includes_cached) return input_tokens;
  const int64_t cached = cache_read_tokens.value_or(0);
  // Clamped at zero: input 100 with 120 cached gives 0.
  return cached >= *input_tokens ? 0 : *input_tokens - cached;
}

std::optional<int64_t> TokenUsage::inputTotal() const {
  if (!input_tokens) return std::nullopt;
  // Input 80 plus 20 cache reads totals 100.
  if (!input_includes_cached && cache_read_tokens) return *input_tokens + *cache_read_tokens;
  return input_tokens;
}

}  // namespace velmora
