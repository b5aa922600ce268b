#pragma once

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace velmora::bench {

// A self-hosted detection engine on 127.0.0.1 as the daemon meets it:
// "/healthz" answers at once; each analysis is answered with what `answer`
// makes of the text after `delay`, or never when `answer` is empty.
class EngineStub {
 public:
  using Answer = std::function<std::string(const std::string& text)>;  // the "entities" array

  EngineStub(Answer answer, std::chrono::milliseconds delay);
  ~EngineStub();
  EngineStub(const EngineStub&) = delete;
  EngineStub& operator=(const EngineStub&) = delete;

  uint16_t port() const { return port_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  int64_t analyses() const { return analyses_->load(); }

 private:
  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_;
  std::shared_ptr<std::atomic<int64_t>> analyses_ = std::make_shared<std::atomic<int64_t>>(0);
  uint16_t port_ = 0;
  std::vector<std::thread> threads_;
};

}  // namespace velmora::bench
