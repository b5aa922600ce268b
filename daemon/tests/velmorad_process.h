#pragma once

// The real velmorad as a child process, and the control API as its user
// reaches it.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "proxy/tests/proxy_test_support.h"
#include "records/tests/temp_dir.h"

namespace velmora::daemon_test {

using namespace velmora::proxy_test;
using records_test::TempDir;

// One velmorad process (or `program`, a build of it for tests); standard
// output comes through a pipe, standard error goes to a file.
class Daemon {
 public:
  Daemon(const TempDir& dir, std::vector<std::string> args, std::string program = VELMORAD_PATH)
      : errorFile_(dir.path("daemon.stderr")) {
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    // Made before the fork: the child of a process with threads may not
    // allocate, as another thread may have held the allocator's lock.
    std::vector<char*> argv;
    argv.push_back(program.data());
    for (std::string& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    pid_ = ::fork();
    if (pid_ == 0) {
      // Never outlive a test run that crashed.
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      ::dup2(out[1], STDOUT_FILENO);
      const int err = ::open(errorFile_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      ::dup2(err, STDERR_FILENO);
      ::execv(program.c_str(), argv.data());
      ::_exit(127);
    }
    ::close(out[1]);
    out_ = out[0];
  }

  ~Daemon() {
    if (pid_ > 0 && !exited_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    ::close(out_);
  }

  // Standard output until it ends with `last` or closes (or 30 s pass).
  std::string readUntil(std::string_view last) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!out_text_.ends_with(last) && std::chrono::steady_clock::now() < deadline) {
      pollfd fd{out_, POLLIN, 0};
      if (::poll(&fd, 1, 100) <= 0) continue;
      char buffer[4096];
      const ssize_t n = ::read(out_, buffer, sizeof buffer);
      if (n <= 0) break;
      out_text_.append(buffer, static_cast<size_t>(n));
    }
    return out_text_;
  }

  void signal(int number) const { ::kill(pid_, number); }
  pid_t pid() const { return pid_; }

  // The exit status (128 + the signal when one ended it), or -1 when the
  // process is still running after `limit`.
  int waitExit(std::chrono::seconds limit = std::chrono::seconds(60)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        exited_ = true;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return -1;
  }

  int terminate() {
    signal(SIGTERM);
    return waitExit();
  }

  std::string errorText() const {
    std::ifstream in(errorFile_);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

 private:
  std::string errorFile_;
  pid_t pid_ = -1;
  int out_ = -1;
  std::string out_text_;
  bool exited_ = false;
};

// The port written right after `marker` in the banner.
inline uint16_t portAfter(const std::string& banner, std::string_view marker) {
  const auto at = banner.find(marker);
  if (at == std::string::npos) return 0;
  return static_cast<uint16_t>(std::stoi(banner.substr(at + marker.size())));
}

inline std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The text between `before` and `after` in `text`, empty when either is missing.
inline std::string between(const std::string& text, std::string_view before, std::string_view after) {
  const size_t start = text.find(before);
  if (start == std::string::npos) return {};
  const size_t from = start + before.size();
  const size_t stop = text.find(after, from);
  return stop == std::string::npos ? std::string() : text.substr(from, stop - from);
}

inline constexpr std::string_view kMonitorEnd = "Nothing is rewritten in monitor mode.\n";
inline constexpr std::string_view kProtectEnd = "--detector remote for those.\n";

inline std::vector<std::string> daemonArgs(const TempDir& dir, uint16_t upstreamPort, std::vector<std::string> more = {}) {
  const std::string upstream = "http://127.0.0.1:" + std::to_string(upstreamPort);
  std::vector<std::string> args = {"--state-dir", dir.path("state"), "--anthropic-port", "0",  "--openai-port", "0",
                                   "--control-port", "0",            "--anthropic-upstream", upstream,
                                   "--openai-upstream", upstream};
  args.insert(args.end(), more.begin(), more.end());
  return args;
}

// A running daemon with the ports its banner names and its control token.
struct Running {
  std::string banner;
  uint16_t control = 0;
  uint16_t anthropic = 0;
  uint16_t openai = 0;
  std::string token;
};

// The banner comes before the signal handler is installed; once the control
// port answers, the loop runs and a signal ends the daemon in order.
inline void waitUntilServing(const Running& running) {
  if (running.control == 0) return;
  Request probe(http::verb::get, "/healthz", 11);
  probe.set(http::field::host, "127.0.0.1:" + std::to_string(running.control));
  TestClient client(running.control);
  client.send(std::move(probe));
  client.receive();
}

inline Running readRunning(Daemon& daemon, const TempDir& dir, std::string_view end) {
  Running running;
  running.banner = daemon.readUntil(end);
  running.control = portAfter(running.banner, "  control    http://127.0.0.1:");
  running.anthropic = portAfter(running.banner, "ANTHROPIC_BASE_URL=http://127.0.0.1:");
  running.openai = portAfter(running.banner, "OPENAI_BASE_URL=http://127.0.0.1:");
  running.token = readFile(dir.path("state/control.token"));
  waitUntilServing(running);
  return running;
}

inline std::optional<Response> control(const Running& running, http::verb verb, const std::string& target,
                                const std::string& body = "") {
  Request request(verb, target, 11);
  request.set(http::field::host, "127.0.0.1:" + std::to_string(running.control));
  request.set(http::field::authorization, "Bearer " + running.token);
  if (!body.empty()) request.set(http::field::content_type, "application/json");
  request.body() = body;
  request.prepare_payload();
  TestClient client(running.control);
  client.send(std::move(request));
  return client.receive();
}

inline nlohmann::json controlJson(const Running& running, const std::string& target) {
  const auto response = control(running, http::verb::get, target);
  if (!response || response->result_int() != 200) return nlohmann::json();
  return nlohmann::json::parse(response->body());
}

// The newest turns once there are `count` of them, for thirty seconds at
// most: a turn is recorded just after its answer's last byte.
inline nlohmann::json turnsWhen(const Running& running, size_t count) {
  nlohmann::json turns = nlohmann::json::array();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  do {
    turns = controlJson(running, "/v1/turns")["turns"];
    if (turns.size() >= count) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  } while (std::chrono::steady_clock::now() < deadline);
  return turns;
}

}  // namespace velmora::daemon_test
