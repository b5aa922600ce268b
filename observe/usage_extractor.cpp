/*
 * Turns one provider response, whole or streamed as server-sent events, into the UsageExtractor's
 * model, token counts, tool calls, stop reason, error, response id and final-event flag. Stream
 * blocks enter through feedSseBlock, which joins their data lines and passes them to readData.
 * readData scans the raw text to drop events the protocol reader would ignore, so only the rest
 * are parsed with a key filter in feedJsonText and dispatched by feedJson to the protocol's
 * reader. Readers overwrite a field only when an event carries it, while tool calls are found
 * through toolCallAt and keep argument sizes that are measured, never copied.
 */
#include "observe/usage_extractor.h"

#include <charconv>
#include <utility>

#include "observe/json_members.h"

namespace velmora {
namespace {

using nlohmann::json;

// Null when `object` is not an object or lacks `key`, so readers can probe arbitrary provider JSON
// without checking types first.
const json* member(const json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  const auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

const json* objectMember(const json& object, std::string_view key) {
  const json* value = member(object, key);
  return value && value->is_object() ? value : nullptr;
}

// The pointer refers into `object` and is valid only while that value lives.
const std::string* stringMember(const json& object, std::string_view key) {
  const json* value = member(object, key);
  return value && value->is_string() ? &value->get_ref<const std::string&>() : nullptr;
}

// An absent or non-string member gives an empty view, so comparisons such as != "tool_use" simply
// fail for it.
std::string_view stringOrEmpty(const json& object, std::string_view key) {
  const std::string* value = stringMember(object, key);
  return value ? std::string_view(*value) : std::string_view();
}

// A missing or non-string member leaves `target` as it was, so a later event without the member
// keeps what an earlier one set.
void setString(std::string& target, const json& object, std::string_view key) {
  if (const std::string* value = stringMember(object, key)) target = *value;
}

void setString(std::optional<std::string>& target, const json& object, std::string_view key) {
  if (const std::string* value = stringMember(object, key)) target = *value;
}

// Only a count that jsonIntMember yields replaces the stored one; an absent count keeps the
// earlier value.
void setCount(std::optional<int64_t>& target, const json& object, std::string_view key) {
  if (const auto value = jsonIntMember(object, key)) target = value;
}

// A missing or negative index maps to slot 0, so an unnumbered delta joins the first call; for
// example "index": -3 reads as 0.
int64_t toolIndex(const json& object) {
  const auto index = jsonIntMember(object, "index");
  return index && *index >= 0 ? *index : 0;
}

// `error` may be null; only a string "message" replaces the stored message.
void setMessage(std::optional<std::string>& error_message, const json* error) {
  if (const std::string* message = error ? stringMember(*error, "message") : nullptr) error_message = *message;
}

// Error member of the Chat and Responses protocols; a bare string is a
// message only, as compatible servers send it.
void readErrorMember(const json& object, std::optional<std::string>& error_type,
                     std::optional<std::string>& error_message) {
  // The object form sets the type, falling back to "error" when jsonStringMember finds none; the
  // bare string form sets only the message and leaves error_type as it was.
  if (const json* error = objectMember(object, "error")) {
    error_type = jsonStringMember(*error, "type").value_or("error");
    setMessage(error_message, error);
  } else if (const std::string* text = stringMember(object, "error")) {
    error_message = *text;
  }
}

int64_t quotedStringSize(std::string_view text) {
  int64_t size = 2;
  for (const char c : text) {
    switch (c) {
      case '"':
      case '\\':
      case '\b':
      case '\f':
      case '\n':
      case '\r':
      case '\t':
        size += 2;
        break;
      default:
        size += static_cast<unsigned char>(c) < 0x20 ? 6 : 1;
    }
  }
  return size;
}

// to_chars writes the digits and any sign into the buffer; the distance from its start is the
// length, so -42 gives 3. Twenty-four bytes hold the 20 digits of the largest uint64_t and the
// sign plus 19 digits of the lowest int64_t.
template <typename Integer>
int64_t decimalSize(Integer value) {
  char digits[24];
  return std::to_chars(digits, digits + sizeof digits, value).ptr - digits;
}

// Length of the compact serialisation of a value (no white space, non-ASCII
// as UTF-8, only the escapes JSON requires), counted without writing it.
// Bytes of invalid UTF-8 count as themselves, where a dump would throw.
// Iterative, so deep nesting in a provider's JSON cannot exhaust the stack.
int64_t compactJsonSize(const json& root) {
  // Worked example: {"a":[1,true]} counts 1 for "{", 3 for "a" with its quotes, 1 for ":", 1 for
  // "[", 1 for the 1, 1 for the comma, 4 for true, then 1 each for "]" and "}", giving 14, the
  // length of that text.
  int64_t size = 0;
  // The containers being walked, each with the iterator of its next child; the last entry is the
  // innermost.
  std::vector<std::pair<const json*, json::const_iterator>> open;
  // Scalars are counted whole; a container counts only its opening bracket here and is pushed, so
  // its children, separators and closing bracket are counted by the loop below.
  const auto visit = [&](const json& value) {
    switch (value.type()) {
      case json::value_t::object:
      case json::value_t::array:
        ++size;
        open.emplace_back(&value, value.cbegin());
        break;
      case json::value_t::string:
        size += quotedStringSize(value.get_ref<const std::string&>());
        break;
      case json::value_t::boolean:
        size += value.get<bool>() ? 4 : 5;
        break;
      case json::value_t::null:
        size += 4;
        break;
      case json::value_t::number_integer:
        size += decimalSize(value.get<int64_t>());
        break;
      case json::value_t::number_unsigned:
        size += decimalSize(value.get<uint64_t>());
        break;
      // Floats take their length from dump, since their shortest text form is not worked out here.
      case json::value_t::number_float:
      case json::value_t::binary:
      case json::value_t::discarded:
        // No strings inside, so this dump cannot throw.
        size += static_cast<int64_t>(value.dump().size());
        break;
    }
  };
  visit(root);
  while (!open.empty()) {
    auto& [container, it] = open.back();
    // An exhausted container adds its closing bracket and is popped, resuming its parent where
    // that parent's iterator stands.
    if (it == container->cend()) {
      ++size;
      open.pop_back();
      continue;
    }
    // One comma before every child except the first.
    if (it != container->cbegin()) ++size;
    // An object member also counts its quoted key and the colon.
    if (container->is_object()) size += quotedStringSize(it.key()) + 1;
    const json& child = *it;
    // The iterator is advanced before visit because emplace_back may reallocate `open`, which
    // would leave the bound references dangling.
    ++it;
    visit(child);  // may grow `open`; container and it are not used after this
  }
  return size;
}

// Raw scanning of JSON text without building a document, to skip the many
// stream events that a reader would ignore. It only ever answers "certainly
// ignored" or "parse it": any doubt (escapes in keys, repeated keys, text
// that does not look like an object) means parse. Invalid JSON is ignored by
// the readers either way, so only valid text has to be judged correctly.
constexpr size_t kNpos = std::string_view::npos;

bool isJsonSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Returns text.size() when only spaces remain.
size_t skipSpace(std::string_view text, size_t i) {
  while (i < text.size() && isJsonSpace(text[i])) ++i;
  return i;
}

// Just past the string literal opening at text[i].
size_t skipString(std::string_view text, size_t i) {
  size_t from = i + 1;
  for (;;) {
    const size_t quote = text.find('"', from);
    if (quote == kNpos) return kNpos;
    size_t run = quote;
    while (text[run - 1] == '\\') --run;  // stops at the opening quote at the latest
    if ((quote - run) % 2 == 0) return quote + 1;
    from = quote + 1;
  }
}

// Containers are skipped by counting nesting depth over both bracket kinds, stepping over strings
// whole so brackets inside them do not count; scalars run to the next delimiter or space. At a
// delimiter the result equals `i`, which scanMembers treats as a missing value.
size_t skipValue(std::string_view text, size_t i) {
  if (i >= text.size()) return kNpos;
  const char first = text[i];
  if (first == '"') return skipString(text, i);
  if (first == '{' || first == '[') {
    int64_t depth = 0;
    while (i < text.size()) {
      const char c = text[i];
      if (c == '"') {
        i = skipString(text, i);
        if (i == kNpos) return kNpos;
        continue;
      }
      if (c == '{' || c == '[') {
        ++depth;
      } else if ((c == '}' || c == ']') && --depth == 0) {
        return i + 1;
      }
      ++i;
    }
    return kNpos;
  }
  while (i < text.size() && text[i] != ',' && text[i] != '}' && text[i] != ']' &&
         !isJsonSpace(text[i])) {
    ++i;
  }
  return i;
}

// Calls on_member(key, raw value) for each member of the object that `text`
// holds; false when it does not look like one, a key has an escape, or
// on_member returns false.
template <typename OnMember>
bool scanMembers(std::string_view text, OnMember&& on_member) {
  // Walks brace, key, colon, value, then comma or closing brace; any unexpected character returns
  // false so the caller parses instead.
  size_t i = skipSpace(text, 0);
  if (i >= text.size() || text[i] != '{') return false;
  i = skipSpace(text, i + 1);
  if (i < text.size() && text[i] == '}') return true;
  for (;;) {
    if (i >= text.size() || text[i] != '"') return false;
    const size_t key_end = skipString(text, i);
    if (key_end == kNpos) return false;
    // The key without its quotes, a view into `text`.
    const std::string_view key = text.substr(i + 1, key_end - i - 2);
    // An escaped key could decode to a name the raw text does not show, so the scan gives up.
    if (key.find('\\') != kNpos) return false;
    i = skipSpace(text, key_end);
    if (i >= text.size() || text[i] != ':') return false;
    i = skipSpace(text, i + 1);
    const size_t value_end = skipValue(text, i);
    // An empty value, as in {"a":,}, means the text is not a valid object.
    if (value_end == kNpos || value_end == i) return false;
    if (!on_member(key, text.substr(i, value_end - i))) return false;
    i = skipSpace(text, value_end);
    if (i < text.size() && text[i] == ',') {
      i = skipSpace(text, i + 1);
      continue;
    }
    return i < text.size() && text[i] == '}';
  }
}

// The content of a string literal without escapes.
std::optional<std::string_view> plainString(std::string_view literal) {
  // Any backslash refuses, since the content would need decoding before it could be compared.
  if (literal.size() < 2 || literal.front() != '"' || literal.find('\\') != kNpos) {
    return std::nullopt;
  }
  return literal.substr(1, literal.size() - 2);
}

// Reads the one member `key` of an object's text; false on any doubt.
bool singleMember(std::string_view text, std::string_view key, std::optional<std::string_view>& value) {
  // A second occurrence of `key` fails the scan; when `key` is absent the scan still succeeds and
  // `value` stays empty.
  return scanMembers(text, [&](std::string_view name, std::string_view raw) {
    if (name != key) return true;
    if (value) return false;
    value = raw;
    return true;
  });
}

// `typeName` gets the event's type when it is a plain string.
bool anthropicEventIgnored(std::string_view text, std::string_view& typeName) {
  // Any "message" member, or a repeated "type" or "delta", means parse. A "content_block_delta" is
  // ignored unless its delta is an object whose type is "input_json_delta", or is unclear; every
  // other named type is ignored unless the reader handles it, so "message_stop" is ignored yet
  // still reported through `typeName`.
  std::optional<std::string_view> type;
  std::optional<std::string_view> delta;
  const bool scanned = scanMembers(text, [&](std::string_view key, std::string_view raw) {
    if (key == "message") return false;
    auto* slot = key == "type" ? &type : key == "delta" ? &delta : nullptr;
    if (!slot) return true;
    if (*slot) return false;
    *slot = raw;
    return true;
  });
  if (!scanned || !type) return false;
  const auto name = plainString(*type);
  if (!name) return false;
  typeName = *name;
  if (*name == "content_block_delta") {
    // A delta that is not an object carries no tool input. The raw value is never empty here,
    // because scanMembers rejects empty values.
    if (!delta || delta->front() != '{') return true;
    std::optional<std::string_view> delta_type;
    if (!singleMember(*delta, "type", delta_type)) return false;
    if (!delta_type) return true;
    const auto delta_name = plainString(*delta_type);
    return delta_name && *delta_name != "input_json_delta";
  }
  return !name->empty() && *name != "error" && *name != "message" &&
         *name != "message_delta" && *name != "content_block_start";
}

// The error event carries its code and message at the top level.
bool responsesEventIgnored(std::string_view text) {
  // Ignored when every member is outside error, response, usage and output, and any "type" is a
  // plain string other than "error". For example
  // {"type":"response.output_text.delta","delta":"hi"} is ignored, while
  // {"type":"response.completed","response":{}} is parsed.
  return scanMembers(text, [](std::string_view key, std::string_view raw) {
    if (key == "type") {
      const auto name = plainString(raw);
      return name && *name != "error";
    }
    return key != "error" && key != "response" && key != "usage" && key != "output";
  });
}

// Every member name the readers below follow; "input" of a tool call is
// measured whole. Anything else, such as the text of an answer, is never
// copied out of the body.
constexpr std::string_view kReadMembers[] = {
    "arguments", "cache_creation_input_tokens", "cache_read_input_tokens", "cached_tokens",
    "choices", "code", "completion_tokens", "completion_tokens_details", "content", "content_block",
    "delta", "error", "finish_reason", "function", "id", "index", "input_tokens",
    "input_tokens_details", "message", "model", "name", "output", "output_tokens",
    "output_tokens_details", "partial_json", "prompt_tokens", "prompt_tokens_details",
    "reasoning_tokens", "response", "status", "stop_reason", "tool_calls", "type", "usage"};
constexpr std::string_view kWholeMembers[] = {"input"};

// Reads a whole message body or the nested message of message_start. Tool calls are numbered by
// their position among "tool_use" blocks, so the blocks [text, tool_use, tool_use] fill slots 0
// and 1. argument_bytes is assigned rather than added, so reading the same message twice does not
// double it.
void readAnthropicMessage(UsageExtractor& extractor, const json& message) {
  setString(extractor.model, message, "model");
  setString(extractor.stop_reason, message, "stop_reason");
  if (const json* usage = member(message, "usage")) {
    setCount(extractor.usage.input_tokens, *usage, "input_tokens");
    setCount(extractor.usage.output_tokens, *usage, "output_tokens");
    setCount(extractor.usage.cache_read_tokens, *usage, "cache_read_input_tokens");
    setCount(extractor.usage.cache_write_tokens, *usage, "cache_creation_input_tokens");
  }
  const json* content = member(message, "content");
  if (!content || !content->is_array()) return;
  int64_t number = 0;
  for (const json& block : *content) {
    if (stringOrEmpty(block, "type") != "tool_use") continue;
    ToolCall& call = extractor.toolCallAt(number++);
    setString(call.name, block, "name");
    if (const json* input = member(block, "input")) call.argument_bytes = compactJsonSize(*input);
  }
}

}  // namespace

// ClaudeWebCompletion and Unknown have no known final event and get the empty name.
std::string_view finalEventName(Protocol protocol) {
  switch (protocol) {
    case Protocol::AnthropicMessages:
      return "message_stop";
    case Protocol::OpenAiChat:
      return "[DONE]";
    case Protocol::OpenAiResponses:
      return "response.completed";
    default:
      return "";
  }
}

UsageExtractor::UsageExtractor(Protocol protocol) : protocol(protocol) {}

// tool_slots_ maps a provider index to a position in tool_calls and grows on demand, filled with
// -1. If index 3 arrives before index 0, slots 0 to 3 exist but tool_calls[0] belongs to index 3
// and tool_calls[1] to index 0. The scratch call is reset on each use, so data for an out-of-range
// index never accumulates.
ToolCall& UsageExtractor::toolCallAt(int64_t index) {
  if (index < 0 || index >= kMaxToolSlots) {
    scratch_call_ = ToolCall();
    return scratch_call_;
  }
  const auto slot = static_cast<size_t>(index);
  if (slot >= tool_slots_.size()) tool_slots_.resize(slot + 1, -1);
  if (tool_slots_[slot] < 0) {
    tool_slots_[slot] = static_cast<int64_t>(tool_calls.size());
    tool_calls.emplace_back();
  }
  return tool_calls[static_cast<size_t>(tool_slots_[slot])];
}

// The first value stays a view into `block` and is copied only when a second data line appears.
// For the lines "data: {" and "data: }" the result is "{\n}". Lines such as event or id lines,
// "datax:" and a bare "data" without a colon are skipped, and a block without data lines reads
// nothing.
void UsageExtractor::feedSseBlock(const SseBlock& block) {
  // Same data values as parseSseBlock gives, read in place; an event of
  // several data lines is read as its lines joined by LF, as a client does.
  std::string_view first;
  std::string joined;
  int64_t lines = 0;
  for (const std::string& line : block.lines) {
    const std::string_view text = line;
    if (!text.starts_with("data")) continue;
    std::string_view value = text.substr(4);
    if (value.empty() || value.front() != ':') continue;
    value.remove_prefix(1);
    if (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    if (++lines == 1) {
      first = value;
      continue;
    }
    if (lines == 2) joined.assign(first);
    joined.push_back('\n');
    joined.append(value);
  }
  if (lines == 1) readData(first);
  if (lines > 1) readData(joined);
}

// "[DONE]" is never parsed; it marks the end only for Chat, and the || keeps a flag that an
// earlier event already set.
void UsageExtractor::readData(std::string_view data) {
  if (data == "[DONE]") {
    final_event = final_event || protocol == Protocol::OpenAiChat;
    return;
  }
  switch (protocol) {
    case Protocol::AnthropicMessages:
    case Protocol::ClaudeWebCompletion: {
      std::string_view type;
      // anthropicEventIgnored fills `type` before deciding, so an ignored "message_stop" still
      // sets final_event without being parsed.
      if (anthropicEventIgnored(data, type)) {
        final_event = final_event || type == "message_stop";
        return;
      }
      break;
    }
    case Protocol::OpenAiResponses:
      // Ignored Responses events are dropped entirely; the final events carry a "response" member
      // and are always parsed.
      if (responsesEventIgnored(data)) return;
      break;
    case Protocol::OpenAiChat:
      break;
    case Protocol::Unknown:
    default:
      return;
  }
  feedJsonText(data);
}

// The filter is built once for every call. A discarded value, nlohmann's marker for a failed
// non-throwing parse, is dropped, so invalid JSON changes nothing.
void UsageExtractor::feedJsonText(std::string_view text) {
  if (protocol == Protocol::Unknown) return;
  static constexpr JsonKeyFilter kFilter{kReadMembers, kWholeMembers};
  const json value = parseJsonPruned(text, kFilter);
  if (!value.is_discarded()) feedJson(value);
}

void UsageExtractor::feedJson(const nlohmann::json& value) {
  if (!value.is_object()) return;
  switch (protocol) {
    case Protocol::AnthropicMessages:
      readAnthropicEvent(value);
      break;
    case Protocol::OpenAiChat:
      readOpenAiChat(value);
      break;
    case Protocol::OpenAiResponses:
      readOpenAiResponses(value);
      break;
    case Protocol::ClaudeWebCompletion:
      readClaudeWebEvent(value);
      break;
    case Protocol::Unknown:
      break;
  }
}

// An error event records its type, or "error", and its message, then returns without touching any
// other field.
void UsageExtractor::readAnthropicEvent(const nlohmann::json& event) {
  if (!event.is_object()) return;
  const std::string_view type = stringOrEmpty(event, "type");
  if (type == "error") {
    const json* error = member(event, "error");
    error_type = (error ? jsonStringMember(*error, "type") : std::nullopt).value_or("error");
    setMessage(error_message, error);
    return;
  }
  if (type == "message_stop") final_event = true;

  // message_start nests the message under "message"; an event with no type, or the type "message",
  // is itself a whole message body.
  if (const json* message = objectMember(event, "message")) {
    readAnthropicMessage(*this, *message);
  } else if (type.empty() || type == "message") {
    readAnthropicMessage(*this, event);
  }

  // message_delta counts replace earlier ones only where the delta names them, so the input count
  // from message_start survives a delta that gives only output_tokens.
  if (type == "message_delta") {
    if (const json* delta_usage = member(event, "usage")) {
      setCount(usage.output_tokens, *delta_usage, "output_tokens");
      setCount(usage.input_tokens, *delta_usage, "input_tokens");
      setCount(usage.cache_read_tokens, *delta_usage, "cache_read_input_tokens");
      setCount(usage.cache_write_tokens, *delta_usage, "cache_creation_input_tokens");
    }
    if (const json* delta = member(event, "delta")) setString(stop_reason, *delta, "stop_reason");
  } else if (type == "content_block_start") {
    const json* block = member(event, "content_block");
    const std::string_view block_type = block ? stringOrEmpty(*block, "type") : "";
    // Both "tool_use" and "server_tool_use" blocks name a call in the slot of the event's index;
    // *block is safe here because a null block gives an empty block_type.
    if (block_type == "tool_use" || block_type == "server_tool_use") {
      setString(toolCallAt(toolIndex(event)).name, *block, "name");
    }
  } else if (type == "content_block_delta") {
    const json* delta = member(event, "delta");
    if (!delta || stringOrEmpty(*delta, "type") != "input_json_delta") return;
    if (const std::string* fragment = stringMember(*delta, "partial_json")) {
      // Fragments add up per index; the fragments {"a": and 1} give 5 + 2 = 7 bytes.
      toolCallAt(toolIndex(event)).argument_bytes += static_cast<int64_t>(fragment->size());
    }
  }
}

// The listed event types are skipped; every other event is read as an Anthropic event.
void UsageExtractor::readClaudeWebEvent(const nlohmann::json& event) {
  const std::string_view type = stringOrEmpty(event, "type");
  if (type == "ping" || type == "message_limit" || type == "compaction_status" ||
      type == "conversation_ready" || type == "content_block_retract") {
    return;
  }
  readAnthropicEvent(event);
}

// Chat's prompt_tokens already include the cached tokens, so input_includes_cached is set whenever
// a usage object appears.
void UsageExtractor::readOpenAiChat(const nlohmann::json& object) {
  if (!object.is_object()) return;
  setString(model, object, "model");
  readErrorMember(object, error_type, error_message);
  if (const json* counts = objectMember(object, "usage")) {
    usage.input_includes_cached = true;
    setCount(usage.input_tokens, *counts, "prompt_tokens");
    setCount(usage.output_tokens, *counts, "completion_tokens");
    if (const json* details = member(*counts, "prompt_tokens_details")) {
      setCount(usage.cache_read_tokens, *details, "cached_tokens");
    }
    if (const json* details = member(*counts, "completion_tokens_details")) {
      setCount(usage.reasoning_tokens, *details, "reasoning_tokens");
    }
  }
  const json* choices = member(object, "choices");
  if (!choices || !choices->is_array()) return;
  for (const json& choice : *choices) {
    // With several choices the last finish_reason seen wins; a null finish_reason in a delta is
    // not a string and keeps the earlier value.
    setString(stop_reason, choice, "finish_reason");
    const json* message = objectMember(choice, "delta");
    // A whole body's message carries no "index" on its tool calls: they are
    // told apart by position. Stream deltas name their slot.
    const bool whole = message == nullptr;
    if (whole) message = objectMember(choice, "message");
    if (!message) continue;
    const json* calls = member(*message, "tool_calls");
    if (!calls || !calls->is_array()) continue;
    int64_t position = 0;
    for (const json& entry : *calls) {
      // Stream deltas add argument fragments to their indexed slot. A name replaces the stored one
      // only when it is non-empty, so later deltas that carry an empty name do not erase it.
      ToolCall& call = toolCallAt(whole ? position++ : toolIndex(entry));
      const json* function = member(entry, "function");
      if (!function) continue;
      if (const std::string* name = stringMember(*function, "name"); name && !name->empty()) {
        call.name = *name;
      }
      if (const std::string* arguments = stringMember(*function, "arguments")) {
        call.argument_bytes += static_cast<int64_t>(arguments->size());
      }
    }
  }
}

void UsageExtractor::readOpenAiResponses(const nlohmann::json& object) {
  if (!object.is_object()) return;
  // The generic error member is read first; a top-level "error" event then takes its code as the
  // type, falling back to the type already set or to "error", and takes its message from the event
  // itself.
  readErrorMember(object, error_type, error_message);
  const std::string_view type = stringOrEmpty(object, "type");
  if (type == "error") {
    error_type = jsonStringMember(object, "code").value_or(error_type.value_or("error"));
    setMessage(error_message, &object);
  }
  // "response.incomplete" counts as final as well, and the || keeps a flag that was set earlier.
  final_event = final_event || type == "response.completed" || type == "response.incomplete";
  const json* response = objectMember(object, "response");
  // A whole body is the response object itself, recognised by its "usage" or "output" member.
  if (!response && (object.contains("usage") || object.contains("output"))) response = &object;
  if (!response) return;

  // Only the first id is kept; later response objects leave it unchanged.
  if (!response_id) setString(response_id, *response, "id");
  setString(model, *response, "model");
  setString(stop_reason, *response, "status");
  // A failed response says why in its own error member.
  if (const json* error = objectMember(*response, "error")) {
    // The error's code is preferred as its type, then its type, then "error".
    error_type = jsonStringMember(*error, "code").value_or(jsonStringMember(*error, "type").value_or("error"));
    setMessage(error_message, error);
  }
  if (const json* counts = objectMember(*response, "usage")) {
    usage.input_includes_cached = true;
    setCount(usage.input_tokens, *counts, "input_tokens");
    setCount(usage.output_tokens, *counts, "output_tokens");
    if (const json* details = member(*counts, "input_tokens_details")) {
      setCount(usage.cache_read_tokens, *details, "cached_tokens");
    }
    if (const json* details = member(*counts, "output_tokens_details")) {
      setCount(usage.reasoning_tokens, *details, "reasoning_tokens");
    }
  }
  const json* output = member(*response, "output");
  if (!output || !output->is_array()) return;
  int64_t number = 0;
  // "function_call" items are numbered by their position among such items, and their argument
  // sizes are added to the slot's size.
  for (const json& item : *output) {
    if (stringOrEmpty(item, "type") != "function_call") continue;
    ToolCall& call = toolCallAt(number++);
    setString(call.name, item, "name");
    if (const std::string* arguments = stringMember(item, "arguments")) {
      call.argument_bytes += static_cast<int64_t>(arguments->size());
    }
  }
}

}  // namespace velmora
