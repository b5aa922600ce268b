#pragma once

#include <atomic>
#include <exception>
#include <functional>
#include <mutex>

namespace velmora {

// Thrown when the exchange that asked for a protection gave up.
class OperationCancelled : public std::exception {
 public:
  const char* what() const noexcept override;
};

// The cancellation flag of one exchange, shared between the exchange on the
// event-loop thread and its job on the worker. An optional canceller
// interrupts work that cannot poll the flag.
class CancelState {
 public:
  CancelState() = default;
  CancelState(const CancelState&) = delete;
  CancelState& operator=(const CancelState&) = delete;

  // Sets the flag for good, then runs the registered canceller (under the
  // mutex) on every call.
  void cancel();
  // Replaces the canceller; runs the new one at once when already cancelled.
  // Cancellers must be idempotent and must not call back into this state.
  void setOnCancel(std::function<void()> canceller);
  void clearOnCancel();

  bool cancelled() const { return cancelled_.load(std::memory_order_acquire); }

 private:
  // Read and written without the mutex, so it has to be a lock-free atomic.
  std::atomic<bool> cancelled_{false};
  std::mutex mutex_;  // guards onCancel_ and every call of it
  std::function<void()> onCancel_;
};

// The calling thread's current state, or null.
CancelState* currentCancelState();

// Throws OperationCancelled when the calling thread's current state is
// cancelled. No lock: one thread-local read and one flag read.
void throwIfCancelled();

// Makes a state current on this thread for the scope's life and restores the
// previous one afterwards, also on an exception.
class CancelScope {
 public:
  explicit CancelScope(CancelState* state);
  ~CancelScope();
  CancelScope(const CancelScope&) = delete;
  CancelScope& operator=(const CancelScope&) = delete;

 private:
  CancelState* previous_;
};

// Registers a canceller for the scope's life; with a null state it does
// nothing.
class CancelRegistration {
 public:
  CancelRegistration(CancelState* state, std::function<void()> canceller);
  ~CancelRegistration();
  CancelRegistration(const CancelRegistration&) = delete;
  CancelRegistration& operator=(const CancelRegistration&) = delete;

 private:
  CancelState* state_;
};

}  // namespace velmora
