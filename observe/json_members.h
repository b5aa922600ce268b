#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace velmora {

// A copy of the member `key` when `value` is an object holding it as a JSON
// string; absent for every other shape.
std::optional<std::string> jsonStringMember(const nlohmann::json& value, std::string_view key);

// The member `key` when `value` is an object holding it as a JSON integer,
// signed or unsigned (an unsigned value above INT64_MAX wraps to negative).
// Numbers with a fraction or an exponent are not integers.
std::optional<int64_t> jsonIntMember(const nlohmann::json& value, std::string_view key);

// Parses exactly one JSON value (white space around it allowed, no comments).
// Never throws on bad input: failure gives a discarded value (is_discarded()).
nlohmann::json parseJsonStrict(std::string_view text);

// Which members a reader of a parsed document looks at.
struct JsonKeyFilter {
  std::span<const std::string_view> keep;   // kept, filtered the same way inside
  std::span<const std::string_view> whole;  // kept with everything inside
};

// Parses and fails exactly as parseJsonStrict does, but an object member whose
// name is in neither list is left out, its content never copied. Array
// elements are all kept, so sizes hold. A reader that only looks up listed
// names sees what it would see in the full document.
nlohmann::json parseJsonPruned(std::string_view text, const JsonKeyFilter& filter);

}  // namespace velmora
