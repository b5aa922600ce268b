#include "protect/loop_hand_back.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <boost/asio/buffer.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <cerrno>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <system_error>
#include <vector>

namespace velmora {

// Shared by the owner and the loop's pending read, so a loop still resuming
// jobs keeps it after the owner is gone. The eventfd is registered with the
// loop only while a job is out: idle, nothing ties it to a loop that may be
// torn down first.
struct LoopHandBack::State : std::enable_shared_from_this<State> {
  explicit State(int eventFd) : eventFd(eventFd) {}
  ~State() {
    stopWaiting();
    ::close(eventFd);
  }

  // Wakes the loop. Cannot fail: the counter never nears its limit, as
  // every read empties it.
  void signal() const { ::eventfd_write(eventFd, 1); }

  void arm() {
    armed = true;
    wake->async_read_some(boost::asio::buffer(&counter, sizeof counter),
                          [state = shared_from_this()](const boost::system::error_code&, std::size_t) {
                            state->onWake();
                          });
  }

  // Hands the descriptor back to the state, unregistered but open: the
  // worker may still write to it.
  void stopWaiting() {
    armed = false;
    if (wake) {
      wake->release();
      wake.reset();
    }
  }

  void onWake() {
    armed = false;
    {
      const std::lock_guard<std::mutex> lock(mutex);
      for (auto& finished : ready) due.push_back(std::move(finished));
      ready.clear();
    }
    // However the resumptions end: a coroutine that throws out of the loop
    // leaves the rest due, and signalled for the loop's next run.
    struct Renew {
      State& state;
      ~Renew() {
        if (!state.due.empty()) state.signal();
        if (state.expected == 0) {
          state.stopWaiting();
        } else if (!state.armed) {
          state.arm();
        }
      }
    } renew{*this};
    while (!due.empty()) {
      std::unique_ptr<Finished> next = std::move(due.front());
      due.pop_front();
      --expected;
      next->resume();
    }
  }

  const int eventFd;
  // Worker and loop.
  std::mutex mutex;
  std::vector<std::unique_ptr<Finished>> ready;  // under mutex
  // Loop only.
  std::optional<boost::asio::posix::stream_descriptor> wake;  // while a job is out
  uint64_t counter = 0;   // where a read of the eventfd lands
  uint64_t expected = 0;  // jobs left for the worker and not resumed yet
  bool armed = false;     // a read is pending
  std::deque<std::unique_ptr<Finished>> due;  // taken from ready, not resumed yet
};

LoopHandBack::LoopHandBack() {
  const int fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "protect: eventfd");
  state = std::make_shared<State>(fd);
}

LoopHandBack::~LoopHandBack() = default;

void LoopHandBack::expect(const boost::asio::any_io_executor& loop) {
  State& s = *state;
  if (!s.wake) s.wake.emplace(loop, s.eventFd);
  ++s.expected;
  if (!s.armed) s.arm();
}

void LoopHandBack::handBack(std::unique_ptr<Finished> finished) {
  bool first = false;
  {
    const std::lock_guard<std::mutex> lock(state->mutex);
    first = state->ready.empty();
    state->ready.push_back(std::move(finished));
  }
  // The loop takes the whole list on each wake, so only the first one left
  // on it needs to wake the loop.
  if (first) state->signal();
}

}  // namespace velmora
