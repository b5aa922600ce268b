#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace velmora {

// One level of the path from the root to a value.
struct PathStep {
  std::string key;     // member name (decoded when it held escapes); empty for an element
  uint64_t index = 0;  // element position; 0 for a member
  bool is_index = false;
};

// Content of one string literal in the raw text: from just after the opening
// quote up to the closing quote, still escaped as it stands.
struct StringSpan {
  size_t begin = 0;
  size_t end = 0;
};

// Called for every string value (not for member names). The path belongs to
// the walker and is only valid during the call.
using JsonStringCallback = std::function<void(const std::vector<PathStep>& path, StringSpan span)>;

// Scans a raw JSON text once and reports every string value in document
// order. Structure is checked strictly; numbers, literals, escapes and string
// bytes are not validated. True only when the body is exactly one value,
// optionally surrounded by white space, nested no deeper than maxDepth.
// Callbacks made before a failure stand. Keeps no state between calls.
bool walkJsonStrings(std::string_view body, const JsonStringCallback& onString, size_t maxDepth);

// Called for every member name: the path ends with the member's own step.
using JsonKeyCallback = std::function<void(const std::vector<PathStep>& path, StringSpan span)>;

// The same walk, also reporting every member name before its value.
bool walkJsonStrings(std::string_view body, const JsonStringCallback& onString, const JsonKeyCallback& onKey,
                     size_t maxDepth);

// Called for every number (a scalar that begins with a digit or a minus
// sign, taken as it stands): the span covers its bytes.
using JsonNumberCallback = std::function<void(const std::vector<PathStep>& path, StringSpan span)>;

// The same walk, also reporting every number.
bool walkJsonStrings(std::string_view body, const JsonStringCallback& onString, const JsonKeyCallback& onKey,
                     const JsonNumberCallback& onNumber, size_t maxDepth);

}  // namespace velmora
