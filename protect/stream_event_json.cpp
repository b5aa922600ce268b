#include "protect/stream_event_json.h"

#include <cstdio>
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

void appendStandIn(std::string& out, unsigned byte) {
  out += '\xF4';
  out += '\x8F';
  out += static_cast<char>(0xBE + ((byte - 0x80) >> 6));
  out += static_cast<char>(0x80 | (byte & 0x3F));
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
    appendStandIn(out, p[i++]);
  }
  return out;
}

// The byte a stand-in at `at` stands for, or -1 where there is none.
int standInByteAt(std::string_view text, size_t at) {
  if (at + 4 > text.size() || !holdsStandIn(text.substr(at, 3))) return -1;
  const auto third = static_cast<unsigned char>(text[at + 2]);
  const auto fourth = static_cast<unsigned char>(text[at + 3]);
  return 0x80 + ((third - 0xBE) << 6) + (fourth & 0x3F);
}

unsigned hexValue(char c) {
  if (c >= '0' && c <= '9') return static_cast<unsigned>(c - '0');
  if (c >= 'a' && c <= 'f') return static_cast<unsigned>(c - 'a' + 10);
  if (c >= 'A' && c <= 'F') return static_cast<unsigned>(c - 'A' + 10);
  return 16;
}

// The code unit of a \uXXXX escape at `at`, or -1.
int32_t escapedUnitAt(std::string_view text, size_t at) {
  if (at + 6 > text.size() || text[at] != '\\' || text[at + 1] != 'u') return -1;
  int32_t unit = 0;
  for (size_t k = 2; k < 6; ++k) {
    const unsigned digit = hexValue(text[at + k]);
    if (digit > 15) return -1;
    unit = unit * 16 + static_cast<int32_t>(digit);
  }
  return unit;
}

bool isHighSurrogate(int32_t unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool isLowSurrogate(int32_t unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

// Half a surrogate pair a provider cut across events, as an escape the
// JSON library refuses: stand-ins for the three bytes it takes in UTF-8's
// form for such halves, so that the two halves can join again.
std::string standInsForLoneSurrogates(std::string_view line) {
  std::string out;
  out.reserve(line.size() + 16);
  for (size_t i = 0; i < line.size();) {
    if (line[i] != '\\' || i + 1 >= line.size()) {
      out += line[i++];
      continue;
    }
    const int32_t unit = escapedUnitAt(line, i);
    if (unit < 0) {
      out.append(line.substr(i, 2));
      i += 2;
      continue;
    }
    if (isHighSurrogate(unit) && isLowSurrogate(escapedUnitAt(line, i + 6))) {
      out.append(line.substr(i, 12));
      i += 12;
      continue;
    }
    if (isHighSurrogate(unit) || isLowSurrogate(unit)) {
      appendStandIn(out, 0xE0 | (static_cast<unsigned>(unit) >> 12));
      appendStandIn(out, 0x80 | ((static_cast<unsigned>(unit) >> 6) & 0x3F));
      appendStandIn(out, 0x80 | (static_cast<unsigned>(unit) & 0x3F));
    } else {
      out.append(line.substr(i, 6));
    }
    i += 6;
  }
  return out;
}

// `escapeSurrogates`: in JSON text, where half a surrogate pair is written
// back as the escape it came as.
std::string strayBytesForStandIns(std::string_view text, bool escapeSurrogates = false) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    if (escapeSurrogates && standInByteAt(text, i) == 0xED) {
      const int second = standInByteAt(text, i + 4);
      const int third = standInByteAt(text, i + 8);
      if (second >= 0xA0 && second <= 0xBF && third >= 0x80 && third <= 0xBF) {
        const unsigned unit =
            0xD000u | (static_cast<unsigned>(second & 0x3F) << 6) | static_cast<unsigned>(third & 0x3F);
        char escape[8];
        std::snprintf(escape, sizeof escape, "\\u%04x", unit);
        out += escape;
        i += 12;
        continue;
      }
    }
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

json parseEventData(std::string_view line, bool* mended) {
  if (mended != nullptr) *mended = false;
  json data = parseJsonStrict(line);
  if (!data.is_discarded()) return data;
  // A line that spells a stand-in of its own cannot be told from one made here.
  if (holdsStandIn(line) || escapesStandIn(line)) return data;
  std::string readable = isValidUtf8(line) ? std::string(line) : standInsForStrayBytes(line);
  if (line.find("\\u") != std::string_view::npos) readable = standInsForLoneSurrogates(readable);
  if (readable == line) return data;
  data = parseJsonStrict(readable);
  if (data.is_discarded()) return data;
  const bool names = forEachString(
      data, [](const std::string& name) { return !holdsStandIn(name); },
      [](std::string& text) {
        if (holdsStandIn(text)) text = strayBytesForStandIns(text);
      });
  if (!names) return json(json::value_t::discarded);
  if (mended != nullptr) *mended = true;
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
  return strayBytesForStandIns(dumpStrict(copy), true);
}

bool isErrorEvent(const json& data) {
  if (!data.is_object()) return false;
  if (eventType(data) == "error") return true;
  const auto error = data.find("error");
  return error != data.end() && !error->is_null() && !data.contains("choices");
}

std::string reencodeEvent(const SseEvent& event, const json& data, SseLineEnding ending, bool providerBytes) {
  SseEvent copy = event;
  copy.data.assign(1, providerBytes ? dumpKeepingBytes(data) : dumpStrict(data));
  return encodeSseEvent(copy, ending);
}

}  // namespace velmora
