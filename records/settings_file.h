#pragma once

#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "records/connector_settings.h"
#include "records/user_value.h"

namespace velmora {

// Reads the settings document; never throws. Text that is not a JSON object
// gives the defaults and sets *error (when given) to
// "settings file is not a JSON object".
ConnectorSettings parseSettings(const std::string& text, std::string* error);

// As parseSettings, for a document a client sends to be saved: a known
// member of another type (a user value that is not an object included) is
// an error naming the member, not a value silently dropped or reset.
ConnectorSettings parseSubmittedSettings(const std::string& text, std::string* error);

// The file's text: sorted members, two-space indentation, no final newline.
std::string serializeSettings(const ConnectorSettings& settings);

// Enabled, non-empty user values, longest first, then in byte order.
std::vector<UserValue> effectiveUserValues(const ConnectorSettings& settings);

// Strips C-locale white space (space, \t, \n, \v, \f, \r) from both ends.
std::string trimWhitespace(std::string text);

// The member's string, or "" when `value` is not an object, lacks the member
// or the member is not a string.
std::string stringMemberOrEmpty(const nlohmann::json& value, std::string_view name);

// settings.json in the state directory. The file holds the user's protected
// values in clear, so it is only ever written owner-only.
struct SettingsStore {
  explicit SettingsStore(std::string path) : path(std::move(path)) {}

  // A missing or unreadable file gives the defaults with lastError empty;
  // for a file that exists but cannot be read (a directory, no permission)
  // readError says which and why.
  ConnectorSettings load();
  // Replaces the file atomically; throws std::runtime_error
  // "settings: cannot write <tmp>" or "settings: cannot replace <path>", and
  // the old file stays as it was.
  void save(const ConnectorSettings& settings) const;

  std::string path;
  std::string lastError;  // the parse error of the latest load
  std::string readError;  // "cannot read <path>: <reason>" after a failed read
};

}  // namespace velmora
