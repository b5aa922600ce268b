#pragma once

#include <string>
#include <string_view>

#include "detect/surrogate_secret.h"

namespace velmora {

// An obviously fake replacement of the value's shape for the given entity
// type, derived from the value under the secret: always the same for the
// same value and secret. An IPv6 address gets an IPv6 address.
std::string makeSurrogate(const SurrogateSecret& secret, std::string_view type, std::string_view value);

// How many further candidates fallbackSurrogate has: attempts 1 to this.
inline constexpr int kFallbackSurrogates = 32;

// A further candidate for when the first is refused, deterministic so the same
// value gets the same one every time: first in the type's shape, then (the
// typed shapes can run out: there are only a hundred surrogate phone numbers)
// a three-letter tag and six digits, such as PHO123456.
std::string fallbackSurrogate(const SurrogateSecret& secret, std::string_view type, std::string_view value,
                              int attempt);

}  // namespace velmora
