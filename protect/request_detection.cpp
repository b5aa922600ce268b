#include "protect/request_detection.h"

#include <algorithm>
#include <unordered_set>

#include "detect/anchor.h"
#include "detect/cancel_state.h"
#include "detect/uuid_spans.h"
#include "detect/visible_text.h"
#include "detect/written_finds.h"
#include "observe/json_string.h"
#include "protect/encoded_runs.h"
#include "protect/json_text_replace.h"

namespace velmora {

std::string_view typeOrOther(const std::string& type) { return type.empty() ? std::string_view("OTHER") : type; }

// Runs the detector chain over a text and anchors its finds, keeping only the
// first find of each value: pseudonyms go by value, and a value named on
// every line of a long log must not be held once per line. The result goes
// into the cache under `hash` when one is given.
uint64_t onDeviceKey(uint64_t hash) { return hash ^ 0x9E3779B97F4A7C15ull; }

std::vector<DetectedEntity> detectAfresh(const Protector& protector, std::string_view text, DetectionCache* cache,
                                         uint64_t hash, uint64_t& unanchored, bool onDevice) {
  size_t count = 0;
  Detector& detector = *protector.detector;
  const SurrogateSecret& secret = detector.surrogateSecret();
  // Values are found in the text as it reads, and placed back where they
  // stand in the text as it came.
  const VisibleText visible(text);
  const std::string_view read = visible ? visible.text() : text;
  std::vector<DetectedEntity> found =
      onDevice ? detector.detectOnDevice(read, protector.vault) : detector.detect(read, protector.vault);
  std::vector<DetectedEntity> entities = detector.findsComeResolved()
                                             ? anchorAndResolveAgain(secret, read, std::move(found), &count)
                                             : anchorAndResolve(secret, read, std::move(found), &count);
  unanchored += count;
  if (visible) placeInWrittenText(visible, text, entities);
  keepFirstOfEachText(entities);
  entities.shrink_to_fit();
  if (cache != nullptr) cache->put(hash, text, entities);
  return entities;
}

namespace {

// The part of a string that can hold readable text. Encoded media (an
// image's base64, a data URL's payload, a signature) holds none, and its
// random letters and digits would only give false finds.
std::string_view readablePart(std::string_view text) {
  if (text.starts_with("data:")) {
    const size_t comma = text.find(',');
    if (comma != std::string_view::npos && text.substr(0, comma).ends_with(";base64")) return text.substr(0, comma);
  }
  constexpr size_t kMinEncoded = 64;
  const bool encoded = text.size() >= kMinEncoded && std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/' ||
           c == '=' || c == '-' || c == '_';
  });
  return encoded ? std::string_view() : text;
}

// Whether a find is a piece of a UUID wherever its text stands in `text`.
// Identifiers (a message's parent id, say) go out as they are and hold no
// value of the user's; only a find that is not one leaves something in clear.
bool onlyInUuids(std::string_view text, const std::vector<UuidSpan>& uuids, const DetectedEntity& entity) {
  if (uuids.empty() || !isPartOfUuid(uuids, entity.start, entity.end)) return false;
  for (size_t at = text.find(entity.text); at != std::string_view::npos; at = text.find(entity.text, at + 1)) {
    if (!isPartOfUuid(uuids, at, at + entity.text.size())) return false;
  }
  return true;
}

}  // namespace

// Runs the on-device detectors over the strings that go out as they came,
// to tell which values leave in clear text: each distinct value with its
// type. A conversation's own pseudonyms (an earlier answer quoted in a
// thinking block, say) are no leak. Full finds of the same text, where the
// cache has them, serve as well.
std::map<std::string, std::string> findClearText(const Protector& protector, std::string_view body,
                                                 const std::vector<StringSpan>& spans, uint64_t& unanchored) {
  std::map<std::string, std::string> found;
  std::unordered_set<std::string_view> seen;
  for (const StringSpan& span : spans) {
    const std::string_view raw = body.substr(span.begin, span.end - span.begin);
    if (raw.empty() || !seen.insert(raw).second) continue;
    throwIfCancelled();
    DecodedJsonString decoded = decodeJsonString(raw, false);
    // A JSON text is read as its readers read it, at every level.
    if (decoded.valid && decoded.text.find('\\') != std::string::npos &&
        holdsJsonText(FieldPolicy::Freeze, decoded.text)) {
      decoded.text = resolveJsonTextEscapes(decoded.text);
    }
    // So is an encoded run in any text (a URL's escapes, escaped JSON in a file read).
    if (decoded.valid && mayHoldEncodedRuns(decoded.text)) decoded.text = readEncodedText(decoded.text);
    const std::string_view text = readablePart(decoded.valid ? std::string_view(decoded.text) : raw);
    if (text.empty()) continue;
    DetectionCache* cache = text.size() >= kMinCachedOnDevice ? protector.cache : nullptr;
    const uint64_t hash = cache != nullptr ? DetectionCache::hashText(text) : 0;
    const CachedFinds* hit = nullptr;
    if (cache != nullptr) hit = cache->find(hash, text.size());
    if (cache != nullptr && hit == nullptr) hit = cache->find(onDeviceKey(hash), text.size());
    const std::vector<DetectedEntity> entities =
        hit != nullptr ? hit->entities(text) : detectAfresh(protector, text, cache, onDeviceKey(hash), unanchored, true);
    const std::vector<UuidSpan> uuids = findUuids(text);
    for (const DetectedEntity& entity : entities) {
      if (entity.text.empty() || protector.vault->byPseudonym.contains(entity.text)) continue;
      if (onlyInUuids(text, uuids, entity)) continue;
      found.emplace(entity.text, typeOrOther(entity.type));
    }
  }
  return found;
}

}  // namespace velmora
