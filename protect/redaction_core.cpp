#include "protect/redaction_core.h"

#include <algorithm>
#include <filesystem>
#include <stdexcept>
#include <unordered_set>
#include <utility>

#include "detect/composite_detector.h"
#include "detect/surrogate.h"
#include "protect/egress_guard.h"

namespace velmora {
namespace {

constexpr size_t kLeakCheckLimit = 4;

bool isWordByte(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c >= 0x80;
}

bool standsAlone(std::string_view text, size_t start, size_t end) {
  if (start > 0 && isWordByte(static_cast<unsigned char>(text[start - 1]))) return false;
  return end >= text.size() || !isWordByte(static_cast<unsigned char>(text[end]));
}

// Whether one kept span holds the whole range, so none of its bytes remain.
bool coveredByKeptSpan(const std::vector<RedactedSpan>& kept, uint64_t start, uint64_t end) {
  return std::any_of(kept.begin(), kept.end(),
                     [&](const RedactedSpan& span) { return span.start <= start && end <= span.end; });
}

// A word of a full name replaced in this text that also stands alone in it
// ("Herr Schmidt" beside "Hans Schmidt") takes the matching word of the
// name's replacement as the proxy's rewrite gives it, or with labels the
// name's label; left as it is, the word would go out in clear beside the
// replaced name.
std::vector<RedactedSpan> namePartSpans(std::string_view text, const std::vector<RedactedSpan>& found,
                                        const std::vector<RedactedSpan>& known, const Vault& map, NamePartsFor use) {
  std::vector<RestorePattern> pairs;
  std::unordered_set<std::string_view> seen;
  for (const auto* list : {&found, &known}) {
    for (const RedactedSpan& span : *list) {
      const std::string_view original = text.substr(span.start, span.end - span.start);
      // Only a person's name is taken apart into its words.
      const bool personName = list == &found ? span.type == "PERSON" : map.isPersonName(original);
      if (!personName || original.find(' ') == std::string_view::npos || !seen.insert(original).second) continue;
      pairs.push_back({std::string(original), span.replacement, false, true});
    }
  }
  if (pairs.empty()) return {};
  std::vector<RestorePattern> parts = expandRestorePatterns(pairs, use);
  parts.erase(parts.begin(), parts.begin() + static_cast<std::ptrdiff_t>(pairs.size()));
  return matchKnownValues(text, parts);
}

}  // namespace

RedactionCore::RedactionCore(Detector* detector, VaultStore* vaultStore, std::string stateDir)
    : detector(detector), vaultStore(vaultStore), stateDir(std::move(stateDir)) {}

RedactionCore::~RedactionCore() = default;

RedactBatchResult RedactionCore::redactBatch(const RedactRequest& request, int64_t nowMs) {
  RedactBatchResult result;
  expireRuns(nowMs);

  std::string error;
  Vault* map = vaultStoreFor(request, &error);
  if (map == nullptr) {
    result.error = error;
    return result;
  }
  RedactionRun* run = nullptr;
  if (request.style == RedactStyle::Label) {
    run = &runNamed(request.runId);
    run->lastUsedMs = nowMs;
  }

  auto* composite = dynamic_cast<CompositeDetector*>(detector);
  const uint64_t baseline = composite != nullptr ? composite->degradedCount() : lastDetectorFailures;

  detector->beginRequest();
  std::vector<RedactedItem> items;
  items.reserve(request.texts.size());
  for (const std::string& text : request.texts) {
    std::vector<DetectedEntity> entities;
    try {
      entities = detector->detect(text, map);
    } catch (const DetectionUnavailable&) {
      result.error = "detection_unavailable";
      return result;
    }
    items.push_back(redactText(text, entities, *map, run != nullptr ? run->knownValues : filesKnownValues, run));
  }
  result.items = std::move(items);

  if (composite != nullptr) {
    const uint64_t failures = composite->degradedCount();
    result.degraded = baseline < failures;
    lastDetectorFailures = failures;
  }
  if (request.style != RedactStyle::Label) {
    persistFilesScope(nowMs);
    result.pendingSync = filesSync;
  }
  if (run != nullptr && request.end) runs.erase(request.runId);
  return result;
}

RedactedItem RedactionCore::redactText(const std::string& text, const std::vector<DetectedEntity>& entities,
                                       Vault& map, KnownValueIndex& knownValues, RedactionRun* run) {
  std::vector<RedactedSpan> spans;
  std::vector<std::pair<uint64_t, uint64_t>> unreplaced;
  for (const DetectedEntity& entity : entities) {
    if (entity.start >= entity.end || entity.end > text.size()) continue;
    const std::string original = text.substr(entity.start, entity.end - entity.start);
    std::optional<std::string> replacement = map.pseudonymFor(original);
    if (!replacement) {
      replacement = replacementFor(entity, original, text, map, run);
      if (replacement) {
        if (entity.type == "PERSON") map.markPersonName(original);
        knownValues.noteAdded(original);
        if (run == nullptr) unsavedFilesPairs.emplace_back(original, *replacement);
      }
    }
    if (!replacement) {
      unreplaced.emplace_back(entity.start, entity.end);
      continue;
    }
    spans.push_back({entity.start, entity.end, entity.type, std::move(*replacement)});
  }

  // Every value the map ever learnt, wherever it stands, also where the
  // detector does not see it this time: all of them in one pass.
  std::vector<RedactedSpan> known;
  for (const KnownValueIndex::Occurrence& found : knownValues.occurrences(map, text)) {
    if (std::optional<std::string> pseudonym = map.pseudonymFor(found.original)) {
      known.push_back({found.start, found.end, "KNOWN_VALUE", std::move(*pseudonym)});
    }
  }
  known = resolveSpans(std::move(known));
  std::vector<RedactedSpan> parts =
      namePartSpans(text, spans, known, map, run != nullptr ? NamePartsFor::Labels : NamePartsFor::Rewrite);
  spans.insert(spans.end(), std::make_move_iterator(known.begin()), std::make_move_iterator(known.end()));
  spans.insert(spans.end(), std::make_move_iterator(parts.begin()), std::make_move_iterator(parts.end()));

  RedactedItem item;
  item.spans = resolveSpans(std::move(spans));
  item.redactedText = applySpans(text, item.spans);
  for (const RedactedSpan& span : item.spans) ++item.byType[span.type];

  // A value found but left in place, or a known value that survived, must not
  // be handed back as if the text were clean.
  const bool leftInClear = std::any_of(unreplaced.begin(), unreplaced.end(), [&](const auto& range) {
    return !coveredByKeptSpan(item.spans, range.first, range.second);
  });
  // The full check, which sets occurrences inside pseudonyms aside, runs
  // only when some original occurs at all.
  if (leftInClear || (knownValues.anyIn(map, item.redactedText) &&
                      !findKnownOriginals(map, item.redactedText, kLeakCheckLimit).empty())) {
    item = RedactedItem();
    item.error = "leak_blocked";
  }
  return item;
}

std::optional<std::string> RedactionCore::replacementFor(const DetectedEntity& entity, const std::string& original,
                                                         const std::string& text, Vault& map, RedactionRun* run) {
  const SurrogateSecret& secret = detector->surrogateSecret();
  std::string candidate;
  if (run != nullptr) {
    // A refused label still uses up its number.
    const uint64_t number = ++run->labelCounters[entity.type];
    candidate = "[" + entity.type + "-" + std::to_string(number) + "]";
  } else {
    candidate = entity.surrogate.empty() ? makeSurrogate(secret, entity.type, original) : entity.surrogate;
  }
  if (auto accepted = map.assignPseudonym(original, candidate, text, nullptr)) return accepted;
  if (auto accepted = map.assignPseudonym(original, makeSurrogate(secret, entity.type, original), text, nullptr)) {
    return accepted;
  }
  // The "files:v1" map only ever grows, so two values sharing a surrogate are
  // bound to happen; without these the second could never be redacted.
  for (int attempt = 1; attempt <= kFallbackSurrogates; ++attempt) {
    if (auto accepted = map.assignPseudonym(original, fallbackSurrogate(secret, entity.type, original, attempt),
                                            text, nullptr)) {
      return accepted;
    }
  }
  return std::nullopt;
}

Vault* RedactionCore::vaultStoreFor(const RedactRequest& request, std::string* errorOut) {
  if (request.style == RedactStyle::Label) return &runNamed(request.runId).vault;

  if (vaultStore == nullptr) {
    if (stateDir.empty()) {
      if (errorOut != nullptr) *errorOut = "vault_unavailable";
      return nullptr;
    }
    // The store goes first: it was opened with the provider's key.
    ownVaultStore.reset();
    ownKeyProvider.reset();
    try {
      auto keys = std::make_unique<FileKeyProvider>(stateDir);
      auto store = std::make_unique<VaultStore>((std::filesystem::path(stateDir) / "vault.sqlite").string(), *keys);
      ownKeyProvider = std::move(keys);
      ownVaultStore = std::move(store);
    } catch (const std::exception&) {
      // Nothing kept: the next batch tries again.
      if (errorOut != nullptr) *errorOut = "vault_unavailable";
      return nullptr;
    }
    vaultStore = ownVaultStore.get();
  }
  if (!filesScopeLoaded) {
    vaultStore->load(kFilesScope, filesVault);
    filesScopeLoaded = true;
  }
  return &filesVault;
}

RedactionRun& RedactionCore::runNamed(const std::string& runId) {
  if (const auto found = runs.find(runId); found != runs.end()) return found->second;
  if (runs.size() >= kMaxRedactionRuns) {
    const auto oldest = std::min_element(runs.begin(), runs.end(), [](const auto& a, const auto& b) {
      return a.second.lastUsedMs < b.second.lastUsedMs;
    });
    runs.erase(oldest);
  }
  return runs[runId];
}

void RedactionCore::expireRuns(int64_t nowMs) {
  for (auto it = runs.begin(); it != runs.end();) {
    // Wrapping difference, as a signed value, without undefined overflow.
    const auto idle =
        static_cast<int64_t>(static_cast<uint64_t>(nowMs) - static_cast<uint64_t>(it->second.lastUsedMs));
    if (idle > kRunIdleLimitMs) {
      it = runs.erase(it);
    } else {
      ++it;
    }
  }
}

void RedactionCore::persistFilesScope(int64_t nowMs) {
  if (vaultStore == nullptr || !filesScopeLoaded) return;
  // Every pair of the map came from the store or from a batch since: the
  // new ones are all that is missing. They stay listed until a save succeeds.
  const PendingSync written = vaultStore->saveAdded(kFilesScope, unsavedFilesPairs, nowMs, &filesVault);
  unsavedFilesPairs.clear();
  if (written.syncer != nullptr) filesSync = written;
}

std::vector<RedactedSpan> matchKnownValues(std::string_view text, const std::vector<RestorePattern>& patterns) {
  std::vector<RedactedSpan> spans;
  for (const RestorePattern& pattern : patterns) {
    if (pattern.from.empty()) continue;
    const size_t length = pattern.from.size();
    for (size_t pos = text.find(pattern.from); pos != std::string_view::npos; pos = text.find(pattern.from, pos + 1)) {
      if (pattern.wholeWord && !standsAlone(text, pos, pos + length)) continue;
      spans.push_back({pos, pos + length, "KNOWN_VALUE", pattern.to});
    }
  }
  return resolveSpans(std::move(spans));
}

std::vector<RedactedSpan> resolveSpans(std::vector<RedactedSpan> spans) {
  // Stable: of two spans over the same bytes the earlier one (the detector's)
  // wins.
  std::stable_sort(spans.begin(), spans.end(), [](const RedactedSpan& a, const RedactedSpan& b) {
    if (a.start != b.start) return a.start < b.start;
    return a.end > b.end;
  });
  std::vector<RedactedSpan> kept;
  kept.reserve(spans.size());
  for (RedactedSpan& span : spans) {
    if (span.start >= span.end) continue;
    if (!kept.empty() && span.start < kept.back().end) continue;
    kept.push_back(std::move(span));
  }
  return kept;
}

std::string applySpans(std::string_view text, const std::vector<RedactedSpan>& spans) {
  std::string out(text);
  for (auto it = spans.rbegin(); it != spans.rend(); ++it) {
    if (it->end > out.size() || it->start > it->end) continue;
    out.replace(it->start, it->end - it->start, it->replacement);
  }
  return out;
}

}  // namespace velmora
