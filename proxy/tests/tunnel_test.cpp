#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <climits>
#include <cstddef>
#include <iterator>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "proxy/cert_authority.h"
#include "proxy/splice_pipe.h"
#include "proxy/tests/proxy_test_support.h"
#include "proxy/tests/raw_socket_io.h"
#include "proxy/tunnel.h"
#include "records/tests/temp_dir.h"
#include "records/unique_fd.h"

namespace velmora {
namespace tunnel_test {

using namespace proxy_test;
using asio::ip::tcp;
using proxy_detail::SplicePipe;
using proxy_detail::SpliceResult;
using records_test::TempDir;

constexpr size_t kBulk = 16 << 20;

// Bytes that differ from position to position, so a lost, doubled or
// reordered piece shows.
std::string pattern(size_t size, uint32_t seed) {
  std::string bytes(size, '\0');
  uint32_t state = seed | 1;
  for (char& byte : bytes) {
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    byte = static_cast<char>(state);
  }
  return bytes;
}

// This process's descriptors, all of them or only its pipes.
int64_t openDescriptors(bool pipesOnly) {
  int64_t count = 0;
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return -1;
  const int own = ::dirfd(dir);
  while (const dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] == '.' || std::atoi(entry->d_name) == own) continue;
    if (!pipesOnly) {
      ++count;
      continue;
    }
    std::array<char, 64> target{};
    const std::string path = std::string("/proc/self/fd/") + entry->d_name;
    const ssize_t size = ::readlink(path.c_str(), target.data(), target.size() - 1);
    if (size > 0 && std::string_view(target.data(), static_cast<size_t>(size)).starts_with("pipe:")) ++count;
  }
  ::closedir(dir);
  return count;
}

