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

  // A missing file gives the defaults and no error. A file that is there
  // but cannot be read (a directory, a FIFO, no permission) also gives the
  // defaults, with readError saying which and why; one whose text is not a
  // settings object (empty, cut short, not JSON, not an object), with
  // lastError. A file of ours open to group or others is made 0600.
  ConnectorSettings load();
  // Replaces the file atomically with a 0600 one. A file in its place that
  // load() could not use is first renamed beside it,
  // "<path>.damaged-<UTC time>"; that name is returned, else "". Throws
  // std::runtime_error "settings: cannot write <tmp>", "settings: cannot keep
  // the damaged <path> aside" or "settings: cannot replace <path>", and the
  // old file stays as it was.
  std::string save(const ConnectorSettings& settings) const;
  // Why the latest load could not use the file, naming it; empty when it could.
  std::string problem() const;

  std::string path;
  std::string lastError;  // "settings file <path> is ..." after a load whose text was not settings
  std::string readError;  // "cannot read <path>: <reason>" after a failed read
};

}  // namespace velmora
