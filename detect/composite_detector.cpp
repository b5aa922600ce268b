/*
 * Combines several detectors into one. Each run starts from the user-value candidates, asks every
 * child in turn, appends their finds and resolves the merged list once. Children that throw
 * DetectionUnavailable are skipped and counted, and the run fails only when all of them fail. If
 * one child supplied the only list and says its finds come resolved, the cheaper re-resolution is
 * used.
 */
#include "detect/composite_detector.h"

#include <iterator>
#include <utility>

#include "detect/anchor.h"
#include "detect/cancel_state.h"

namespace velmora {

CompositeDetector::CompositeDetector(const SurrogateSecret& secret) : Detector(secret) {}

CompositeDetector::~CompositeDetector() = default;

void CompositeDetector::add(Detector* child) {
  if (child != nullptr) children_.push_back(child);
}

std::vector<DetectedEntity> CompositeDetector::detect(std::string_view text, const Vault* vault) {
  return run(text, vault, false);
}

std::vector<DetectedEntity> CompositeDetector::detectOnDevice(std::string_view text, const Vault* vault) {
  return run(text, vault, true);
}

std::vector<DetectedEntity> CompositeDetector::run(std::string_view text, const Vault* vault, bool onDevice) {
  std::vector<DetectedEntity> all = findUserValues(text);
  // Taken before the children run, so a difference after the loop shows that some child could not
  // place a find in this text.
  const uint64_t unplacedBefore = unplacedFinds();
  // The finds of one child alone, when that child resolved them already,
  // only have to be checked.
  bool oneResolvedList = false;
  size_t failures = 0;
  for (Detector* child : children_) {
    throwIfCancelled();
    std::vector<DetectedEntity> found;
    try {
      found = onDevice ? child->detectOnDevice(text, vault) : child->detect(text, vault);
    } catch (const DetectionUnavailable&) {
      ++failures;
      continue;
    }
    if (found.empty()) continue;
    if (all.empty()) {
      all = std::move(found);
      // Holds only while this list stays the sole one; user values or a second child's finds make
      // it false, because then the merged list was never resolved as a whole.
      oneResolvedList = child->findsComeResolved();
    } else {
      all.insert(all.end(), std::make_move_iterator(found.begin()), std::make_move_iterator(found.end()));
      oneResolvedList = false;
    }
  }
  // With no children this never throws, and the result is the user values alone, resolved.
  if (!children_.empty() && failures == children_.size()) {
    throw DetectionUnavailable("all detectors unavailable");
  }
  if (failures > 0 || unplacedFinds() != unplacedBefore) ++degradedCount_;
  if (oneResolvedList) return anchorAndResolveAgain(surrogateSecret(), text, std::move(all));
  return anchorAndResolve(surrogateSecret(), text, std::move(all));
}

void CompositeDetector::beginRequest() {
  for (Detector* child : children_) child->beginRequest();
}

const std::vector<Detector*>& CompositeDetector::children() const { return children_; }

uint64_t CompositeDetector::degradedCount() const { return degradedCount_; }

uint64_t CompositeDetector::unplacedFinds() const {
  uint64_t total = 0;
  for (const Detector* child : children_) total += child->unplacedFinds();
  return total;
}

}  // namespace velmora
