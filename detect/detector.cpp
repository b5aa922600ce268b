#include "detect/detector.h"

#include <utility>

#include "detect/realistic_surrogate.h"
#include "detect/surrogate.h"
#include "detect/user_value_writings.h"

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
    // The value is met in capitals, small letters and with capitals first
    // too, each replaced in its own writing.
    std::vector<std::string> forms = otherWritingsOf(uv.value);
    forms.insert(forms.begin(), uv.value);
    std::erase_if(forms, [&](const std::string& form) { return text.find(form) == std::string_view::npos; });
    if (forms.empty()) continue;
    const std::string type = uv.type.empty() ? "CUSTOM" : uv.type;
    // A value that reads as a person's name stands in for its words one by
    // one, so it gets a name of as many words.
    std::string surrogate = uv.replacement;
    if (surrogate.empty() && readsAsPersonName(uv.value)) {
      surrogate = pickFromPool(secret_, SurrogateKind::FullName, uv.value, 0, nullptr, text, UsedSurrogates{});
    }
    if (surrogate.empty()) surrogate = makeSurrogate(secret_, type, uv.value);
    for (std::string& form : forms) {
      DetectedEntity entity;
      entity.type = type;
      if (form == uv.value) {
        entity.surrogate = surrogate;
      } else {
        entity.surrogate = inWritingOf(form, uv.value, surrogate);
        // A coded replacement is in capitals already: the writing gets one of its own.
        if (entity.surrogate == surrogate) entity.surrogate = makeSurrogate(secret_, type, form);
      }
      entity.text = std::move(form);
      entity.source = "user-value";
      entity.positional = false;
      found.push_back(std::move(entity));
    }
  }
  return found;
}

}  // namespace velmora
