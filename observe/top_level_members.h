#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace velmora {

enum class JsonKind : uint8_t { Null, Boolean, Number, String, Object, Array };

// A value where it stands in the raw text.
struct RawJsonValue {
  JsonKind kind = JsonKind::Null;
  size_t begin = 0;  // its first byte (a string's opening quote)
  size_t end = 0;    // past its last byte

  std::string_view in(std::string_view text) const { return text.substr(begin, end - begin); }
};

// A top-level member, as its last occurrence in the text.
struct RawJsonMember {
  RawJsonValue value;
  uint64_t elements = 0;              // when an array: how many it holds
  std::optional<RawJsonValue> first;  // when an array that holds any: its first
};

struct TopLevelMembers {
  bool object = false;  // the text is JSON and its root an object
  // Per wanted name, the last member of that name; none when absent.
  std::vector<std::optional<RawJsonMember>> members;
};

// Reads the top-level members named in `names` in one pass over the raw
// text, building nothing: a request's messages are most of its bytes and
// need only counting. The pass takes exactly the text the library's strict
// parser takes (escapes, UTF-8, numbers that stay finite, any depth, a
// leading byte-order mark), and a repeated name stands for its last
// occurrence as in the library's document. Text the parser refuses reads as
// no members, not an object.
TopLevelMembers readTopLevelMembers(std::string_view text, std::span<const std::string_view> names);

// Whether the library's strict parser takes the text, read the same way.
bool isStrictJsonText(std::string_view text);

// The text a string value of `text` stands for.
std::string rawJsonStringText(std::string_view text, const RawJsonValue& value);

}  // namespace velmora
