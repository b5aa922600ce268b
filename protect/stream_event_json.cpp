#include "protect/stream_event_json.h"

#include "observe/json_members.h"

namespace velmora {

using json = nlohmann::json;

std::string_view eventType(const json& value) {
  if (!value.is_object()) return {};
  const auto it = value.find("type");
  if (it == value.end() || !it->is_string()) return {};
  return it->get_ref<const std::string&>();
}

// A value beyond 32 bits wraps; keys built from it stay apart all the same.
int32_t int32Member(const json& value, std::string_view name) {
  return static_cast<int32_t>(jsonIntMember(value, name).value_or(0));
}

int32_t eventIndex(const json& value) { return int32Member(value, "index"); }

json* stringMember(json& object, const char* name) {
  if (!object.is_object()) return nullptr;
  const auto it = object.find(name);
  return it != object.end() && it->is_string() ? &*it : nullptr;
}

json* objectMember(json& object, const char* name) {
  if (!object.is_object()) return nullptr;
  const auto it = object.find(name);
  return it != object.end() && it->is_object() ? &*it : nullptr;
}

std::string dumpStrict(const json& value) {
  return value.dump(-1, ' ', false, json::error_handler_t::strict);
}

std::string reencodeEvent(const SseEvent& event, const json& data, SseLineEnding ending) {
  SseEvent copy = event;
  copy.data.assign(1, dumpStrict(data));
  return encodeSseEvent(copy, ending);
}

}  // namespace velmora
