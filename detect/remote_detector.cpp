/*
 * Sends a text to a remote detection service and turns its answer into finds. detect checks the
 * text, builds a JSON body from the user values and the map with buildRequest, posts it, and
 * passes a 2xx body to parseResponse. parseResponse reads each entity, places its code-point span
 * in the text, then anchors and resolves the finds. A failed connection sets unreachable_, so
 * later texts in the same request go to the fallback until beginRequest clears the flag.
 * unplacedFinds_ keeps adding up across calls.
 */
#include "detect/remote_detector.h"

#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <utility>

#include "detect/anchor.h"
#include "detect/cancel_state.h"
#include "detect/code_point_spans.h"
#include "detect/utf8_validity.h"
#include "detect/detector_http_exchange.h"
#include "detect/vault.h"

namespace velmora {
namespace {

using nlohmann::json;

// Cancellation is checked once per 1024 entities, so even a huge entities array can be cancelled
// without paying for a check on every element.
constexpr size_t kCancelCheckInterval = 1024;

// A missing member and a non-string member both give an empty string; for "text" that makes the
// element be skipped.
std::string stringMember(const json& object, const char* name) {
  const auto it = object.find(name);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// A code-point index as the service may give it: a JSON integer of 0 or
// more, or a string read the way strtoll reads it (a negative one wraps to a
// huge index that no text has).
std::optional<size_t> readIndex(const json& object, const char* name) {
  const auto it = object.find(name);
  if (it == object.end()) return std::nullopt;
  if (it->is_number_unsigned()) {
    const auto value = it->get<uint64_t>();
    // Unsigned values above the int64 maximum are refused, so both integer forms accept the same
    // range.
    if (value > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return std::nullopt;
    return static_cast<size_t>(value);
  }
  if (it->is_number_integer()) {
    const auto value = it->get<int64_t>();
    if (value < 0) return std::nullopt;
    return static_cast<size_t>(value);
  }
  if (it->is_string()) {
    const std::string& digits = it->get_ref<const std::string&>();
    char* end = nullptr;
    errno = 0;
    const long long value = std::strtoll(digits.c_str(), &end, 10);
    // Trailing characters are ignored: "12abc" reads as 12. A string with no leading digits, or
    // one out of long long range, gives no index.
    if (end == digits.c_str() || errno == ERANGE) return std::nullopt;
    return static_cast<size_t>(value);
  }
  return std::nullopt;
}

}  // namespace

RemoteDetector::RemoteDetector(Config config, const SurrogateSecret& secret)
    : Detector(secret), config_(std::move(config)) {}

RemoteDetector::~RemoteDetector() = default;

std::string RemoteDetector::buildRequest(std::string_view text, const Vault& vault,
                                         const std::vector<UserValue>& userValues) {
  json values = json::array();
  for (const UserValue& uv : userValues) {
    if (!uv.enabled || uv.value.empty()) continue;
    values.push_back({{"enabled", true}, {"id", uv.id}, {"label", uv.label}, {"value", uv.value}});
  }
  json known = json::object();
  // Each original is sent with the pseudonym it already has, and every pseudonym is listed as
  // reserved, so the service can reuse the old ones and avoid clashing with them.
  for (const auto& [original, pseudonym] : vault.byOriginal) known[original] = pseudonym;
  json options = {
      {"detect_biases", false},
      {"detect_pii", true},
      {"known_replacements", std::move(known)},
      {"reserved_replacements", vault.pseudonyms()},
      {"user_values", std::move(values)},
  };
  const json request = {{"options", std::move(options)}, {"text", std::string(text)}};
  // The strict handler makes dump throw on a string that is not valid UTF-8. The text was checked
  // in detect, but user values and map entries were not.
  return request.dump(-1, ' ', false, json::error_handler_t::strict);
}

std::vector<DetectedEntity> RemoteDetector::parseResponse(const SurrogateSecret& secret, std::string_view text,
                                                          std::string_view body, size_t* unplaced) {
  const json parsed = json::parse(body, nullptr, false);
  if (parsed.is_discarded() || !parsed.is_object()) {
    throw DetectionUnavailable("detection service returned a body we could not parse");
  }
  const auto entities = parsed.find("entities");
  if (entities == parsed.end() || !entities->is_array()) {
    // A body that has an "encrypted" member but no entities array gives no finds instead of an
    // error.
    if (parsed.contains("encrypted")) return {};
    throw DetectionUnavailable("detection response had no entities array");
  }
  std::vector<DetectedEntity> candidates;
  FindSpans spans;
  size_t read = 0;
  for (const json& element : *entities) {
    if (++read % kCancelCheckInterval == 0) throwIfCancelled();
    if (!element.is_object()) continue;
    DetectedEntity entity;
    entity.text = stringMember(element, "text");
    if (entity.text.empty()) continue;
    entity.type = stringMember(element, "type");
    // A find whose type is too long to keep is no usable find.
    if (entity.type.size() > kMaxEntityTypeBytes) continue;
    entity.source = stringMember(element, "source");
    entity.surrogate = stringMember(element, "replacementId");
    // add runs only for elements that reach push_back, so the nth span belongs to the nth
    // candidate. A skip placed between these two lines would misalign them.
    spans.add(readIndex(element, "startPos"), readIndex(element, "endPos"));
    entity.positional = false;
    candidates.push_back(std::move(entity));
  }
  spans.place(text, candidates, /*positional=*/false);
  if (unplaced != nullptr) *unplaced = countUnplaceable(text, candidates);
  return anchorAndResolve(secret, text, std::move(candidates));
}

std::vector<DetectedEntity> RemoteDetector::detect(std::string_view text, const Vault* vault) {
  if (text.empty()) return {};
  // The size limit is checked before the UTF-8 scan, so an oversized text is refused without
  // reading it through.
  if (text.size() > config_.maxBytes) throw DetectionUnavailable("text exceeds the detection size limit");
  if (!isValidUtf8(text)) throw InvalidRequestText();

  if (unreachable_) return fallbackDetect("detection service unreachable earlier in this request", text, vault);
  const auto values = userValues();
  // Both callers always pass the conversation's map; without one there is
  // nothing the service has to keep clear of.
  const Vault none;
  DetectorHttpCall call;
  call.host = config_.host;
  call.port = config_.port;
  call.tls = config_.tls;
  call.timeoutMs = config_.timeoutMs;
  call.post = true;
  call.target = config_.path;
  call.body = buildRequest(text, vault != nullptr ? *vault : none, *values);
  call.fields = {{"Content-Type", "application/json"}, {"Accept", "application/json"}};
  if (!config_.token.empty()) call.fields.emplace_back("Authorization", "Bearer " + config_.token);

  const DetectorHttpResult result = exchangeWithDetectorService(call);
  // Cancellation is checked as soon as the exchange returns, so a cancelled request throws even
  // when the service answered.
  throwIfCancelled();
  // A refused SNI and, below, an error status do not set unreachable_, so the next text in the
  // request tries the service again.
  if (result.sniRefused) return fallbackDetect("could not set SNI for the detection service", text, vault);
  if (!result.ok) {
    unreachable_ = true;
    return fallbackDetect("detection service unreachable: " + result.failure, text, vault);
  }
  if (result.status < 200 || result.status > 299) {
    return fallbackDetect("detection service returned HTTP " + std::to_string(result.status), text, vault);
  }

  size_t unplaced = 0;
  std::vector<DetectedEntity> entities = parseResponse(surrogateSecret(), text, result.body, &unplaced);
  unplacedFinds_ += unplaced;
  // A user value with its own replacement overrides the service's replacement for an identical
  // find. The first enabled match in list order wins.
  for (DetectedEntity& entity : entities) {
    for (const UserValue& uv : *values) {
      if (uv.enabled && !uv.replacement.empty() && uv.value == entity.text) {
        entity.surrogate = uv.replacement;
        break;
      }
    }
  }
  return entities;
}

std::vector<DetectedEntity> RemoteDetector::detectOnDevice(std::string_view text, const Vault* vault) {
  // With no fallback this gives no finds, where detect would throw.
  if (config_.fallback == nullptr) return {};
  return config_.fallback->detectOnDevice(text, vault);
}

std::vector<DetectedEntity> RemoteDetector::fallbackDetect(const std::string& why, std::string_view text,
                                                           const Vault* vault) {
  // With no fallback the reason becomes the DetectionUnavailable message.
  if (config_.fallback != nullptr) return config_.fallback->detect(text, vault);
  throw DetectionUnavailable(why);
}

}  // namespace velmora
