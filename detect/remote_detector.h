#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "detect/detector.h"

namespace velmora {

// Hands the text to the remote analysis service and takes its finds. When the
// service cannot be reached or answers an error status, the fallback answers
// instead, so a request is still protected by the patterns.
class RemoteDetector : public Detector {
 public:
  struct Config {
    std::string host;
    uint16_t port = 8080;
    bool tls = false;
    std::string path = "/api/encrypt";
    std::string token;  // empty: no Authorization header
    int64_t timeoutMs = 2500;
    Detector* fallback = nullptr;  // not owned; may be null
    uint64_t maxBytes = 8388608;
  };

  RemoteDetector(Config config, const SurrogateSecret& secret);
  ~RemoteDetector() override;

  // Empty text: nothing is sent. Too long a text and an unusable answer throw
  // DetectionUnavailable; an unreachable service or an error status goes to
  // the fallback. A text that is not valid UTF-8 throws InvalidRequestText;
  // a user value or a map entry that cannot be written as JSON throws the
  // JSON library's error.
  std::vector<DetectedEntity> detect(std::string_view text, const Vault* vault) override;
  // Sends nothing: the fallback's on-device finds, or none.
  std::vector<DetectedEntity> detectOnDevice(std::string_view text, const Vault* vault) override;
  void beginRequest() override { unreachable_ = false; }

  // The request body: compact, members in byte order of their names.
  static std::string buildRequest(std::string_view text, const Vault& vault, const std::vector<UserValue>& userValues);
  // The anchored, non-positional finds of a 2xx body, or DetectionUnavailable.
  // `unplaced`, when given, is set to the number of finds whose text stands
  // nowhere in the text.
  static std::vector<DetectedEntity> parseResponse(const SurrogateSecret& secret, std::string_view text,
                                                   std::string_view body, size_t* unplaced = nullptr);
  uint64_t unplacedFinds() const override { return unplacedFinds_; }

  const Config& config() const { return config_; }

 private:
  std::vector<DetectedEntity> fallbackDetect(const std::string& why, std::string_view text, const Vault* vault);

  Config config_;
  bool unreachable_ = false;  // in this request; worker only
  uint64_t unplacedFinds_ = 0;  // worker only
};

}  // namespace velmora
