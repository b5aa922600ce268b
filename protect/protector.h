#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "detect/detector.h"
#include "observe/json_walker.h"
#include "observe/protocol.h"
#include "protect/detection_cache.h"
#include "protect/field_policy.h"
#include "protect/sent_literals.h"
#include "detect/vault.h"

namespace velmora {

// One string of a body that may be rewritten, or a number (NestedJson, a
// JSON text of its own).
struct ProtectSpan {
  uint64_t begin = 0;  // first byte of the literal's content (after the opening quote), or of the number
  uint64_t end = 0;    // the closing quote, or the end of the number
  FieldPolicy policy = FieldPolicy::DetectSubstitute;  // never Freeze
  std::string path;    // jsonPathText of the string's path
  // Detected by the on-device detectors only: a string the provider reads
  // beside the messages (a tool's catalogue, who the user is), which a
  // remote service has no business with, or a number, which alone tells it
  // nothing.
  bool onDevice = false;
};

// Pseudonymises one request body in its raw text, literal by literal, and
// refuses a body that cannot leave safely. Built per request on the
// protection worker over the conversation's state; holds nothing of its own.
struct Protector {
  struct Result {
    std::string body;  // the body to send; a copy of the input when nothing was rewritten
    bool rewritten = false;
    uint64_t vaultAssignments = 0;  // the vault's running `assigned` count afterwards
    std::map<std::string, uint64_t> entitiesByType;  // new pseudonyms of this request per type
    uint64_t substitutions = 0;  // replacements that went out in rewritten strings
    uint64_t unanchored = 0;     // candidates whose reported offsets did not hold their text
    std::vector<std::string> warnings;
    // Values the detector found in strings that are not rewritten (frozen
    // fields, member names, media text), which leave in clear text: distinct
    // values per type.
    std::map<std::string, uint64_t> clearTextByType;
    // A body of no known protocol that is not JSON: it goes out as it came.
    bool unrecognised = false;
    bool refused = false;
    std::string message;  // why, when refused
    // The literals that go out for the first time, as they go (views of the
    // request body), for SentLiterals::keep once the request does.
    std::vector<SentLiteral> sent;
  };

  Vault* vault = nullptr;            // never null
  Detector* detector = nullptr;      // top of the chain; never null
  DetectionCache* cache = nullptr;   // null: every string is detected and rewritten afresh
  // Receives each pair (original, pseudonym) the request adds to the vault,
  // as it is added, so a refusal or cancellation later loses none; may be
  // null.
  std::vector<std::pair<std::string, std::string>>* addedPairs = nullptr;
  // How the conversation's literals went out before: such a literal goes
  // out again as it went. Null: every literal is rewritten afresh.
  SentLiterals* sent = nullptr;

  // knownMessages: how many messages the conversation's previous request
  // carried; those only get known pseudonyms. Lets OperationCancelled and the
  // detector's exceptions through; vault changes made until then stay.
  Result protectRequest(Protocol protocol, std::string_view body, uint64_t knownMessages) const;
};

// "/" and the key or decimal index of each step; nothing is escaped.
std::string jsonPathText(const std::vector<PathStep>& path);

// Whether the span is the extracted text of an attachment whose path (the
// span's path without "/extracted_content") is in mediaPaths.
bool isMediaExtractedContent(const std::unordered_set<std::string>& mediaPaths, const ProtectSpan& span);

inline constexpr std::string_view kFrozenLeakWarning =
    "a protected value also appears in a field that cannot be rewritten (tool definitions, thinking, or an "
    "image), so it reaches the provider in clear text";

}  // namespace velmora
