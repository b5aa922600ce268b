#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "cli/control_client.h"
#include "cli/tests/cli_test_support.h"

namespace velmora::cli_test {

// A velmorad started by hand, as `make run` does, on the configuration's
// listener ports and on `controlPort` (0: the configuration's); ended by
// SIGTERM when the test is done with it.
class HandStartedDaemon {
 public:
  HandStartedDaemon(const ToolHome& home, const std::string& stateDir, std::vector<std::string> more = {},
                    int controlPort = 0)
      : controlPort_(controlPort != 0 ? controlPort : home.controlPort) {
    std::vector<std::string> args = {VELMORAD_PATH,  "--anthropic-port", std::to_string(home.anthropicPort),
                                     "--openai-port", std::to_string(home.openaiPort), "--control-port",
                                     std::to_string(controlPort_), "--state-dir", stateDir, "--quiet"};
    args.insert(args.end(), more.begin(), more.end());
    // Made before the fork: the child of a process with threads may not
    // allocate, as another thread may have held the allocator's lock.
    std::vector<char*> argv;
    for (std::string& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      const int devNull = ::open("/dev/null", O_WRONLY);
      ::dup2(devNull, STDOUT_FILENO);
      ::dup2(devNull, STDERR_FILENO);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
      // Ended first: then whatever answers the port is not this daemon.
      if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = -1;
        break;
      }
      if (!controlGet(controlPort_, "/healthz", "").empty()) {
        answering_ = true;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

  ~HandStartedDaemon() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }

  HandStartedDaemon(const HandStartedDaemon&) = delete;
  HandStartedDaemon& operator=(const HandStartedDaemon&) = delete;

  pid_t pid() const { return pid_; }
  int controlPort() const { return controlPort_; }
  // It came up and answers its health probe (not, say, refused for a port in use).
  bool answering() const { return answering_; }

 private:
  int controlPort_;
  pid_t pid_ = -1;
  bool answering_ = false;
};

}  // namespace velmora::cli_test
