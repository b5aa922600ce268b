#include "records/settings_file.h"

#include "records/unique_fd.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <ctime>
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

// What is wrong with a settings file's text, as the end of a sentence that
// names the file; empty when it is a JSON object.
std::string settingsTextDamage(const std::string& text) {
  const size_t end = text.find_last_not_of(" \t\n\r");
  if (end == std::string::npos) return "is empty";
  try {
    if (!nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/true, /*ignore_comments=*/false).is_object()) {
      return "is not a JSON object";
    }
  } catch (const nlohmann::json::parse_error& e) {
    // An error where the text stops is a document that stops too soon: a
    // crashed editor or a full disk. The library's message is not passed on:
    // it quotes the text, and the text holds the values.
    if (e.byte > end) return "is cut short: the JSON stops part-way";
    return "is not JSON (syntax error at byte " + std::to_string(e.byte) + ")";
  }
  return {};
}

// Renames the file at `path` to "<path>.damaged-<UTC time>", with a number
// after it when that is taken. The new name, or empty when it cannot be moved.
std::string keepAside(const std::string& path) {
  char stamp[32] = "";
  const std::time_t now = std::time(nullptr);
  std::tm utc{};
  if (::gmtime_r(&now, &utc) != nullptr) std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &utc);
  const std::string base = path + ".damaged-" + stamp;
  for (int n = 1; n < 100; ++n) {
    const std::string name = n == 1 ? base : base + "-" + std::to_string(n);
    if (::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, name.c_str(), RENAME_NOREPLACE) == 0) return name;
    if (errno != EEXIST) return {};
  }
  return {};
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
  // Non-blocking: a FIFO in the file's place must not hold the start up.
  const UniqueFd file = openFd(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
  if (!file) {
    if (errno != ENOENT) readError = "cannot read " + path + ": " + std::generic_category().message(errno);
    return {};
  }
  struct stat info {};
  if (::fstat(file.get(), &info) != 0) {
    readError = "cannot read " + path + ": " + std::generic_category().message(errno);
    return {};
  }
  if (S_ISDIR(info.st_mode)) {
    readError = "cannot read " + path + ": " + std::generic_category().message(EISDIR);
    return {};
  }
  if (!S_ISREG(info.st_mode)) {
    readError = "cannot read " + path + ": not a regular file";
    return {};
  }
  // The protected values are in clear: a file of ours left open to others
  // is closed now.
  if (info.st_uid == ::geteuid() && (info.st_mode & 077) != 0) ::fchmod(file.get(), 0600);
  std::string text;
  if (const int err = readAll(file.get(), text); err != 0) {
    readError = "cannot read " + path + ": " + std::generic_category().message(err);
    return {};
  }
  if (std::string damage = settingsTextDamage(text); !damage.empty()) {
    lastError = "settings file " + path + " " + damage;
    return {};
  }
  return parseSettings(text, nullptr);
}

std::string SettingsStore::problem() const { return readError.empty() ? lastError : readError; }

std::string SettingsStore::save(const ConnectorSettings& settings) const {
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
  // 0600 exactly, whatever the umask took away.
  if (::fchmod(file.get(), 0600) != 0 || !writeAll(file.get(), text) || ::fsync(file.get()) != 0 ||
      ::close(file.release()) != 0) {
    ::unlink(tmp.c_str());
    throw std::runtime_error(cannotWrite);
  }
  // Values that could not be read are still the user's: a file that is not
  // settings is moved aside, never written over.
  SettingsStore current(path);
  current.load();
  std::string kept;
  if (!current.problem().empty()) {
    kept = keepAside(path);
    if (kept.empty()) {
      ::unlink(tmp.c_str());
      throw std::runtime_error("settings: cannot keep the damaged " + path + " aside");
    }
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    ::unlink(tmp.c_str());
    throw std::runtime_error("settings: cannot replace " + path);
  }
  return kept;
}

}  // namespace velmora
