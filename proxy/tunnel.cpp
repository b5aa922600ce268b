#include "proxy/tunnel.h"

#include <errno.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cstddef>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "proxy/splice_pipe.h"

namespace velmora::proxy_detail {

namespace asio = boost::asio;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;

constexpr size_t kCopyBufferSize = 32768;
// Large steps are what make the pipe pay off on a fast link; what sits in
// it is page references, not copies. 1 MiB is also the most an unprivileged
// process may ask for unless the system says otherwise.
constexpr int64_t kPipeCapacity = 1024 * 1024;

namespace {

// How a spliced stretch of one direction ended.
struct SpliceStretch {
  enum Kind {
    paused,       // the source had nothing more for now; the pipe is empty
    ended,        // the source ended or failed (what it sent went out), or the destination failed
    unsupported,  // the kernel will not splice these sockets
  };
  Kind kind = ended;
  // For unsupported: bytes already taken from the source, still to be sent,
  // and whether the source can still be read.
  std::string carried;
  bool sourceOpen = true;
};

// Relays through the pipe while the source has bytes ready.
asio::awaitable<SpliceStretch> spliceWhileBusy(tcp::socket& source, tcp::socket& destination, SplicePipe& pipe,
                                               Clock::time_point& lastActivity, bool& spliced) {
  bool sourceOpen = true;
  for (;;) {
    if (sourceOpen && !pipe.full()) {
      const SpliceResult in = pipe.fill(source.native_handle());
      if (in.bytes > 0) {
        lastActivity = Clock::now();
      } else if (in.error == EAGAIN) {
        if (pipe.empty()) co_return SpliceStretch{SpliceStretch::paused, {}, true};
      } else if (in.error == EINTR) {
        continue;
      } else if (in.error == EINVAL && !spliced) {
        co_return SpliceStretch{SpliceStretch::unsupported, {}, true};
      } else {
        // End of stream or a failed read: what the pipe holds still goes out.
        sourceOpen = false;
      }
    }
    if (pipe.empty()) {
      if (!sourceOpen) co_return SpliceStretch{SpliceStretch::ended, {}, true};
      continue;
    }
    const SpliceResult out = pipe.drain(destination.native_handle());
    if (out.bytes > 0) {
      spliced = true;
      lastActivity = Clock::now();
      // A sender and a receiver that keep pace would never make this loop
      // wait; every other connection shares its thread.
      co_await asio::post(asio::use_awaitable);
    } else if (out.error == EAGAIN) {
      auto [waitError] =
          co_await destination.async_wait(tcp::socket::wait_write, asio::as_tuple(asio::use_awaitable));
      if (waitError) co_return SpliceStretch{SpliceStretch::ended, {}, true};
    } else if (out.error == EINTR) {
      continue;
    } else if (out.error == EINVAL && !spliced) {
      std::optional<std::string> carried = pipe.takeBuffered();
      if (!carried) co_return SpliceStretch{SpliceStretch::ended, {}, true};
      co_return SpliceStretch{SpliceStretch::unsupported, std::move(*carried), sourceOpen};
    } else {
      co_return SpliceStretch{SpliceStretch::ended, {}, true};
    }
  }
}

}  // namespace

Tunnel::Tunnel(tcp::socket client, tcp::socket upstream, Clock::duration idleLimit, ConnectionPlace place)
    : client(std::move(client)),
      upstream(std::move(upstream)),
      lastActivity(Clock::now()),
      idleLimit(idleLimit),
      idleTimer(this->client.get_executor()),
      place(std::move(place)) {}

asio::awaitable<void> pump(tcp::socket& source, tcp::socket& destination, Clock::time_point& lastActivity) {
  std::vector<char> buffer(kCopyBufferSize);
  bool spliceable = true;
  bool spliced = false;
  for (;;) {
    auto [readError, bytes] =
        co_await source.async_read_some(asio::buffer(buffer), asio::as_tuple(asio::use_awaitable));
    if (readError) break;
    lastActivity = Clock::now();
    auto [writeError, written] = co_await asio::async_write(destination, asio::buffer(buffer.data(), bytes),
                                                            asio::as_tuple(asio::use_awaitable));
    if (writeError) break;
    lastActivity = Clock::now();
    // A full buffer means more is waiting: a bulk transfer, which the pipe
    // carries. The pipe is held only while it moves bytes, so a quiet
    // tunnel costs no more descriptors than its two sockets.
    if (bytes < buffer.size() || !spliceable) continue;
    // splice(2) on a socket blocks unless the descriptor itself is
    // non-blocking; Asio's own operations work either way.
    boost::system::error_code sourceMode;
    boost::system::error_code destinationMode;
    source.non_blocking(true, sourceMode);
    destination.non_blocking(true, destinationMode);
    if (sourceMode || destinationMode) {
      spliceable = false;
      continue;
    }
    // Without a pipe (no descriptor left) this stretch is copied instead.
    std::optional<SplicePipe> pipe = SplicePipe::open(kPipeCapacity);
    if (!pipe) continue;
    SpliceStretch stretch = co_await spliceWhileBusy(source, destination, *pipe, lastActivity, spliced);
    pipe.reset();
    if (stretch.kind == SpliceStretch::paused) continue;
    if (stretch.kind == SpliceStretch::ended) break;
    spliceable = false;
    if (!stretch.carried.empty()) {
      auto [carryError, carriedBytes] = co_await asio::async_write(destination, asio::buffer(stretch.carried),
                                                                   asio::as_tuple(asio::use_awaitable));
      if (carryError) break;
      lastActivity = Clock::now();
    }
    if (!stretch.sourceOpen) break;
  }
  boost::system::error_code ignored;
  destination.shutdown(tcp::socket::shutdown_send, ignored);
}

asio::awaitable<void> tunnelTask(std::shared_ptr<Tunnel> tunnel) {
  co_await pump(tunnel->client, tunnel->upstream, tunnel->lastActivity);
}

asio::awaitable<void> watchIdle(std::weak_ptr<Tunnel> weak) {
  for (;;) {
    asio::steady_timer* timer = nullptr;
    {
      const std::shared_ptr<Tunnel> tunnel = weak.lock();
      if (!tunnel) co_return;
      const Clock::time_point deadline = tunnel->lastActivity + tunnel->idleLimit;
      if (Clock::now() >= deadline) {
        // The pending copies complete with an error and end their loops.
        boost::system::error_code ignored;
        tunnel->client.close(ignored);
        tunnel->upstream.close(ignored);
        co_return;
      }
      tunnel->idleTimer.expires_at(deadline);
      timer = &tunnel->idleTimer;
    }
    // The timer dies with the tunnel, which cancels this wait; after it the
    // timer is not touched again.
    co_await timer->async_wait(asio::as_tuple(asio::use_awaitable));
  }
}

}  // namespace velmora::proxy_detail
