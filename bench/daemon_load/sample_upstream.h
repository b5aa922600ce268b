#pragma once

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace velmora::bench {

// The recorded answers of samples/, ready to write: one per protocol and
// form, an event stream as chunks of one event each.
struct SampleAnswers {
  std::string anthropicWhole, anthropicStream;
  std::string chatWhole, chatStream;
  std::string responsesWhole, responsesStream;
  std::string webStream;
};

SampleAnswers loadSampleAnswers(const std::string& samplesDir);
// A whole 200 answer with a JSON body, ready to write.
std::string wholeAnswer(const std::string& body);
std::string readTextFile(const std::string& path);

// What the fake provider has seen.
struct UpstreamCounters {
  std::atomic<int64_t> requests{0};
  std::atomic<int64_t> marked{0};  // requests whose body holds the marker
};

// A fake provider on 127.0.0.1: answers every request with the recorded
// answer for its path and its "stream" member, on several threads so that
// it is never the slow hop.
class SampleUpstream {
 public:
  // `marker`: text that must never reach a provider in protect mode. `tls`:
  // the server's context when it is reached over TLS, null for plain HTTP.
  SampleUpstream(SampleAnswers answers, std::string marker, int threads,
                 std::shared_ptr<boost::asio::ssl::context> tls = nullptr);
  ~SampleUpstream();
  SampleUpstream(const SampleUpstream&) = delete;
  SampleUpstream& operator=(const SampleUpstream&) = delete;

  uint16_t port() const { return port_; }
  UpstreamCounters& counters() { return *counters_; }

 private:
  std::shared_ptr<const SampleAnswers> answers_;
  std::shared_ptr<const std::string> marker_;
  std::shared_ptr<UpstreamCounters> counters_ = std::make_shared<UpstreamCounters>();
  std::shared_ptr<boost::asio::ssl::context> tls_;
  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_;
  std::vector<std::thread> threads_;
  uint16_t port_ = 0;
};

}  // namespace velmora::bench