// Polls `check` until it holds or 15 s have passed.
bool eventually(const std::function<bool()>& check) {
  const auto giveUp = std::chrono::steady_clock::now() + 15s;
  while (!check()) {
    if (std::chrono::steady_clock::now() >= giveUp) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// Sends `block` `times` over; 0 when all went, else the errno of the
// failed send.
int sendRepeatedly(int fd, std::string_view block, int times) {
  for (int i = 0; i < times; ++i) {
    if (!sendAll(fd, block)) return errno;
  }
  return 0;
}

// Reads until the connection ends; false when it was still open when the
// wait ran out.
bool connectionEnds(int fd) {
  std::vector<char> chunk(1 << 16);
  for (;;) {
    const ssize_t got = ::recv(fd, chunk.data(), chunk.size(), 0);
    if (got == 0) return true;
    if (got < 0) return errno != EAGAIN && errno != EWOULDBLOCK;
  }
}

// Makes the coming close send a reset instead of an orderly end.
void abortOnClose(int fd) {
  const linger abort{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
}

UniqueFd listenOnLoopback(uint16_t& port) {
  UniqueFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  if (::bind(listener.get(), reinterpret_cast<sockaddr*>(&address), size) != 0 || ::listen(listener.get(), 4) != 0 ||
      ::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&address), &size) != 0) {
    return UniqueFd();
  }
  port = ntohs(address.sin_port);
  return listener;
}

UniqueFd connectToLoopback(uint16_t port) {
  UniqueFd socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  if (::connect(socket.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return UniqueFd();
  limitWaits(socket.get());
  return socket;
}

// An upstream on 127.0.0.1 that serves one connection on a thread of its
// own with blocking calls, and closes it when the session returns.
class OneConnectionServer {
 public:
  explicit OneConnectionServer(std::function<void(int)> session)
      : listener(listenOnLoopback(port_)), thread([this, session = std::move(session)] {
          UniqueFd connection(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
          if (!connection) return;
          limitWaits(connection.get());
          session(connection.get());
          finished = true;
        }) {}
  ~OneConnectionServer() {
    // Wakes an accept that no client came for.
    ::shutdown(listener.get(), SHUT_RDWR);
    thread.join();
  }
  uint16_t port() const { return port_; }
  std::atomic<bool> finished{false};

 private:
  uint16_t port_ = 0;
  UniqueFd listener;
  std::thread thread;
};

// The intercepting listener with no routes: every CONNECT becomes a blind
// tunnel.
struct TunnellingListener {
  explicit TunnellingListener(uint64_t idleSeconds = 600) : authority(dir.path("state"), {"localhost"}) {
    ListenerConfig config = plainListener(1, "intercepted");
    config.interceptCa = &authority;
    config.tunnelIdleTimeoutSeconds = idleSeconds;
    // The test's servers on 127.0.0.1 stand in for hosts elsewhere.
    config.reachableLocalAddresses = {asio::ip::make_address("127.0.0.1")};
    proxy.emplace(std::move(config));
  }

  // This process's descriptors (or only its pipes) once the proxy's loop is
  // idle. The sanitizer build opens a pipe for a moment the first time it
  // checks an object's type, on whichever thread meets the type first; a
  // count that caught one would never be matched again. The loop has
  // finished its turn once a task posted now has run, and what that turn
  // queued once a second one has.
  int64_t descriptorsAtRest(bool pipesOnly) {
    runOn(proxy->loop.io, [] {});
    runOn(proxy->loop.io, [] {});
    return openDescriptors(pipesOnly);
  }

  // A client socket whose tunnel to 127.0.0.1:port is established.
  UniqueFd openTunnel(uint16_t port) {
    UniqueFd client = connectToLoopback(proxy->port());
    const std::string authority = "127.0.0.1:" + std::to_string(port);
    EXPECT_TRUE(sendAll(client.get(), "CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority + "\r\n\r\n"));
    const std::string established = "HTTP/1.1 200 Connection Established\r\n\r\n";
    EXPECT_EQ(receiveUpTo(client.get(), established.size()), established);
    return client;
  }

  TempDir dir;
  CertificateAuthority authority;
  std::optional<ProxyHarness> proxy;
};

// Both ends send a bulk stream and half-close, in either order or at once;
// each receives the other's stream whole, then its end, and the tunnel lets
// go of every descriptor it held.
TEST(TunnelRelay, BulkStreamsBothWaysArriveWholeThroughHalfCloses) {
  enum class Order { together, clientFirst, upstreamFirst };
  struct Case {
    const char* name;
    Order order;
  };
  const Case cases[] = {
      {"both ends at once", Order::together},
      {"client finishes first, upstream answers after", Order::clientFirst},
      {"upstream finishes first, client speaks after", Order::upstreamFirst},
  };
  TunnellingListener listener;
  const std::string up = pattern(kBulk, 7);
  const std::string down = pattern(kBulk + 12345, 11);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string upstreamGot;
    bool upstreamSawEnd = false;
    const int64_t before = listener.descriptorsAtRest(false);
    {
      OneConnectionServer upstream([&](int fd) {
        auto sendDown = [&] {
          sendAll(fd, down);
          ::shutdown(fd, SHUT_WR);
        };
        std::thread sender;
        if (c.order == Order::together) sender = std::thread(sendDown);
        if (c.order == Order::upstreamFirst) sendDown();
        const std::optional<std::string> got = receiveToEnd(fd);
        upstreamSawEnd = got.has_value();
        upstreamGot = got.value_or("");
        if (c.order == Order::clientFirst) sendDown();
        if (sender.joinable()) sender.join();
      });
      UniqueFd client = listener.openTunnel(upstream.port());
      auto sendUp = [&] {
        sendAll(client.get(), up);
        ::shutdown(client.get(), SHUT_WR);
      };
      std::thread sender;
      if (c.order == Order::together) sender = std::thread(sendUp);
      if (c.order == Order::clientFirst) sendUp();
      const std::optional<std::string> got = receiveToEnd(client.get());
      if (c.order == Order::upstreamFirst) sendUp();
      if (sender.joinable()) sender.join();
      ASSERT_TRUE(got.has_value());
      EXPECT_TRUE(*got == down) << "client received " << got->size() << " of " << down.size() << " bytes";
    }
    EXPECT_TRUE(upstreamSawEnd);
    EXPECT_TRUE(upstreamGot == up) << "upstream received " << upstreamGot.size() << " of " << up.size() << " bytes";
    EXPECT_TRUE(eventually([&] { return openDescriptors(false) == before; }))
        << openDescriptors(false) - before << " more descriptors than before";
  }
}

// A peer that resets mid-transfer ends the tunnel: the other end sees its
// connection close, every descriptor is let go, and the listener goes on
// tunnelling. The reset side's error is read by one direction while the
// other may be writing to it, which must not raise SIGPIPE.
TEST(TunnelRelay, PeerResetMidTransferClosesTheOtherEnd) {
  TunnellingListener listener;
  const std::string block = pattern(1 << 20, 3);
  for (const bool upstreamResets : {true, false}) {
    SCOPED_TRACE(upstreamResets ? "upstream resets" : "client resets");
    const int64_t before = listener.descriptorsAtRest(false);
    int upstreamSendError = 0;
    {
      OneConnectionServer upstream([&](int fd) {
        if (upstreamResets) {
          receiveUpTo(fd, block.size());
          abortOnClose(fd);
          return;
        }
        upstreamSendError = sendRepeatedly(fd, block, 256);
      });
      UniqueFd client = listener.openTunnel(upstream.port());
      if (upstreamResets) {
        const int clientSendError = sendRepeatedly(client.get(), block, 256);
        EXPECT_TRUE(clientSendError == ECONNRESET || clientSendError == EPIPE) << clientSendError;
        EXPECT_TRUE(connectionEnds(client.get()));
      } else {
        EXPECT_TRUE(receiveUpTo(client.get(), block.size()) == block);
        abortOnClose(client.get());
      }
    }
    if (!upstreamResets) {
      EXPECT_TRUE(upstreamSendError == ECONNRESET || upstreamSendError == EPIPE) << upstreamSendError;
    }
    EXPECT_TRUE(eventually([&] { return openDescriptors(false) == before; }))
        << openDescriptors(false) - before << " more descriptors than before";
  }

  OneConnectionServer echoOnce([](int fd) { sendAll(fd, receiveUpTo(fd, 5)); });
  UniqueFd client = listener.openTunnel(echoOnce.port());
  ASSERT_TRUE(sendAll(client.get(), "again"));
  EXPECT_EQ(receiveUpTo(client.get(), 5), "again");
}

// A bulk transfer whose receiver stops reading moves no byte; at the idle
// limit both ends are closed and the relay's pipe goes with them.
TEST(TunnelRelay, StalledBulkTransferIsClosedAtTheIdleLimit) {
  TunnellingListener listener(1);
  const int64_t pipesBefore = listener.descriptorsAtRest(true);
  const int64_t before = openDescriptors(false);
  std::atomic<bool> upstreamSendFailed{false};
  {
    OneConnectionServer upstream([&](int fd) {
      // Far more than the socket buffers on the way hold.
      const std::string block = pattern(1 << 20, 5);
      for (int i = 0; i < 256; ++i) {
        if (!sendAll(fd, block)) {
          upstreamSendFailed = true;
          return;
        }
      }
    });
    UniqueFd client = listener.openTunnel(upstream.port());
    // Under way first, then the client stops reading.
    EXPECT_EQ(receiveUpTo(client.get(), 4 << 20).size(), size_t{4} << 20);
    EXPECT_TRUE(eventually([&] { return upstreamSendFailed.load(); }));
    EXPECT_TRUE(receiveToEnd(client.get()).has_value());
  }
  EXPECT_TRUE(eventually([&] { return openDescriptors(false) == before && openDescriptors(true) == pipesBefore; }))
      << openDescriptors(false) - before << " more descriptors, " << openDescriptors(true) - pipesBefore
      << " more pipe ends than before";
}

// One direction of a tunnel with nothing around it: a feeder writes into
// `source`, `pump` relays to `destination`, a sink reads what arrives.
class PumpRig {
 public:
  PumpRig() : source(loop.io), destination(loop.io) {
    uint16_t port = 0;
    UniqueFd listener = listenOnLoopback(port);
    feeder = connectToLoopback(port);
    source.assign(tcp::v4(), ::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
    sink = connectToLoopback(port);
    destination.assign(tcp::v4(), ::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
    // Small buffers past the relay, so a sink that does not read stalls it
    // with bytes still on hand.
    const int small = 64 << 10;
    ::setsockopt(sink.get(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    ::setsockopt(destination.native_handle(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
  }
  ~PumpRig() { loop.stop(); }

  void start() {
    asio::co_spawn(
        loop.io,
        [this]() -> asio::awaitable<void> {
          co_await proxy_detail::pump(source, destination, lastActivity);
          ended = true;
        },
        asio::detached);
  }

  // Feeds `bytes` and ends the source on a thread of its own, reads to the
  // end at the sink, and gives what arrived.
  std::optional<std::string> relay(const std::string& bytes) {
    std::thread writer([&] {
      sendAll(feeder.get(), bytes);
      ::shutdown(feeder.get(), SHUT_WR);
    });
    std::optional<std::string> got = receiveToEnd(sink.get());
    writer.join();
    return got;
  }

  LoopThread loop;
  UniqueFd feeder;
  tcp::socket source;
  tcp::socket destination;
  UniqueFd sink;
  std::chrono::steady_clock::time_point lastActivity;
  std::atomic<bool> ended{false};
};

// Bulk bytes go through a pipe that is held while they are on their way and
// let go as soon as the source pauses, so a quiet tunnel holds none.
TEST(TunnelPump, BulkGoesThroughAPipeHeldOnlyWhileBytesMove) {
  const int64_t pipesBefore = openDescriptors(true);
  PumpRig rig;
  // The source holds far more than the way past the relay, so the pump
  // never finds it empty before the sink stalls it: the stall comes with
  // bytes in the pipe.
  const int roomy = 1 << 20;
  const int narrow = 16 << 10;
  ::setsockopt(rig.source.native_handle(), SOL_SOCKET, SO_RCVBUF, &roomy, sizeof roomy);
  ::setsockopt(rig.destination.native_handle(), SOL_SOCKET, SO_SNDBUF, &narrow, sizeof narrow);
  ::setsockopt(rig.sink.get(), SOL_SOCKET, SO_RCVBUF, &narrow, sizeof narrow);
  const std::string bulk = pattern(8 << 20, 9);
  std::thread writer([&] { sendAll(rig.feeder.get(), bulk); });
  EXPECT_TRUE(eventually([&] {
    int queued = 0;
    ::ioctl(rig.source.native_handle(), SIOCINQ, &queued);
    return queued >= (256 << 10);
  }));
  rig.start();
  EXPECT_TRUE(eventually([&] { return openDescriptors(true) == pipesBefore + 2; }));
  const std::string got = receiveUpTo(rig.sink.get(), bulk.size());
  writer.join();
  EXPECT_TRUE(got == bulk) << "received " << got.size() << " of " << bulk.size() << " bytes";
  EXPECT_TRUE(eventually([&] { return openDescriptors(true) == pipesBefore; }));
  EXPECT_FALSE(rig.ended);

  EXPECT_EQ(rig.relay("tail"), std::optional<std::string>("tail"));
  EXPECT_TRUE(eventually([&] { return rig.ended.load(); }));
}

// Where the kernel refuses to splice into the destination (an append-mode
// descriptor), the bytes already in the pipe and all after them are copied
// instead, none lost.
TEST(TunnelPump, KernelRefusingToSpliceFallsBackToCopying) {
  PumpRig rig;
  const int destination = rig.destination.native_handle();
  ASSERT_EQ(::fcntl(destination, F_SETFL, ::fcntl(destination, F_GETFL) | O_APPEND), 0);
  rig.source.non_blocking(true);
  {
    std::optional<SplicePipe> probe = SplicePipe::open(4096);
    ASSERT_TRUE(probe.has_value());
    ASSERT_TRUE(sendAll(rig.feeder.get(), "x"));
    ASSERT_TRUE(eventually([&] { return probe->fill(rig.source.native_handle()).bytes == 1; }));
    EXPECT_EQ(probe->drain(destination).error, EINVAL);
  }
  rig.start();
  const std::string bulk = pattern(8 << 20, 13);
  const std::optional<std::string> got = rig.relay(bulk);
  ASSERT_TRUE(got.has_value());
  EXPECT_TRUE(*got == bulk) << "received " << got->size() << " of " << bulk.size() << " bytes";
  EXPECT_TRUE(eventually([&] { return rig.ended.load(); }));
}

// Makes every later non-blocking pipe of this process fail as if no
// descriptor were left. Only non-blocking ones, which the relay asks for:
// the sanitizers' own checks make blocking pipes and keep working.
bool refusePipes() {
  sock_filter program[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_pipe2, 0, 3),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[1])),
      BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, O_NONBLOCK, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EMFILE),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  sock_fprog filter{static_cast<unsigned short>(std::size(program)), program};
  return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 && ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &filter) == 0;
}

// With no pipe to be had the direction is copied all along.
TEST(TunnelPumpDeathTest, CopiesWhenNoPipeCanBeMade) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        // Before the rig's thread starts: a filter binds the threads made after it.
        if (!refusePipes()) std::_Exit(2);
        if (SplicePipe::open(4096)) std::_Exit(3);
        PumpRig rig;
        rig.start();
        const std::string bulk = pattern(8 << 20, 17);
        std::_Exit(rig.relay(bulk) == bulk ? 0 : 4);
      },
      ::testing::ExitedWithCode(0), "");
}

// A size the kernel refuses leaves the pipe at its default size, still
// relaying.
TEST(SplicePipe, RefusedSizeKeepsTheDefault) {
  int ends[2];
  ASSERT_EQ(::pipe(ends), 0);
  const int defaultSize = ::fcntl(ends[0], F_GETPIPE_SZ);
  ::close(ends[0]);
  ::close(ends[1]);

  std::optional<SplicePipe> pipe = SplicePipe::open(INT_MAX);
  ASSERT_TRUE(pipe.has_value());
  EXPECT_EQ(pipe->capacity(), defaultSize);

  PumpRig rig;
  rig.source.non_blocking(true);
  const std::string bytes = pattern(static_cast<size_t>(defaultSize) * 2, 19);
  ASSERT_TRUE(sendAll(rig.feeder.get(), bytes));
  std::string got;
  while (got.size() < bytes.size()) {
    ASSERT_TRUE(eventually([&] { return pipe->fill(rig.source.native_handle()).bytes > 0; }));
    EXPECT_LE(pipe->buffered(), pipe->capacity());
    const SpliceResult out = pipe->drain(rig.destination.native_handle());
    ASSERT_GT(out.bytes, 0);
    got += receiveUpTo(rig.sink.get(), static_cast<size_t>(out.bytes));
  }
  EXPECT_TRUE(got == bytes);
}

// splice(2) into a socket whose peer has reset fails with EPIPE and raises
// SIGPIPE, which would end the process; the pipe keeps it from arriving.
TEST(SplicePipe, WritingToAResetPeerRaisesNoSignal) {
  PumpRig rig;
  rig.source.non_blocking(true);
  abortOnClose(rig.sink.get());
  rig.sink = UniqueFd();
  // The reset's error is read once, as the tunnel's other direction would;
  // every later write then fails with EPIPE.
  int error = 0;
  ASSERT_TRUE(eventually([&] {
    socklen_t size = sizeof error;
    ::getsockopt(rig.destination.native_handle(), SOL_SOCKET, SO_ERROR, &error, &size);
    return error != 0;
  }));
  EXPECT_EQ(error, ECONNRESET);

  std::optional<SplicePipe> pipe = SplicePipe::open(4096);
  ASSERT_TRUE(pipe.has_value());
  ASSERT_TRUE(sendAll(rig.feeder.get(), "late"));
  ASSERT_TRUE(eventually([&] { return pipe->fill(rig.source.native_handle()).bytes > 0; }));
  EXPECT_EQ(pipe->drain(rig.destination.native_handle()).error, EPIPE);
  sigset_t pending;
  sigpending(&pending);
  EXPECT_EQ(sigismember(&pending, SIGPIPE), 0);
}

}  // namespace
}  // namespace velmora
