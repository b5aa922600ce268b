#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string_view>
#include <vector>

#include "detect/detected_entity.h"
#include "detect/surrogate_secret.h"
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

// A detector that sends the text away could not write it into its request:
// the text is not valid UTF-8. Carries the message the client is refused
// with.
class InvalidRequestText : public std::runtime_error {
 public:
  InvalidRequestText() : std::runtime_error("request text is not valid UTF-8") {}
};

// Finds personal data in one text. detect runs on the protection engine's
// worker thread only; the user values are replaced from the event-loop thread
// at any time.
class Detector {
 public:
  // Every replacement the detector proposes is derived under the secret,
  // which must outlive it.
  explicit Detector(const SurrogateSecret& secret);
  virtual ~Detector();
  Detector(const Detector&) = delete;
  Detector& operator=(const Detector&) = delete;

  // The pseudonym map is only read and may be null. Throws only
  // DetectionUnavailable, OperationCancelled and, from a detector that sends
  // the text away, InvalidRequestText.
  virtual std::vector<DetectedEntity> detect(std::string_view text, const Vault* vault) = 0;
  // The same search without sending the text off the machine: what is found
  // in strings that go out unrewritten is only counted, and such strings
  // (member names, tool definitions, thinking) are no business of a remote
  // service. A detector that works on the device answers as detect does.
  virtual std::vector<DetectedEntity> detectOnDevice(std::string_view text, const Vault* vault);
  // A request's detections begin. A service that could not be reached is
  // not asked again until the next request: one exchange deadline per
  // request, not one per text of it.
  virtual void beginRequest();
  // Whether the finds are a list anchorAndResolve returned for the text
  // given: such a list needs only anchorAndResolveAgain. A class that says
  // so is final, so that no subclass hands back finds of its own.
  virtual bool findsComeResolved() const { return false; }
  // A service's finds that could be placed neither where it said nor by
  // their text, over the detector's life: each is a value it saw that
  // nothing replaces. Only grows; worker thread only.
  virtual uint64_t unplacedFinds() const { return 0; }

  // The list as it stands; a detection holds one snapshot for its whole run,
  // so it sees either the old list or the new one, never a list being rebuilt.
  std::shared_ptr<const std::vector<UserValue>> userValues() const;
  // Replaces the whole list. Never waits for a detection in progress, and a
  // detection never waits for a list being built or freed.
  void setUserValues(std::vector<UserValue> values);

  // One raw candidate (start = end = 0, not positional) per enabled user value
  // present in the text; anchorAndResolve finds every occurrence.
  std::vector<DetectedEntity> findUserValues(std::string_view text) const;

  // What the chain derives replacements under; whoever assigns pseudonyms
  // for its finds derives the further candidates under it too.
  const SurrogateSecret& surrogateSecret() const { return secret_; }

 private:
  const SurrogateSecret& secret_;
  // Held only to copy or swap the pointer.
  mutable std::mutex userValuesMutex_;
  std::shared_ptr<const std::vector<UserValue>> userValues_;
};

}  // namespace velmora
