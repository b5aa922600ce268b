#pragma once

#include <cstddef>
#include <string>

namespace velmora {

// The longest type a detection service may report: types are stored with
// every count in the metrics database.
inline constexpr size_t kMaxEntityTypeBytes = 64;

// One value a detector found in a text. Offsets are byte offsets into that
// text, end exclusive.
struct DetectedEntity {
  std::string text;       // the exact bytes found
  std::string type;       // upper snake case: EMAIL, IBAN, PERSON, CUSTOM, ...
  size_t start = 0;
  size_t end = 0;
  std::string surrogate;  // proposed replacement
  std::string source;     // "user-value", "local-pattern", "gazetteer", "model", "endpoint", ...
  // true: only this span is meant, and it is kept only while the text still
  // holds `text` exactly there. false: the value is meant wherever it occurs.
  bool positional = false;
};

}  // namespace velmora
