#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "detect/detector.h"

namespace velmora {

// Runs its children in order as one detector: the user values first, then
// every child's finds, resolved together. A child that is unavailable is
// tolerated as long as one other child runs. It never owns its children.
class CompositeDetector final : public Detector {
 public:
  // The children are expected to derive under the same secret.
  explicit CompositeDetector(const SurrogateSecret& secret);
  ~CompositeDetector() override;

  // Appends a child; null is ignored.
  void add(Detector* child);

  // Throws DetectionUnavailable("all detectors unavailable") when every child
  // (and at least one) was unavailable; OperationCancelled and any other
  // exception from a child pass through.
  std::vector<DetectedEntity> detect(std::string_view text, const Vault* vault) override;
  // Every child's on-device search, resolved and counted the same way.
  std::vector<DetectedEntity> detectOnDevice(std::string_view text, const Vault* vault) override;
  void beginRequest() override;
  bool findsComeResolved() const override { return true; }
  // Every child's, added up.
  uint64_t unplacedFinds() const override;

  const std::vector<Detector*>& children() const;
  // detect calls in which some but not all children were unavailable, or a
  // child's find could not be placed. Only grows; worker thread only.
  uint64_t degradedCount() const;

 private:
  std::vector<DetectedEntity> run(std::string_view text, const Vault* vault, bool onDevice);

  std::vector<Detector*> children_;
  uint64_t degradedCount_ = 0;
};

}  // namespace velmora
