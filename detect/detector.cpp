#include "detect/detector.h"

#include <utility>

#include "detect/surrogate.h"

namespace velmora {

Detector::Detector(const SurrogateSecret& secret)
    : secret_(secret), userValues_(std::make_shared<const std::vector<UserValue>>()) {}

Detector::~Detector() = default;

std::vector<DetectedEntity> Detector::detectOnDevice(std::string_view text, const Vault* vault) {
  return detect(text, vault);
}

void Detector::beginRequest() {}

std::shared_ptr<const std::vector<UserValue>> Detector::userValues() const {
  std::lock_guard<std::mutex> lock(userValuesMutex_);
  return userValues_;
}

void Detector::setUserValues(std::vector<UserValue> values) {
  // A plain mutex rather than std::atomic<std::shared_ptr>: libstdc++ 12's
  // atomic load releases its internal lock with relaxed order, which leaves
  // the next store racing with the reader. Whoever holds the last snapshot
  // frees the old list, outside the lock.
  std::shared_ptr<const std::vector<UserValue>> fresh =
      std::make_shared<const std::vector<UserValue>>(std::move(values));
  {
    std::lock_guard<std::mutex> lock(userValuesMutex_);
    userValues_.swap(fresh);
  }
}

std::vector<DetectedEntity> Detector::findUserValues(std::string_view text) const {
  std::vector<DetectedEntity> found;
  const auto values = userValues();
  for (const UserValue& uv : *values) {
    if (!uv.enabled || uv.value.empty() || text.empty() || text.size() < uv.value.size()) {
      continue;
    }
    if (text.find(uv.value) == std::string_view::npos) continue;
    DetectedEntity entity;
    entity.text = uv.value;
    entity.type = uv.type.empty() ? "CUSTOM" : uv.type;
    entity.surrogate = uv.replacement.empty() ? makeSurrogate(secret_, entity.type, uv.value)
                                              : uv.replacement;
    entity.source = "user-value";
    entity.positional = false;
    found.push_back(std::move(entity));
  }
  return found;
}

}  // namespace velmora
