#pragma once

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "records/tests/temp_dir.h"

namespace velmora::cli_test {

using records_test::TempDir;

inline std::string readText(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

inline void writeText(const std::filesystem::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

// Nothing is bound to `port` on 127.0.0.1 at this moment.
inline bool portIsFree(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<uint16_t>(port));
  const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return bound;
}

// A port that was free a moment ago on 127.0.0.1. It lies below the range
// the kernel hands out to outgoing connections, so the clients of tests
// running beside this one cannot take it before the daemon binds it; each
// is handed out once per process.
inline int freePort() {
  static std::mt19937 random(std::random_device{}() ^ static_cast<unsigned>(::getpid()));
  static std::set<int> given;
  int below = 32768;
  if (std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range"); range >> below) {
    below = std::clamp(below, 12000, 65536);
  }
  std::uniform_int_distribution<int> pick(10000, below - 1);
  for (int attempt = 0; attempt < 200; ++attempt) {
    const int port = pick(random);
    if (given.contains(port)) continue;
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port));
    const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    if (!bound) continue;
    given.insert(port);
    return port;
  }
  throw std::runtime_error("no free port");
}

struct ToolResult {
  int status = -1;
  std::string out;
  std::string err;
};

// One home for the tool: its configuration file and state directory in a
// temporary folder, and the environment it runs with.
class ToolHome {
 public:
  ToolHome() {
    // Daemons the tool starts outlive it; as their subreaper this process
    // reaps them and can always end them.
    ::prctl(PR_SET_CHILD_SUBREAPER, 1);
    env["HOME"] = dir.path("home");
    env["PATH"] = ::getenv("PATH") != nullptr ? ::getenv("PATH") : "/usr/bin:/bin";
    env["VELMORA_CLI_CONFIG"] = configFile();
    env["VELMORA_STATE_DIR"] = stateDir();
    env["VELMORAD"] = VELMORAD_PATH;
    // A copy of the tool away from the build tree's daemon link, so that
    // VELMORAD decides which daemon runs.
    std::filesystem::copy_file(VELMORA_PATH, dir.path("velmora"));
  }

  ~ToolHome() {
    // A daemon a failed test left behind; a FIFO at the record's path is
    // never opened, as that would wait for a writer.
    if (!std::filesystem::is_regular_file(stateDir() + "/velmora-cli.pid")) return;
    std::ifstream pidFile(stateDir() + "/velmora-cli.pid");
    pid_t pid = 0;
    if (pidFile >> pid && pid > 0 && readText("/proc/" + std::to_string(pid) + "/cmdline").find("velmorad") != std::string::npos) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }

  std::string configFile() const { return dir.path("velmora.yaml"); }
  std::string stateDir() const { return dir.path("state"); }
  std::string path(const std::string& name) const { return dir.path(name); }

  // A configuration on free ports; `extra` lines are appended.
  void writeConfig(const std::string& extra = "names: false\n") {
    anthropicPort = freePort();
    openaiPort = freePort();
    controlPort = freePort();
    writeText(configFile(), "anthropic_port: " + std::to_string(anthropicPort) +
                                "\nopenai_port: " + std::to_string(openaiPort) +
                                "\ncontrol_port: " + std::to_string(controlPort) + "\n" + extra);
  }

  // Runs the built tool with `args`, standard input from `input`.
  ToolResult run(const std::vector<std::string>& args, const std::string& input = "") {
    return finish(spawn(args, input));
  }

  // Starts the built tool with `args` and returns at once; `finish` waits.
  pid_t spawn(const std::vector<std::string>& args, const std::string& input = "") {
    const std::string inFile = dir.path("tool.stdin");
    const std::string outFile = dir.path("tool.stdout");
    const std::string errFile = dir.path("tool.stderr");
    writeText(inFile, input);
    std::vector<std::string> argvText = {argv0.empty() ? program : argv0};
    argvText.insert(argvText.end(), args.begin(), args.end());
    std::vector<std::string> envText;
    for (const auto& [key, value] : env) envText.push_back(key + "=" + value);
    // Made before the fork: the child of a process with threads may not
    // allocate, as another thread may have held the allocator's lock.
    std::vector<char*> argv;
    for (std::string& arg : argvText) argv.push_back(arg.data());
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (std::string& entry : envText) envp.push_back(entry.data());
    envp.push_back(nullptr);

    const pid_t pid = ::fork();
    if (pid == 0) {
      const int in = ::open(inFile.c_str(), O_RDONLY);
      const int out = ::open(outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      const int err = ::open(errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      ::dup2(in, STDIN_FILENO);
      ::dup2(out, STDOUT_FILENO);
      ::dup2(err, STDERR_FILENO);
      if (!workDir.empty() && ::chdir(workDir.c_str()) != 0) ::_exit(126);
      for (const int number : ignoredSignals) ::signal(number, SIG_IGN);
      ::execve(program.c_str(), argv.data(), envp.data());
      ::_exit(127);
    }
    return pid;
  }

  // Waits for the tool (at most a minute, then it is killed) and reads
  // what it wrote.
  ToolResult finish(pid_t pid) {
    ToolResult result;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    std::map<pid_t, std::chrono::steady_clock::time_point> adoptedEnded;
    while (std::chrono::steady_clock::now() < deadline) {
      int status = 0;
      if (::waitpid(pid, &status, WNOHANG) == pid) {
        result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        break;
      }
      // A daemon this process adopted and that has ended: collected once it
      // has waited `reapDelay`.
      siginfo_t info{};
      if (::waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid != 0 && info.si_pid != pid) {
        const auto now = std::chrono::steady_clock::now();
        const auto seen = adoptedEnded.try_emplace(info.si_pid, now).first;
        if (now - seen->second >= reapDelay) {
          ::waitpid(info.si_pid, nullptr, WNOHANG);
          continue;
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (result.status < 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
    result.out = readText(dir.path("tool.stdout"));
    result.err = readText(dir.path("tool.stderr"));
    return result;
  }

  TempDir dir;
  std::map<std::string, std::string> env;
  std::string program = dir.path("velmora");
  std::string argv0;  // empty: the program's path
  std::string workDir;
  // Signals the tool starts with ignored, as a script's background job does.
  std::vector<int> ignoredSignals;
  // How long an adopted daemon that ended stays uncollected while the tool
  // runs, as a slow init process leaves it; none by default.
  std::chrono::milliseconds reapDelay{0};
  int anthropicPort = 0;
  int openaiPort = 0;
  int controlPort = 0;
};

// The pid the tool recorded for the daemon it started; 0 when none.
inline pid_t recordedPid(const ToolHome& home) {
  pid_t pid = 0;
  std::ifstream in(home.stateDir() + "/velmora-cli.pid");
  in >> pid;
  return pid;
}

}  // namespace velmora::cli_test
