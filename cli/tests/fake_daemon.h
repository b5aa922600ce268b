#pragma once

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cli/control_client.h"
#include "cli/tests/cli_test_support.h"
#include "cli/tests/fake_control_api.h"

namespace velmora::cli_test {

struct FakeDaemonOptions {
  std::string stateDir = {};  // the state directory it holds; empty: none
  Bodies bodies = {};         // empty: only /healthz, as velmorad answers it
  std::string token = "secret";
  bool hung = false;
  int port = 0;  // 0: any free port
  std::optional<uid_t> user = std::nullopt;  // the user it runs as (needs root and a port)
};

// The stand-in velmorad as a child process; killed with the test.
class FakeDaemon {
 public:
  FakeDaemon(const ToolHome& home, FakeDaemonOptions options) : port_(options.port) {
    static int made = 0;
    const std::string name = "fake-daemon-" + std::to_string(++made);
    outFile_ = home.path(name + ".out");
    const std::string portFile = home.path(name + ".port");
    // Another user may not reach the build tree (a clone in a folder of
    // mode 0700): it runs a copy of the program that it can reach.
    std::string program = FAKE_VELMORAD_PATH;
    if (options.user) program = reachableCopy(program);
    std::vector<std::string> args = {program, "--token", options.token};
    if (!options.stateDir.empty()) args.insert(args.end(), {"--state-dir", options.stateDir});
    if (!options.bodies.empty()) {
      const std::string bodiesFile = home.path(name + ".bodies");
      writeText(bodiesFile, nlohmann::json(options.bodies).dump());
      args.insert(args.end(), {"--bodies", bodiesFile});
    }
    if (options.hung) args.push_back("--hung");
    if (port_ != 0) {
      args.insert(args.end(), {"--control-port", std::to_string(port_)});
    } else {
      args.insert(args.end(), {"--port-file", portFile});
    }
    // Made before the fork: the child of a process with threads may not
    // allocate, as another thread may have held the allocator's lock.
    std::vector<char*> argv;
    for (std::string& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    const int out = ::open(outFile_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    const bool switchUser = options.user.has_value();
    const uid_t user = options.user.value_or(0);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      ::dup2(out, STDOUT_FILENO);
      if (switchUser && (::setgroups(0, nullptr) != 0 || ::setgid(user) != 0 || ::setuid(user) != 0)) ::_exit(126);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    ::close(out);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline && ::waitpid(pid_, nullptr, WNOHANG) == 0) {
      // The port file is written once it listens; a given port is asked.
      if (port_ == 0 && std::filesystem::exists(portFile)) {
        port_ = std::stoi(readText(portFile));
        serving_ = true;
        break;
      }
      if (port_ != 0 && controlFetch(port_, "/healthz", "").status != 0) {
        serving_ = true;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

  ~FakeDaemon() {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    if (!copyDir_.empty()) {
      std::error_code ignored;
      std::filesystem::remove_all(copyDir_, ignored);
    }
  }

  FakeDaemon(const FakeDaemon&) = delete;
  FakeDaemon& operator=(const FakeDaemon&) = delete;

  int port() const { return port_; }
  pid_t pid() const { return pid_; }
  bool serving() const { return serving_; }

  // The Authorization of every request it was sent, in order ("" for none).
  std::vector<std::string> authorizations() const {
    std::vector<std::string> seen;
    std::istringstream lines(readText(outFile_));
    const std::string prefix = "authorization: ";
    for (std::string line; std::getline(lines, line);) {
      if (line.starts_with(prefix)) seen.push_back(line.substr(prefix.size()));
    }
    return seen;
  }

 private:
  // The program copied into a new folder under /tmp that every user may
  // enter and run it from.
  std::string reachableCopy(const std::string& program) {
    std::string pattern = (std::filesystem::temp_directory_path() / "velmora-fake-daemon-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) return program;
    copyDir_ = pattern;
    const std::filesystem::path copy = std::filesystem::path(copyDir_) / "velmorad";
    std::filesystem::copy_file(program, copy);
    using std::filesystem::perms;
    const perms open = perms::owner_all | perms::group_read | perms::group_exec | perms::others_read |
                       perms::others_exec;
    std::filesystem::permissions(copyDir_, open);
    std::filesystem::permissions(copy, open);
    return copy.string();
  }

  std::string copyDir_;
  std::string outFile_;
  int port_ = 0;
  pid_t pid_ = -1;
  bool serving_ = false;
};

}  // namespace velmora::cli_test
