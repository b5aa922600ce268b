#pragma once

#include <atomic>
#include <string_view>
#include <vector>

#include "detect/detected_entity.h"
#include "detect/detector.h"
#include "detect/pattern_rules.h"

namespace velmora {

// The detector that is always there and works on the machine alone: the
// user's values, then the built-in pattern table.
class LocalPatternDetector : public Detector {
 public:
  explicit LocalPatternDetector(const SurrogateSecret& secret) : Detector(secret) {}
  // The pseudonym map is not used. Returns the anchored, non-overlapping finds.
  std::vector<DetectedEntity> detect(std::string_view text, const Vault* vault) override;

  // Whether the built-in rules run; the user's values are found either way.
  // Switched from the event-loop thread at any time: a detection reads the
  // switch once, so it runs wholly with the rules or wholly without them.
  void setRulesEnabled(bool enabled) { rulesEnabled_.store(enabled); }
  bool rulesEnabled() const { return rulesEnabled_.load(); }

 private:
  std::atomic<bool> rulesEnabled_{true};
};

// The rule half of detect: raw candidates of every rule in the list's order,
// not yet anchored. A rule whose search the engine gives up on (match limit)
// contributes nothing for this text. Each find's replacement is derived under
// the secret. Never throws but for allocation.
std::vector<DetectedEntity> findPatternCandidates(const SurrogateSecret& secret, std::string_view text,
                                                  const std::vector<CompiledPatternRule>& rules);

}  // namespace velmora
