// The raw-text walker every body rewrite starts from: spans must lie inside
// the body in order, and a body the full parser accepts must be walked with
// exactly the string values the parser sees.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "fuzz/fuzz_check.h"
#include "observe/json_walker.h"

namespace {

constexpr size_t kDepth = 64;

size_t stringValues(const nlohmann::json& value) {
  if (value.is_string()) return 1;
  size_t n = 0;
  if (value.is_structured()) {
    for (const auto& child : value) n += stringValues(child);
  }
  return n;
}

size_t depthOf(const nlohmann::json& value) {
  if (!value.is_structured()) return 0;
  size_t deepest = 0;
  for (const auto& child : value) deepest = std::max(deepest, depthOf(child));
  return deepest + 1;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  size_t strings = 0;
  size_t previousEnd = 0;
  const bool walked = velmora::walkJsonStrings(
      body,
      [&](const std::vector<velmora::PathStep>& path, velmora::StringSpan span) {
        FUZZ_CHECK(span.begin <= span.end && span.end < body.size());
        FUZZ_CHECK(span.begin >= previousEnd + 1);
        FUZZ_CHECK(body[span.begin - 1] == '"' && body[span.end] == '"');
        FUZZ_CHECK(path.size() <= kDepth);
        previousEnd = span.end;
        ++strings;
      },
      kDepth);

  // The parser takes a NUL byte for the end of the text and accepts what
  // came before it; the walker rightly does not.
  if (body.find('\0') != std::string_view::npos) return 0;
  // Bounded by libFuzzer's -max_len, so the recursion below stays shallow.
  const nlohmann::json parsed = nlohmann::json::parse(body, nullptr, /*allow_exceptions=*/false);
  if (!parsed.is_discarded() && depthOf(parsed) <= kDepth) {
    FUZZ_CHECK(walked);
    FUZZ_CHECK(strings == stringValues(parsed));
  }
  return 0;
}
