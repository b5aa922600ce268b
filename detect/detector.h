#pragma once

#include <memory>
#include <mutex>
#include <stdexcept>
#include <string_view>
#include <vector>

#include "detect/detected_entity.h"
#include "records/user_value.h"

namespace velmora {

class Vault;

// A detector could not do its work on the text (service unreachable, model
// failure, every child of a composite failed). Finding nothing is an empty
// result, never this.
class DetectionUnavailable : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Finds personal data in one text. detect runs on the protection engine's
// worker thread only; the user values are replaced from the event-loop thread
// at any time.
class Detector {
 public:
  Detector();
  virtual ~Detector();
  Detector(const Detector&) = delete;
  Detector& operator=(const Detector&) = delete;

  // The pseudonym map is only read and may be null. Throws only
  // DetectionUnavailable and OperationCancelled.
  virtual std::vector<DetectedEntity> detect(std::string_view text, const Vault* vault) = 0;

  // The list as it stands; a detection holds one snapshot for its whole run,
  // so it sees either the old list or the new one, never a list being rebuilt.
  std::shared_ptr<const std::vector<UserValue>> userValues() const;
  // Replaces the whole list. Never waits for a detection in progress, and a
  // detection never waits for a list being built or freed.
  void setUserValues(std::vector<UserValue> values);

  // One raw candidate (start = end = 0, not positional) per enabled user value
  // present in the text; anchorAndResolve finds every occurrence.
  std::vector<DetectedEntity> findUserValues(std::string_view text) const;

 private:
  // Held only to copy or swap the pointer.
  mutable std::mutex userValuesMutex_;
  std::shared_ptr<const std::vector<UserValue>> userValues_;
};

}  // namespace velmora
