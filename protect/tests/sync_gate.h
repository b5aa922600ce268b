#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>

#include "protect/vault_syncer.h"

namespace velmora::test_support {

// The syncer's sync function under the test's control: held shut, failing
// with an errno value, or let through to the real fdatasync. A held sync
// goes through after a while, so a forgotten release slows a test down
// instead of hanging it. Declare it before the store whose syncer calls it.
class SyncGate {
 public:
  ~SyncGate() { release(); }

  VaultSyncer::SyncFunction function() {
    return [this](int fd) { return pass(fd); };
  }

  void hold() {
    std::lock_guard<std::mutex> lock(mutex);
    held = true;
  }
  void release() {
    {
      std::lock_guard<std::mutex> lock(mutex);
      held = false;
    }
    changed.notify_all();
  }
  // 0 lets syncs through again.
  void failWith(int error) {
    std::lock_guard<std::mutex> lock(mutex);
    failure = error;
  }

  // Syncs begun so far (held ones included).
  int64_t entered() {
    std::lock_guard<std::mutex> lock(mutex);
    return entered_;
  }
  // Waits until n syncs have begun; false after the time limit.
  bool waitEntered(int64_t n) {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, std::chrono::seconds(20), [&] { return entered_ >= n; });
  }

 private:
  int pass(int fd) {
    std::unique_lock<std::mutex> lock(mutex);
    ++entered_;
    changed.notify_all();
    changed.wait_for(lock, std::chrono::seconds(20), [&] { return !held; });
    if (failure != 0) return failure;
    lock.unlock();
    return VaultSyncer::dataSync(fd);
  }

  std::mutex mutex;
  std::condition_variable changed;
  bool held = false;
  int failure = 0;
  int64_t entered_ = 0;
};

// Runs the context until done() holds; false after the time limit.
inline bool runUntil(boost::asio::io_context& io, const std::function<bool()>& done) {
  const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!done()) {
    if (std::chrono::steady_clock::now() > giveUp) return false;
    io.restart();
    io.run_for(std::chrono::milliseconds(2));
  }
  return true;
}

// Empty once the commit is durable, else what the wait threw.
inline boost::asio::awaitable<std::string> syncOutcome(PendingSync pending) {
  std::string error;
  try {
    co_await waitDurable(pending);
  } catch (const std::exception& e) {
    error = e.what();
  }
  co_return error;
}

}  // namespace velmora::test_support
