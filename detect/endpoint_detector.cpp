/*
 * Sends a text to a remote detection engine as JSON over HTTP or HTTPS and turns the reply into
 * resolved finds with replacements. detect checks size, UTF-8 and the unreachable flag, then posts
 * the body through exchange and checks the status. parseResponse filters the engine's entities by
 * type, label and confidence, places them by their code-point indices and resolves them.
 * finishEntities then assigns the surrogates. Failures go through fail, which counts them, keeps
 * the message and throws DetectionUnavailable.
 */
#include "detect/endpoint_detector.h"

#include <algorithm>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <utility>

#include "detect/anchor.h"
#include "detect/cancel_state.h"
#include "detect/code_point_spans.h"
#include "detect/utf8_validity.h"
#include "detect/detector_http_exchange.h"
#include "detect/entity_aliases.h"
#include "detect/realistic_surrogate.h"

namespace velmora {
namespace {

using nlohmann::json;

// Cancellation is checked every 1024 entities, so a huge entities array can still be abandoned
// partway.
constexpr size_t kCancelCheckInterval = 1024;

// The engine's types that the system keeps, and what they become.
std::optional<std::string> mapEngineType(const json& candidate) {
  const auto it = candidate.find("type");
  if (it == candidate.end() || !it->is_string()) return std::nullopt;
  const std::string& type = it->get_ref<const std::string&>();
  // Several engine names collapse into one kept type: FIRSTNAME, SURNAME and PERSON all become
  // PERSON, and COMPANY becomes ORG. Any other or missing type drops the entity.
  if (type == "FIRSTNAME" || type == "SURNAME" || type == "PERSON") return "PERSON";
  if (type == "CITY") return "CITY";
  if (type == "STREET_ADDRESS") return "STREET_ADDRESS";
  if (type == "COMPANY") return "ORG";
  return std::nullopt;
}

// Only a JSON integer of 0 or more is an index.
std::optional<size_t> readIndex(const json& candidate, const char* name) {
  const auto it = candidate.find(name);
  if (it == candidate.end()) return std::nullopt;
  // Both unsigned and non-negative signed JSON integers count. A float such as 3.0 or a negative
  // such as -1 gives no index, which leaves the find without a span.
  if (it->is_number_unsigned()) return static_cast<size_t>(it->get<uint64_t>());
  if (it->is_number_integer() && it->get<int64_t>() >= 0) return static_cast<size_t>(it->get<int64_t>());
  return std::nullopt;
}

}  // namespace

EndpointDetector::EndpointDetector(Config config, const SurrogateSecret& secret)
    : Detector(secret), config_(std::move(config)) {}

EndpointDetector::~EndpointDetector() = default;

std::string EndpointDetector::buildRequest(std::string_view text, const Config& config) {
  json request = {{"merge_persons", true}, {"text", std::string(text)}, {"threshold", config.threshold}};
  if (!config.model.empty()) request["model"] = config.model;
  // Strict error handling makes dump throw on invalid UTF-8 rather than substitute bytes; detect
  // validates the text before calling this.
  return request.dump(-1, ' ', false, json::error_handler_t::strict);
}

std::vector<DetectedEntity> EndpointDetector::parseResponse(const SurrogateSecret& secret, std::string_view text,
                                                            std::string_view body, const Config& config,
                                                            size_t* unplaced) {
  // With exceptions off, malformed JSON comes back as a discarded value, which the next line
  // checks.
  const json parsed = json::parse(body, nullptr, false);
  if (parsed.is_discarded() || !parsed.is_object()) {
    throw DetectionUnavailable("engine returned a body we could not parse");
  }
  const auto results = parsed.find("results");
  if (results == parsed.end() || !results->is_array() || results->empty()) {
    throw DetectionUnavailable("engine response had no results array");
  }
  // Only the first element of results is read; any further elements are ignored.
  const json& first = results->front();
  const auto entities = first.is_object() ? first.find("entities") : first.end();
  if (!first.is_object() || entities == first.end() || !entities->is_array()) {
    throw DetectionUnavailable("engine response had no entities array");
  }

  std::vector<DetectedEntity> candidates;
  FindSpans spans;
  size_t read = 0;
  for (const json& element : *entities) {
    if (++read % kCancelCheckInterval == 0) throwIfCancelled();
    if (!element.is_object()) continue;
    const auto textMember = element.find("text");
    if (textMember == element.end() || !textMember->is_string()) continue;
    const std::string& found = textMember->get_ref<const std::string&>();
    const auto type = mapEngineType(element);
    if (found.empty() || !type) continue;
    const std::string label = modelLabelForType(*type);
    // A kept type whose label is absent from config.labels is dropped, so the label list limits
    // which kinds the engine may contribute.
    if (std::find(config.labels.begin(), config.labels.end(), label) == config.labels.end()) continue;
    const auto confidence = element.find("confidence");
    // A confidence below the threshold drops the entity, and an absent or non-numeric one keeps
    // it. With a threshold of 0.5, 0.49 is dropped and 0.5 is kept.
    if (confidence != element.end() && confidence->is_number() && confidence->get<double>() < config.threshold) {
      continue;
    }

    DetectedEntity entity;
    entity.text = found;
    entity.type = *type;
    entity.source = "endpoint";
    // add and push_back run in step, so the k-th span belongs to the k-th candidate. A missing or
    // negative index gives that candidate no span.
    spans.add(readIndex(element, "startIndex"), readIndex(element, "endIndex"));
    candidates.push_back(std::move(entity));
  }
  // All spans are converted in one pass. Because positional is true, a span whose bytes differ
  // from the entity text is skipped, and anchorAndResolve then places that find by its text.
  spans.place(text, candidates, /*positional=*/true);
  // Counted before resolving: the finds that neither their span nor their text can place in this
  // text.
  if (unplaced != nullptr) *unplaced = countUnplaceable(text, candidates);
  return anchorAndResolve(secret, text, std::move(candidates));
}

std::vector<DetectedEntity> EndpointDetector::finishEntities(const SurrogateSecret& secret,
                                                             std::vector<DetectedEntity> entities,
                                                             std::string_view text, const Vault* vault) {
  // One SurrogateChoices per text, reading the vault when given, picks each entity's replacement
  // by its type and text.
  SurrogateChoices choices(secret, text, vault);
  for (DetectedEntity& entity : entities) entity.surrogate = choices.surrogateFor(entity.type, entity.text);
  return entities;
}

bool EndpointDetector::exchange(bool post, const std::string& target, const std::string& body, int* status,
                                std::string* responseBody, std::string* failure) const {
  DetectorHttpCall call;
  call.host = config_.host;
  call.port = config_.port;
  call.tls = config_.tls;
  call.timeoutMs = config_.timeoutMs;
  call.post = post;
  call.target = target;
  call.fields.emplace_back("Accept", "application/json");
  // The bearer header is added only when a token is configured.
  if (!config_.token.empty()) call.fields.emplace_back("Authorization", "Bearer " + config_.token);
  if (post) {
    call.fields.emplace_back("Content-Type", "application/json");
    call.body = body;
  }
  DetectorHttpResult result;
  // Any exception from the exchange is turned into a failure message, so callers only ever see
  // false and a reason.
  try {
    result = exchangeWithDetectorService(call);
  } catch (const std::exception& e) {
    result.ok = false;
    result.failure = e.what();
  }
  // Checked before ok because this result also has ok false and an empty failure text.
  if (result.sniRefused) {
    *failure = "could not set SNI for the engine endpoint";
    return false;
  }
  if (!result.ok) {
    *failure = std::move(result.failure);
    return false;
  }
  *status = result.status;
  *responseBody = std::move(result.body);
  return true;
}

void EndpointDetector::fail(const std::string& message) {
  failureCount_.fetch_add(1, std::memory_order_relaxed);
  lastError_ = message;
  throw DetectionUnavailable(message);
}

std::vector<DetectedEntity> EndpointDetector::detect(std::string_view text, const Vault* vault) {
  if (text.empty()) return {};
  if (text.size() > config_.maxBytes) throw DetectionUnavailable("text exceeds the engine size limit");
  if (!isValidUtf8(text)) throw InvalidRequestText();
  // Once an exchange has failed, later texts fail at once instead of each waiting out its own
  // timeout.
  if (unreachable_) throw DetectionUnavailable("engine endpoint unreachable earlier in this request");
  const std::string body = buildRequest(text, config_);

  int status = 0;
  std::string response;
  std::string failure;
  if (!exchange(true, config_.path, body, &status, &response, &failure)) {
    // A cancelled call throws here before the flag is set, so cancellation does not mark the
    // engine unreachable.
    throwIfCancelled();
    unreachable_ = true;
    fail("engine endpoint unreachable: " + failure);
  }
  // A non-2xx status such as 503 fails without parsing the body and without setting unreachable_.
  if (status < 200 || status > 299) fail("engine endpoint returned HTTP " + std::to_string(status));
  try {
    size_t unplaced = 0;
    std::vector<DetectedEntity> found = parseResponse(surrogateSecret(), text, response, config_, &unplaced);
    // A partial result is still returned, but it is counted and recorded as a failure.
    if (unplaced > 0) {
      // The rest of the finds still protect the text; the detection is
      // counted as the partial failure it is.
      unplacedFinds_ += unplaced;
      failureCount_.fetch_add(1, std::memory_order_relaxed);
      lastError_ = "engine find could not be placed in the text";
    }
    return finishEntities(surrogateSecret(), std::move(found), text, vault);
  } catch (const DetectionUnavailable& e) {
    failureCount_.fetch_add(1, std::memory_order_relaxed);
    lastError_ = e.what();
    throw;
  }
}

// The text never leaves the machine in this path, so the on-device search finds nothing.
std::vector<DetectedEntity> EndpointDetector::detectOnDevice(std::string_view, const Vault*) { return {}; }

bool EndpointDetector::checkHealth(std::string* detail) {
  int status = 0;
  std::string body;
  std::string failure;
  // The health check is a GET of /healthz with the same host, token, TLS and timeout as detection.
  if (!exchange(false, "/healthz", "", &status, &body, &failure)) {
    *detail = failure;
    return false;
  }
  if (status != 200) {
    *detail = "HTTP " + std::to_string(status);
    return false;
  }
  const json parsed = json::parse(body, nullptr, false);
  const auto statusMember = parsed.is_object() ? parsed.find("status") : parsed.end();
  // Only an object whose status member equals the string ok passes; an unparsable body or any
  // other status is reported as unexpected.
  if (!parsed.is_object() || statusMember == parsed.end() || *statusMember != "ok") {
    *detail = "unexpected /healthz body";
    return false;
  }
  const auto precision = parsed.find("precision");
  *detail = "precision=";
  if (precision != parsed.end() && precision->is_string()) *detail += precision->get<std::string>();
  const auto providers = parsed.find("providers");
  if (providers != parsed.end() && providers->is_array() && !providers->empty() && providers->front().is_string()) {
    *detail += " via " + providers->front().get<std::string>();
  }
  const auto warning = parsed.find("precision_warning");
  if (warning != parsed.end() && warning->is_string()) *detail += " \u2014 WARNING: " + warning->get<std::string>();
  return true;
}

}  // namespace velmora
