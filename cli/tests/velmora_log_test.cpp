// `velmora log` against a real velmorad whose providers answer with errors:
// a provider on 127.0.0.1 that knows no such path, and one that refuses
// connections.

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/connect.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "cli/tests/cli_test_support.h"
#include "cli/tests/fake_control_api.h"

namespace velmora {
namespace velmora_log_test {

using namespace velmora::cli_test;
namespace asio = boost::asio;
namespace http = boost::beast::http;

// A velmorad started by hand on the tool's ports, ended with SIGTERM.
class HandStartedDaemon {
 public:
  HandStartedDaemon(const ToolHome& home, const std::vector<std::string>& more) {
    std::vector<std::string> args = {VELMORAD_PATH,
                                     "--anthropic-port", std::to_string(home.anthropicPort),
                                     "--openai-port", std::to_string(home.openaiPort),
                                     "--control-port", std::to_string(home.controlPort),
                                     "--state-dir", home.stateDir(),
                                     "--quiet"};
    args.insert(args.end(), more.begin(), more.end());
    const std::string errors = home.path("daemon.stderr");
    // Made before the fork, as the child may not allocate.
    std::vector<char*> argv;
    for (std::string& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      const int err = ::open(errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      ::dup2(err, STDERR_FILENO);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
  }

  ~HandStartedDaemon() {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }

 private:
  pid_t pid_ = -1;
};

// One request on a fresh connection; the status, 0 when none came.
unsigned post(int port, const std::string& target, const std::string& body) {
  asio::io_context context;
  asio::ip::tcp::socket socket(context);
  boost::system::error_code error;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // The daemon listens a moment after it starts.
  while (socket.connect({asio::ip::address_v4::loopback(), static_cast<uint16_t>(port)}, error)) {
    if (std::chrono::steady_clock::now() > deadline) return 0;
    socket.close();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  http::request<http::string_body> request(http::verb::post, target, 11);
  request.set(http::field::host, "127.0.0.1");
  request.set(http::field::content_type, "application/json");
  request.body() = body;
  request.prepare_payload();
  http::write(socket, request, error);
  boost::beast::flat_buffer buffer;
  http::response<http::string_body> response;
  http::read(socket, buffer, response, error);
  return error ? 0 : response.result_int();
}

// Each failed answer is one line with the status the client got and what
// was said: the provider's status text when its body says nothing, the
// daemon's own words when it could not reach the provider.
TEST(VelmoraLog, ErrorAnswersShowTheirStatusAndMessage) {
  ToolHome home;
  home.writeConfig();
  std::filesystem::create_directories(home.stateDir());
  FakeControlApi provider(Bodies{});  // answers every path with 404 and no body
  const int refusing = freePort();
  HandStartedDaemon daemon(home, {"--anthropic-upstream", "http://127.0.0.1:" + std::to_string(provider.port()),
                                  "--openai-upstream", "http://127.0.0.1:" + std::to_string(refusing)});

  EXPECT_EQ(post(home.anthropicPort, "/v1/messages", R"({"model":"claude-x","max_tokens":8,"messages":[]})"), 404u);
  EXPECT_EQ(post(home.openaiPort, "/v1/chat/completions", R"({"model":"gpt-4o","messages":[]})"), 502u);

  const ToolResult result = home.run({"log"});
  EXPECT_EQ(result.status, 0) << result.err;
  const std::string& out = result.out;
  const size_t refused = out.find("openai-client  gpt-4o  monitored  ");
  const size_t notFound = out.find("anthropic-client  claude-x  monitored  ");
  ASSERT_NE(refused, std::string::npos) << out;
  ASSERT_NE(notFound, std::string::npos) << out;
  EXPECT_LT(refused, notFound) << "newest first";
  const std::string refusedLine = out.substr(refused, out.find('\n', refused) - refused);
  const std::string notFoundLine = out.substr(notFound, out.find('\n', notFound) - notFound);
  EXPECT_TRUE(refusedLine.ends_with(" ms  502 velmora: could not reach 127.0.0.1:" + std::to_string(refusing) +
                                    ": Connection refused"))
      << out;
  EXPECT_TRUE(notFoundLine.ends_with(" ms  404 Not Found")) << out;
}

// A provider on 127.0.0.1 that answers every request with the same raw
// bytes and closes the connection.
class RawProvider {
 public:
  explicit RawProvider(std::string answer) : answer_(std::move(answer)), acceptor_(context_) {
    const asio::ip::tcp::endpoint endpoint(asio::ip::address_v4::loopback(), 0);
    acceptor_.open(endpoint.protocol());
    acceptor_.bind(endpoint);
    acceptor_.listen();
    port_ = acceptor_.local_endpoint().port();
    thread_ = std::thread([this] {
      for (;;) {
        asio::ip::tcp::socket socket(context_);
        boost::system::error_code error;
        acceptor_.accept(socket, error);
        if (error || stopping_) return;
        boost::beast::flat_buffer buffer;
        http::request<http::string_body> request;
        http::read(socket, buffer, request, error);
        if (!error) asio::write(socket, asio::buffer(answer_), error);
      }
    });
  }

  ~RawProvider() {
    stopping_ = true;
    boost::system::error_code ignored;
    asio::ip::tcp::socket wake(context_);
    wake.connect(acceptor_.local_endpoint(), ignored);
    thread_.join();
  }

  int port() const { return port_; }

 private:
  std::string answer_;
  asio::io_context context_;
  asio::ip::tcp::acceptor acceptor_;
  std::thread thread_;
  std::atomic<bool> stopping_{false};
  int port_ = 0;
};

// A stream the client was sent as a 200 but that the provider ended with its
// error event is one line that says it failed and why, and the statistics
// count it among the failed requests.
TEST(VelmoraLog, StreamsThatFailedShowAsFailed) {
  ToolHome home;
  home.writeConfig();
  std::filesystem::create_directories(home.stateDir());
  const std::string events =
      "event: message_start\ndata: {\"type\":\"message_start\",\"message\":{\"model\":\"claude-x\"}}\n\n"
      "event: error\ndata: {\"type\":\"error\",\"error\":{\"type\":\"overloaded_error\",\"message\":\"Overloaded\"}}\n\n";
  RawProvider provider("HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nContent-Length: " +
                       std::to_string(events.size()) + "\r\nConnection: close\r\n\r\n" + events);
  HandStartedDaemon daemon(home, {"--anthropic-upstream", "http://127.0.0.1:" + std::to_string(provider.port())});

  EXPECT_EQ(post(home.anthropicPort, "/v1/messages",
                 R"({"model":"claude-x","max_tokens":8,"stream":true,"messages":[]})"),
            200u);

  ToolResult result = home.run({"log"});
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_TRUE(result.out.starts_with("anthropic-client  claude-x  monitored  ")) << result.out;
  EXPECT_TRUE(result.out.ends_with(" ms  failed: Overloaded\n")) << result.out;

  result = home.run({"stats"});
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_NE(result.out.find("\nfailed requests:     1\n"), std::string::npos) << result.out;
}

}  // namespace velmora_log_test
}  // namespace velmora
