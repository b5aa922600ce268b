#include "detect/cancel_state.h"

#include <utility>

namespace velmora {
namespace {

static_assert(std::atomic<bool>::is_always_lock_free);

thread_local CancelState* tCurrent = nullptr;

}  // namespace

const char* OperationCancelled::what() const noexcept { return "operation cancelled"; }

void CancelState::cancel() {
  // The flag goes up before the mutex is taken, and setOnCancel reads it under
  // the mutex: a registration racing with cancel always sees one or the other.
  cancelled_.store(true, std::memory_order_release);
  std::lock_guard<std::mutex> lock(mutex_);
  if (onCancel_) onCancel_();
}

void CancelState::setOnCancel(std::function<void()> canceller) {
  std::lock_guard<std::mutex> lock(mutex_);
  onCancel_ = std::move(canceller);
  if (onCancel_ && cancelled_.load(std::memory_order_acquire)) onCancel_();
}

void CancelState::clearOnCancel() {
  std::lock_guard<std::mutex> lock(mutex_);
  onCancel_ = nullptr;
}

CancelState* currentCancelState() { return tCurrent; }

void throwIfCancelled() {
  const CancelState* state = tCurrent;
  if (state != nullptr && state->cancelled()) throw OperationCancelled();
}

CancelScope::CancelScope(CancelState* state) : previous_(tCurrent) { tCurrent = state; }

CancelScope::~CancelScope() { tCurrent = previous_; }

CancelRegistration::CancelRegistration(CancelState* state, std::function<void()> canceller)
    : state_(state) {
  if (state_ != nullptr) state_->setOnCancel(std::move(canceller));
}

CancelRegistration::~CancelRegistration() {
  if (state_ != nullptr) state_->clearOnCancel();
}

}  // namespace velmora
