#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "detect/detector.h"

namespace velmora {

// Asks a self-hosted detection engine for names, places, streets and
// companies. A failed call throws DetectionUnavailable and is counted; there
// is no fallback (the composite carries on with its other children).
class EndpointDetector : public Detector {
 public:
  struct Config {
    std::string host;
    uint16_t port = 0;
    bool tls = false;
    std::string path = "/api/analyze";
    std::string token;  // empty: no Authorization header. Never shown anywhere.
    std::string model;  // empty: not asked for
    double threshold = 0.7;
    std::vector<std::string> labels = {"PERSON", "CITY", "STREET"};
    int64_t timeoutMs = 2500;
    uint64_t maxBytes = 8388608;
  };

  EndpointDetector(Config config, const SurrogateSecret& secret);
  ~EndpointDetector() override;

  // Empty text: nothing is sent. A text that is not valid UTF-8 throws
  // InvalidRequestText, uncounted.
  std::vector<DetectedEntity> detect(std::string_view text, const Vault* vault) override;
  // Sends nothing and finds nothing: the engine is all this detector is.
  std::vector<DetectedEntity> detectOnDevice(std::string_view text, const Vault* vault) override;
  void beginRequest() override { unreachable_ = false; }

  // GET /healthz once; true when the engine says it is fine. The detail is
  // the line the banner prints. Counts nothing, throws nothing of the engine's.
  bool checkHealth(std::string* detail);

  // Detections that failed at the exchange or later, or left a find that
  // could not be placed. Raised on the worker, read from the event loop.
  uint64_t failureCount() const { return failureCount_.load(std::memory_order_relaxed); }
  uint64_t unplacedFinds() const override { return unplacedFinds_; }
  const std::string& lastError() const { return lastError_; }
  const Config& config() const { return config_; }

  // The request body: compact, members in byte order of their names.
  static std::string buildRequest(std::string_view text, const Config& config);
  // The anchored finds of a 2xx body (surrogates still empty), or
  // DetectionUnavailable. `unplaced`, when given, is set to the number of
  // finds that could not be placed in the text.
  static std::vector<DetectedEntity> parseResponse(const SurrogateSecret& secret, std::string_view text,
                                                   std::string_view body, const Config& config,
                                                   size_t* unplaced = nullptr);
  // Gives every find its surrogate, two different values never the same one.
  static std::vector<DetectedEntity> finishEntities(const SurrogateSecret& secret,
                                                    std::vector<DetectedEntity> entities, std::string_view text,
                                                    const Vault* vault);

  // One exchange with the engine: false with the failure text when no
  // complete response was read. Lets no exception out.
  bool exchange(bool post, const std::string& target, const std::string& body, int* status, std::string* responseBody,
                std::string* failure) const;

 private:
  [[noreturn]] void fail(const std::string& message);

  Config config_;
  std::atomic<uint64_t> failureCount_{0};
  uint64_t unplacedFinds_ = 0;  // worker only
  std::string lastError_;  // worker only
  bool unreachable_ = false;  // in this request; worker only
};

}  // namespace velmora
