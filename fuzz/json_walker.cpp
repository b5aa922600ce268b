// The raw-text walker every body rewrite starts from: spans must lie inside
// the body in order, and a body the full parser accepts must be walked with
// exactly the string values the parser sees.
#include <algorithm>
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

// String values (not member names) and nesting depth as the full parser
// sees them; counted while parsing, so repeated member names all count.
struct Counter : nlohmann::json_sax<nlohmann::json> {
  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool string(string_t&) override { return ++strings, true; }
  bool binary(binary_t&) override { return true; }
  bool start_object(std::size_t) override { return open(); }
  bool key(string_t&) override { return true; }
  bool end_object() override { return --depth, true; }
  bool start_array(std::size_t) override { return open(); }
  bool end_array() override { return --depth, true; }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

  bool open() {
    deepest = std::max(deepest, ++depth);
    return true;
  }

  size_t strings = 0;
  size_t depth = 0;
  size_t deepest = 0;
};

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
  // It also skips a leading UTF-8 byte order mark, which a sender must not
  // add; the walker refuses such a body (and the protector with it).
  if (body.starts_with("\xEF\xBB\xBF")) return 0;
  Counter counter;
  if (nlohmann::json::sax_parse(body, &counter) && counter.deepest <= kDepth) {
    FUZZ_CHECK(walked);
    FUZZ_CHECK(strings == counter.strings);
  }
  return 0;
}
