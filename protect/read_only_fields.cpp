#include "protect/read_only_fields.h"

#include <algorithm>
#include <initializer_list>
#include <span>

namespace velmora {
namespace {

bool isKey(const PathStep& step, std::string_view name) { return !step.is_index && step.key == name; }

bool isOneOf(std::string_view name, std::initializer_list<std::string_view> names) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// Whether the path is exactly `keys` (an index step written as "#").
bool pathIs(std::span<const PathStep> path, std::initializer_list<std::string_view> keys) {
  if (path.size() != keys.size()) return false;
  size_t k = 0;
  for (std::string_view key : keys) {
    const PathStep& step = path[k++];
    if (key == "#" ? !step.is_index : !isKey(step, key)) return false;
  }
  return true;
}

// Whether the path starts with `keys` ("#" an index step); then `rest` is
// what follows them.
bool startsWith(std::span<const PathStep> path, std::initializer_list<std::string_view> keys,
                std::span<const PathStep>& rest) {
  if (path.size() < keys.size()) return false;
  if (!pathIs(path.first(keys.size()), keys)) return false;
  rest = path.subspan(keys.size());
  return true;
}

// Whether a string below a JSON schema (`rest` the path from the schema
// down to it) is what the model reads about a value, or a value itself: a
// description, a default, an example, a choice. The schema's own words
// (types, formats, patterns, property names, required lists) stay as
// they are.
bool isSchemaText(std::span<const PathStep> rest) {
  size_t i = 0;
  while (i < rest.size()) {
    if (rest[i].is_index) return false;
    const std::string_view keyword = rest[i].key;
    if (isOneOf(keyword, {"description", "default", "examples", "enum", "const"})) return true;
    ++i;
    if (isOneOf(keyword, {"properties", "patternProperties", "$defs", "definitions", "dependentSchemas"})) {
      // A name, then its schema.
      if (i >= rest.size() || rest[i].is_index) return false;
      ++i;
    } else if (isOneOf(keyword, {"items", "prefixItems", "anyOf", "allOf", "oneOf", "additionalProperties", "not",
                                 "if", "then", "else", "contains", "propertyNames", "additionalItems",
                                 "unevaluatedItems", "unevaluatedProperties"})) {
      // A schema, or a list of them.
      if (i < rest.size() && rest[i].is_index) ++i;
    } else {
      return false;
    }
  }
  return false;
}

// A tool's description or a string of its input schema.
bool isToolText(Protocol protocol, std::span<const PathStep> path) {
  std::span<const PathStep> schema;
  switch (protocol) {
    case Protocol::AnthropicMessages:
      return pathIs(path, {"tools", "#", "description"}) ||
             (startsWith(path, {"tools", "#", "input_schema"}, schema) && isSchemaText(schema));
    case Protocol::OpenAiChat:
      for (const auto& prefix : {std::initializer_list<std::string_view>{"tools", "#", "function"},
                                 std::initializer_list<std::string_view>{"functions", "#"}}) {
        std::span<const PathStep> tool;
        if (!startsWith(path, prefix, tool)) continue;
        return pathIs(tool, {"description"}) || (startsWith(tool, {"parameters"}, schema) && isSchemaText(schema));
      }
      return false;
    case Protocol::OpenAiResponses:
      return pathIs(path, {"tools", "#", "description"}) ||
             (startsWith(path, {"tools", "#", "parameters"}, schema) && isSchemaText(schema));
    default:
      return false;
  }
}

// A response schema's description or one of its strings.
bool isResponseSchemaText(Protocol protocol, std::span<const PathStep> path) {
  std::span<const PathStep> format;
  if (protocol == Protocol::OpenAiChat) {
    if (!startsWith(path, {"response_format", "json_schema"}, format)) return false;
  } else if (protocol == Protocol::OpenAiResponses) {
    if (!startsWith(path, {"text", "format"}, format)) return false;
  } else {
    return false;
  }
  std::span<const PathStep> schema;
  return pathIs(format, {"description"}) || (startsWith(format, {"schema"}, schema) && isSchemaText(schema));
}

bool isUserField(Protocol protocol, std::span<const PathStep> path) {
  if (protocol == Protocol::AnthropicMessages) return pathIs(path, {"metadata", "user_id"});
  return pathIs(path, {"user"}) || pathIs(path, {"safety_identifier"});
}

bool isStopSequence(Protocol protocol, std::span<const PathStep> path) {
  if (protocol == Protocol::AnthropicMessages) return pathIs(path, {"stop_sequences", "#"});
  if (protocol == Protocol::OpenAiChat) return pathIs(path, {"stop"}) || pathIs(path, {"stop", "#"});
  return false;
}

bool startsData(std::string_view raw) {
  constexpr std::string_view kData = "data:";
  if (raw.size() < kData.size()) return false;
  for (size_t k = 0; k < kData.size(); ++k) {
    const char c = raw[k] >= 'A' && raw[k] <= 'Z' ? static_cast<char>(raw[k] - 'A' + 'a') : raw[k];
    if (c != kData[k]) return false;
  }
  return true;
}

}  // namespace

bool isReadOnlyField(Protocol protocol, const std::vector<PathStep>& path) {
  if (protocol != Protocol::AnthropicMessages && protocol != Protocol::OpenAiChat &&
      protocol != Protocol::OpenAiResponses) {
    return false;
  }
  const std::span<const PathStep> steps(path);
  return isUserField(protocol, steps) || isStopSequence(protocol, steps) || isToolText(protocol, steps) ||
         isResponseSchemaText(protocol, steps);
}

bool isFetchedUrl(Protocol protocol, const std::vector<PathStep>& path, std::string_view raw) {
  if (protocol != Protocol::AnthropicMessages && protocol != Protocol::OpenAiChat &&
      protocol != Protocol::OpenAiResponses) {
    return false;
  }
  if (path.empty() || path.back().is_index || startsData(raw)) return false;
  const std::string_view last = path.back().key;
  if (last == "image_url" || last == "file_url") return true;
  // An image part's {"url": ...} (OpenAI), a source of type "url" (Anthropic).
  return last == "url" && path.size() >= 2 && (isKey(path[path.size() - 2], "image_url") ||
                                              isKey(path[path.size() - 2], "source"));
}

}  // namespace velmora
