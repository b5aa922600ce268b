#include "records/settings_file.h"

#include "records/unique_fd.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <system_error>

namespace velmora {

namespace {

constexpr const char* kNotAnObject = "settings file is not a JSON object";

bool isCWhitespace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

void takeBool(const nlohmann::json& object, const char* name, bool& target) {
  const auto it = object.find(name);
  if (it != object.end() && it->is_boolean()) target = it->get<bool>();
}

// Creates the missing directories above `path` owner-only: the state
// directory holds the settings and the keys. Directories that already exist
// are left as they are; a failure shows up when the file is opened.
void createParentDirectories(const std::string& path) {
  const size_t end = path.rfind('/');
  if (end == std::string::npos || end == 0) return;
  const std::string parent = path.substr(0, end);
  for (size_t slash = parent.find('/', 1);; slash = parent.find('/', slash + 1)) {
    const std::string prefix = parent.substr(0, slash);
    if (::mkdir(prefix.c_str(), 0700) != 0 && errno != EEXIST) return;
    if (slash == std::string::npos) return;
  }
}

}  // namespace

std::string trimWhitespace(std::string text) {
  const auto first = std::find_if_not(text.begin(), text.end(), isCWhitespace);
  const auto last = std::find_if_not(text.rbegin(), text.rend(), isCWhitespace).base();
  if (first >= last) return {};
  return std::string(first, last);
}

std::string stringMemberOrEmpty(const nlohmann::json& value, std::string_view name) {
  if (!value.is_object()) return {};
  const auto it = value.find(name);
  if (it == value.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

namespace {

// The document's members read leniently: a member of another type counts as
// absent.
ConnectorSettings settingsFromDocument(const nlohmann::json& document) {
  ConnectorSettings settings;
  settings.owner = stringMemberOrEmpty(document, "owner");
  takeBool(document, "backend_patterns_enabled", settings.backend_patterns_enabled);

  const auto values = document.find("user_values");
  if (values == document.end() || !values->is_array()) return settings;
  for (const nlohmann::json& element : *values) {
    if (!element.is_object()) continue;
    UserValue value;
    value.id = stringMemberOrEmpty(element, "id");
    value.value = trimWhitespace(stringMemberOrEmpty(element, "value"));
    value.label = trimWhitespace(stringMemberOrEmpty(element, "label"));
    value.replacement = trimWhitespace(stringMemberOrEmpty(element, "replacement"));
    value.type = stringMemberOrEmpty(element, "type");
    takeBool(element, "enabled", value.enabled);
    if (value.value.empty()) continue;
    if (value.id.empty()) value.id = "uv-" + std::to_string(settings.user_values.size() + 1);
    settings.user_values.push_back(std::move(value));
  }
  return settings;
}

// The first known member whose value has another type, described for the
// client; empty when every known member has its type.
std::string firstTypeError(const nlohmann::json& document) {
  const auto wrong = [](const nlohmann::json& object, const char* name, bool (nlohmann::json::*is)() const) {
    const auto it = object.find(name);
    return it != object.end() && !((*it).*is)();
  };
  using J = nlohmann::json;
  if (wrong(document, "owner", &J::is_string)) return "owner must be a string";
  if (wrong(document, "backend_patterns_enabled", &J::is_boolean)) {
    return "backend_patterns_enabled must be true or false";
  }
  if (wrong(document, "user_values", &J::is_array)) return "user_values must be an array";
  const auto values = document.find("user_values");
  if (values == document.end()) return {};
  for (size_t i = 0; i < values->size(); ++i) {
    const nlohmann::json& element = (*values)[i];
    const std::string where = "user_values[" + std::to_string(i) + "]";
    if (!element.is_object()) return where + " must be an object";
    for (const char* name : {"id", "value", "label", "replacement", "type"}) {
      if (wrong(element, name, &J::is_string)) return where + "." + name + " must be a string";
    }
    if (wrong(element, "enabled", &J::is_boolean)) return where + ".enabled must be true or false";
  }
  return {};
}

std::optional<nlohmann::json> parseObject(const std::string& text, std::string* error) {
  nlohmann::json document =
      nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false, /*ignore_comments=*/false);
  if (document.is_discarded() || !document.is_object()) {
    if (error != nullptr) *error = kNotAnObject;
    return std::nullopt;
  }
  return document;
}

}  // namespace

ConnectorSettings parseSettings(const std::string& text, std::string* error) {
  const std::optional<nlohmann::json> document = parseObject(text, error);
  return document ? settingsFromDocument(*document) : ConnectorSettings{};
}

ConnectorSettings parseSubmittedSettings(const std::string& text, std::string* error) {
  const std::optional<nlohmann::json> document = parseObject(text, error);
  if (!document) return {};
  if (std::string typeError = firstTypeError(*document); !typeError.empty()) {
    if (error != nullptr) *error = std::move(typeError);
    return {};
  }
  return settingsFromDocument(*document);
}

std::string serializeSettings(const ConnectorSettings& settings) {
  nlohmann::json values = nlohmann::json::array();
  for (const UserValue& value : settings.user_values) {
    nlohmann::json entry = {{"id", value.id}, {"value", value.value}, {"enabled", value.enabled}};
    if (!value.label.empty()) entry["label"] = value.label;
    if (!value.replacement.empty()) entry["replacement"] = value.replacement;
    if (!value.type.empty()) entry["type"] = value.type;
    values.push_back(std::move(entry));
  }
  // nlohmann keeps object members sorted by name, which is the file's order.
  const nlohmann::json document = {
      {"owner", settings.owner.empty() ? std::string("local") : settings.owner},
      {"user_values", std::move(values)},
      {"backend_patterns_enabled", settings.backend_patterns_enabled},
  };
  return document.dump(2, ' ', /*ensure_ascii=*/false);
}

std::vector<UserValue> effectiveUserValues(const ConnectorSettings& settings) {
  std::vector<UserValue> effective;
  for (const UserValue& value : settings.user_values) {
    if (value.enabled && !value.value.empty()) effective.push_back(value);
  }
  std::sort(effective.begin(), effective.end(), [](const UserValue& a, const UserValue& b) {
    if (a.value.size() != b.value.size()) return a.value.size() > b.value.size();
    return a.value < b.value;  // std::string compares as unsigned bytes
  });
  return effective;
}

ConnectorSettings SettingsStore::load() {
  lastError.clear();
  readError.clear();
  std::string text;
  const UniqueFd file = openFd(path, O_RDONLY | O_NOFOLLOW);
  const int err = !file ? errno : readAll(file.get(), text);
  if (err != 0) {
    if (err != ENOENT) readError = "cannot read " + path + ": " + std::generic_category().message(err);
    return {};
  }
  std::string error;
  ConnectorSettings settings = parseSettings(text, &error);
  if (!error.empty()) lastError = error;
  return settings;
}

void SettingsStore::save(const ConnectorSettings& settings) const {
  const std::string text = serializeSettings(settings);
  createParentDirectories(path);

  const std::string tmp = path + ".tmp";
  const std::string cannotWrite = "settings: cannot write " + tmp;
  // A stale temporary file from a crash may carry a wider mode; start afresh
  // so that the file is created owner-only rather than reused.
  if (::unlink(tmp.c_str()) != 0 && errno != ENOENT) throw std::runtime_error(cannotWrite);
  UniqueFd file = openFd(tmp, O_WRONLY | O_CREAT | O_EXCL, 0600);
  if (!file) throw std::runtime_error(cannotWrite);

  // Only a complete, synced file may replace the old one; a delayed write
  // error can surface at the close.
  if (!writeAll(file.get(), text) || ::fsync(file.get()) != 0 || ::close(file.release()) != 0) {
    ::unlink(tmp.c_str());
    throw std::runtime_error(cannotWrite);
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    ::unlink(tmp.c_str());
    throw std::runtime_error("settings: cannot replace " + path);
  }
}

}  // namespace velmora
