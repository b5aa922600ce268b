#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string_view>
#include <vector>

#include "detect/detector.h"
#include "detect/local_pattern_detector.h"
#include "detect/tests/test_surrogate_secret.h"

namespace velmora::test_support {

using detect_test::testSurrogateSecret;

// Holds every detection until opened, so jobs stay in flight; then finds
// what the patterns find. Gives up after a while, so a broken engine fails
// the test instead of hanging it.
class GateDetector : public Detector {
 public:
  GateDetector() : Detector(testSurrogateSecret()) {}
  std::vector<DetectedEntity> detect(std::string_view text, const Vault* vault) override {
    std::unique_lock lock(mutex);
    entered = true;
    if (!changed.wait_for(lock, std::chrono::seconds(20), [this] { return open; })) {
      throw std::runtime_error("gate never opened");
    }
    return inner.detect(text, vault);
  }
  void release() {
    const std::lock_guard lock(mutex);
    open = true;
    changed.notify_all();
  }
  // Whether a detection has started.
  bool wasEntered() {
    const std::lock_guard lock(mutex);
    return entered;
  }

 private:
  LocalPatternDetector inner{testSurrogateSecret()};
  std::mutex mutex;
  std::condition_variable changed;
  bool entered = false;
  bool open = false;
};

}  // namespace velmora::test_support
