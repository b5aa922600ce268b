#include "protect/stream_event_json.h"

#include <vector>

#include "detect/utf8_validity.h"
#include "observe/json_members.h"
#include "observe/utf8_sequence.h"

namespace velmora {

using json = nlohmann::json;

namespace {

// Through the JSON library a byte that is not UTF-8 travels as a character
// of the last private-use plane, U+10FF80 plus the byte's value less 0x80.
// Every such character begins with one of these.
constexpr std::string_view kStandInStarts[] = {"\xF4\x8F\xBE", "\xF4\x8F\xBF"};

bool holdsStandIn(std::string_view text) {
  for (const std::string_view start : kStandInStarts) {
    if (text.find(start) != std::string_view::npos) return true;
  }
  return false;
}

// Whether a JSON text spells such a character as an escape: its high
// surrogate is U+DBFF.
bool escapesStandIn(std::string_view text) {
  for (size_t at = text.find("\\u"); at != std::string_view::npos; at = text.find("\\u", at + 1)) {
    const std::string_view digits = text.substr(at + 2, 4);
    if (digits.size() == 4 && (digits[0] | 0x20) == 'd' && (digits[1] | 0x20) == 'b' &&
        (digits[2] | 0x20) == 'f' && (digits[3] | 0x20) == 'f') {
      return true;
    }
  }
  return false;
}

std::string standInsForStrayBytes(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 16);
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  for (size_t i = 0; i < text.size();) {
    const size_t length = utf8SequenceLength(p + i, text.size() - i);
    if (length > 0) {
      out.append(text.substr(i, length));
      i += length;
      continue;
    }
    const unsigned byte = p[i++];
    out += '\xF4';
    out += '\x8F';
    out += static_cast<char>(0xBE + ((byte - 0x80) >> 6));
    out += static_cast<char>(0x80 | (byte & 0x3F));
  }
  return out;
}

std::string strayBytesForStandIns(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    if (i + 4 <= text.size() && holdsStandIn(text.substr(i, 3))) {
      const auto third = static_cast<unsigned char>(text[i + 2]);
      const auto fourth = static_cast<unsigned char>(text[i + 3]);
      out += static_cast<char>(0x80 + ((third - 0xBE) << 6) + (fourth & 0x3F));
      i += 4;
      continue;
    }
    out += text[i++];
  }
  return out;
}

// Calls visit on every string value of `root`, and returns false as soon as
// `key` refuses a member name. Without recursion: provider events may nest
// deeply.
template <typename Key, typename Visit>
bool forEachString(json& root, Key key, Visit visit) {
  std::vector<json*> pending{&root};
  while (!pending.empty()) {
    json* value = pending.back();
    pending.pop_back();
    if (value->is_object()) {
      for (auto it = value->begin(); it != value->end(); ++it) {
        if (!key(it.key())) return false;
        pending.push_back(&it.value());
      }
    } else if (value->is_array()) {
      for (json& element : *value) pending.push_back(&element);
    } else if (value->is_string()) {
      visit(value->get_ref<std::string&>());
    }
  }
  return true;
}

}  // namespace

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

json parseEventData(std::string_view line) {
  json data = parseJsonStrict(line);
  if (!data.is_discarded() || isValidUtf8(line)) return data;
  // A line that spells a stand-in of its own cannot be told from one made here.
  if (holdsStandIn(line) || escapesStandIn(line)) return data;
  data = parseJsonStrict(standInsForStrayBytes(line));
  if (data.is_discarded()) return data;
  const bool names = forEachString(
      data, [](const std::string& name) { return !holdsStandIn(name); },
      [](std::string& text) {
        if (holdsStandIn(text)) text = strayBytesForStandIns(text);
      });
  if (!names) return json(json::value_t::discarded);
  return data;
}

std::string dumpStrict(const json& value) {
  return value.dump(-1, ' ', false, json::error_handler_t::strict);
}

std::string dumpKeepingBytes(const json& value) {
  json copy = value;
  bool stray = false;
  bool standIn = false;
  forEachString(
      copy,
      [&](const std::string& name) {
        standIn = standIn || holdsStandIn(name);
        return true;
      },
      [&](std::string& text) {
        standIn = standIn || holdsStandIn(text);
        if (isValidUtf8(text)) return;
        stray = true;
        text = standInsForStrayBytes(text);
      });
  if (!stray || standIn) return dumpStrict(value);
  return strayBytesForStandIns(dumpStrict(copy));
}

std::string reencodeEvent(const SseEvent& event, const json& data, SseLineEnding ending) {
  SseEvent copy = event;
  copy.data.assign(1, dumpStrict(data));
  return encodeSseEvent(copy, ending);
}

}  // namespace velmora
