#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "detect/detected_entity.h"
#include "detect/detector.h"
#include "protect/key_provider.h"
#include "protect/known_value_index.h"
#include "protect/restore_automaton.h"
#include "detect/vault.h"
#include "protect/vault_store.h"

namespace velmora {

// How a batch replaces what it finds.
enum class RedactStyle : int32_t {
  Pseudonym = 0,  // stable pseudonyms, kept across batches and restarts
  Label = 1,      // numbered labels such as [EMAIL-1], per run, memory only
};

// One batch of loose texts to redact.
struct RedactRequest {
  std::string runId;  // names a label-style run; may be empty
  RedactStyle style = RedactStyle::Pseudonym;
  bool end = false;  // the batch ends its run
  std::vector<std::string> texts;
};

// One replaced span. Offsets are bytes of the input text, not of the result.
struct RedactedSpan {
  uint64_t start = 0;
  uint64_t end = 0;
  std::string type;  // entity type, or "KNOWN_VALUE"
  std::string replacement;
};

struct RedactedItem {
  std::string redactedText;  // empty when the item has an error
  std::vector<RedactedSpan> spans;  // ascending by start
  std::map<std::string, uint64_t> byType;
  std::string error;  // empty or "leak_blocked"
};

struct RedactBatchResult {
  std::vector<RedactedItem> items;  // one per text; empty when the batch failed
  bool degraded = false;
  // empty, "detection_unavailable", "vault_unavailable" or "redact_unavailable"
  std::string error;
  // The sync the "files:v1" pairs wait for; the answer leaves once it is
  // durable.
  PendingSync pendingSync;
};

// A label-style run: lives in memory until a batch ends it or it idles out.
struct RedactionRun {
  Vault vault;  // original to label (or fallback pseudonym) and back
  std::map<std::string, uint64_t> labelCounters;  // last label number per type
  int64_t lastUsedMs = 0;
  KnownValueIndex knownValues;  // the originals of `vault`, for the known-value sweep
};

inline constexpr std::string_view kFilesScope = "files:v1";
inline constexpr int64_t kRunIdleLimitMs = 1'800'000;
// At most this many label runs live at once: a run costs some 10 KB while it
// waits for its end or its expiry, and callers that never end theirs would
// otherwise hold memory without limit (10,000 of them, 100 MB). A new run
// beyond the bound ends the run idle the longest.
inline constexpr size_t kMaxRedactionRuns = 1024;

// Redacts loose texts with the same detection chain as protection. Lives on
// the protection worker: every call comes from that one thread, so it takes
// no locks.
class RedactionCore {
 public:
  // detector must not be null; vaultStore may be (monitor mode), and then a
  // non-empty stateDir lets the core open its own store on first need.
  RedactionCore(Detector* detector, VaultStore* vaultStore, std::string stateDir);
  ~RedactionCore();
  RedactionCore(const RedactionCore&) = delete;
  RedactionCore& operator=(const RedactionCore&) = delete;

  // What VaultStore throws (load or save) passes through.
  RedactBatchResult redactBatch(const RedactRequest& request, int64_t nowMs);

  // The map the request must use: its run's for label style, the "files:v1"
  // map for pseudonym style; null with "vault_unavailable" in errorOut (when
  // given) when no store can be used.
  Vault* vaultStoreFor(const RedactRequest& request, std::string* errorOut);

  // Drops the runs idle for longer than kRunIdleLimitMs.
  void expireRuns(int64_t nowMs);
  // Live label runs; never more than kMaxRedactionRuns.
  size_t runCount() const { return runs.size(); }

  // Saves the "files:v1" map once it has been loaded from a store, and notes
  // the sync its pairs wait for.
  void persistFilesScope(int64_t nowMs);

 private:
  RedactedItem redactText(const std::string& text, const std::vector<DetectedEntity>& entities, Vault& map,
                          KnownValueIndex& knownValues, RedactionRun* run);
  std::optional<std::string> replacementFor(const DetectedEntity& entity, const std::string& original,
                                            const std::string& text, Vault& map, RedactionRun* run);
  // The run of this id, started (with room made for it) when it is new.
  RedactionRun& runNamed(const std::string& runId);

  Detector* detector;
  VaultStore* vaultStore;
  std::string stateDir;
  // Declared in this order so the own store closes before its key provider.
  std::unique_ptr<KeyProvider> ownKeyProvider;
  std::unique_ptr<VaultStore> ownVaultStore;
  bool filesScopeLoaded = false;
  Vault filesVault;
  // Pairs of `filesVault` (original, pseudonym) not yet saved: a save writes
  // these alone, so it does not grow with the map.
  std::vector<std::pair<std::string, std::string>> unsavedFilesPairs;
  PendingSync filesSync;  // what the saved pairs of `filesVault` wait for
  KnownValueIndex filesKnownValues;
  std::map<std::string, RedactionRun, std::less<>> runs;
  uint64_t lastDetectorFailures = 0;
};

// Every occurrence of every pattern's `from` (overlapping ones included; a
// wholeWord pattern only between non-word bytes) as a "KNOWN_VALUE" span
// replaced by its `to`, resolved.
std::vector<RedactedSpan> matchKnownValues(std::string_view text, const std::vector<RestorePattern>& patterns);

// Sorted by start, the longer first on equal starts (stable otherwise), with
// empty spans and spans overlapping an earlier kept one dropped.
std::vector<RedactedSpan> resolveSpans(std::vector<RedactedSpan> spans);

// The text with each resolved span replaced; a span that does not fit is
// skipped.
std::string applySpans(std::string_view text, const std::vector<RedactedSpan>& spans);

}  // namespace velmora
