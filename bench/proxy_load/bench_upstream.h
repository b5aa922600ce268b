#pragma once

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace velmora::bench {

// What the fake provider sends for every request: each piece is one write,
// so a stream's events leave one by one as a real provider's do.
struct CannedAnswer {
  std::vector<std::string> writes;
  // Pause between two writes; zero writes them back to back.
  std::chrono::microseconds gap{0};
};

// A fixed Messages answer with its usage, as one write.
CannedAnswer jsonAnswer();
// A chunked event stream of `events` events (start, deltas, stop), the
// header first and then one event per write.
CannedAnswer streamAnswer(int64_t events, std::chrono::microseconds gap);

// A fake provider on 127.0.0.1 that answers every request of every
// keep-alive connection with the same canned answer. Connections are spread
// over several event loops so that it never is the slowest hop.
class BenchUpstream {
 public:
  BenchUpstream(CannedAnswer answer, int64_t threads);
  ~BenchUpstream();
  BenchUpstream(const BenchUpstream&) = delete;
  BenchUpstream& operator=(const BenchUpstream&) = delete;

  uint16_t port() const { return port_; }

 private:
  std::shared_ptr<const CannedAnswer> answer_;
  std::vector<std::unique_ptr<boost::asio::io_context>> loops_;
  std::vector<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> guards_;
  std::unique_ptr<boost::asio::ip::tcp::acceptor> acceptor_;
  std::vector<std::thread> threads_;
  uint16_t port_ = 0;
};

}  // namespace velmora::bench
