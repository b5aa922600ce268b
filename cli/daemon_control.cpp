#include "cli/daemon_control.h"

#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <stdexcept>

#include "cli/control_client.h"

namespace velmora {

namespace fs = std::filesystem;

namespace {

// Sleeps the whole interval, resuming after an interrupting signal.
void sleepMillis(long millis) {
  timespec wait{millis / 1000, (millis % 1000) * 1000000};
  timespec left{};
  while (::nanosleep(&wait, &left) != 0 && errno == EINTR) wait = left;
}

ControlReply fetchOrThrow(const CliConfig& config, const std::string& path, const std::string& token) {
  ControlReply reply = controlFetch(config.control_port, path, token);
  if (reply.timedOut) {
    throw std::runtime_error("the daemon on control port " + std::to_string(config.control_port) +
                             " took the connection but did not answer " + path + " within " +
                             std::to_string(kControlTimeout.count()) + " s");
  }
  return reply;
}

std::string fileName(std::string path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// A pid can be reused once its process is gone: only a velmorad is ours.
bool isDaemonProcess(pid_t pid) {
  const std::string proc = "/proc/" + std::to_string(pid);
  char target[4096];
  const ssize_t length = ::readlink((proc + "/exe").c_str(), target, sizeof target - 1);
  if (length > 0) {
    std::string exe(target, static_cast<size_t>(length));
    // A program replaced on disk while running reads back with this suffix.
    if (exe.ends_with(" (deleted)")) exe.resize(exe.size() - 10);
    if (fileName(exe) == "velmorad") return true;
  }
  std::ifstream cmdline(proc + "/cmdline", std::ios::binary);
  std::string program;
  std::getline(cmdline, program, '\0');
  return fileName(program) == "velmorad";
}

// Gone, or ended and not yet reaped by its parent.
bool processGone(pid_t pid) {
  if (::kill(pid, 0) != 0) return true;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(stat, line);
  const size_t close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
}

void removeQuietly(const fs::path& path) {
  std::error_code ignored;
  fs::remove(path, ignored);
}

}  // namespace

void printDashboardLine(const CliConfig& config) {
  std::cout << "dashboard: http://127.0.0.1:" << config.control_port << "/\n";
}

fs::path defaultStateDir() {
  if (const char* explicitDir = std::getenv("VELMORA_STATE_DIR"); explicitDir != nullptr) return explicitDir;
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg != nullptr && *xdg != '\0') return fs::path(xdg) / "velmora";
  return fs::path(homeDir()) / ".local" / "share" / "velmora";
}

fs::path stateDir(const CliConfig& config) {
  return config.state_dir.empty() ? defaultStateDir() : fs::path(config.state_dir);
}

fs::path createStateDir(const CliConfig& config) {
  const fs::path state = stateDir(config);
  // An empty path would put the daemon's files and the models wherever the
  // tool happens to run.
  if (state.empty()) throw std::runtime_error("the state directory is empty (VELMORA_STATE_DIR is set to nothing)");
  fs::create_directories(state);
  return state;
}

fs::path modelsDir(const CliConfig& config) { return stateDir(config) / "models"; }

fs::path pidFilePath(const CliConfig& config) { return stateDir(config) / "velmora-cli.pid"; }

std::string readControlToken(const CliConfig& config) {
  std::ifstream in(stateDir(config) / "control.token", std::ios::binary);
  std::string line;
  if (in) std::getline(in, line);
  return line;
}

bool daemonHealthy(const CliConfig& config) { return !fetchOrThrow(config, "/healthz", "").body.empty(); }

std::string controlDocument(const CliConfig& config, const std::string& path) {
  return fetchOrThrow(config, path, readControlToken(config)).body;
}

std::vector<std::string> daemonArgs(const CliConfig& config) {
  std::vector<std::string> args = {"--anthropic-port", std::to_string(config.anthropic_port),
                                   "--openai-port",    std::to_string(config.openai_port),
                                   "--control-port",   std::to_string(config.control_port)};
  if (!config.state_dir.empty()) args.insert(args.end(), {"--state-dir", config.state_dir});
  args.push_back("--quiet");
  if (config.mode == "protect") args.push_back("--protect");
  args.insert(args.end(), {"--detector", "local"});
  if (config.names) args.push_back("--names");
  if (!config.endpoint_url.empty()) {
    args.insert(args.end(), {"--model-endpoint", config.endpoint_url});
  } else if (!config.model_dir.empty()) {
    args.insert(args.end(), {"--model", config.model_dir});
  }
  if (!config.intercept_apps.empty()) {
    std::string apps;
    for (const std::string& app : config.intercept_apps) apps += (apps.empty() ? "" : ",") + app;
    args.insert(args.end(), {"--intercept", apps, "--intercept-port", std::to_string(config.intercept_port)});
  }
  return args;
}

std::string findDaemonBinary(const std::string& argv0) {
  std::error_code error;
  const fs::path self = fs::canonical(argv0, error);
  if (!error) {
    const fs::path beside = self.parent_path() / "velmorad";
    if (fs::exists(fs::symlink_status(beside))) return beside.string();
  }
  if (const char* named = std::getenv("VELMORAD"); named != nullptr) return named;
  return "velmorad";
}

int startDaemon(const CliConfig& config, const std::string& argv0) {
  if (config.mode == "off") {
    std::cout << "mode is off — nothing to start (see `velmora mode`)\n";
    return 0;
  }
  if (daemonHealthy(config)) {
    std::cout << "already running on control port " << config.control_port << '\n';
    return 0;
  }
  if (!config.model_dir.empty() && !fs::exists(config.model_dir)) {
    std::cerr << "model_dir does not exist: " << config.model_dir << '\n'
              << "`velmora help model` explains how to get a model.\n";
    return 1;
  }
  const fs::path state = createStateDir(config);

  CliConfig launch = config;
  if (launch.state_dir.empty()) launch.state_dir = state.string();
  const std::string program = findDaemonBinary(argv0);
  const std::vector<std::string> args = daemonArgs(launch);
  std::vector<std::string> vector = {program};
  vector.insert(vector.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& arg : vector) argv.push_back(arg.data());
  argv.push_back(nullptr);

  std::cout.flush();
  const pid_t pid = ::fork();
  if (pid < 0) {
    std::cerr << "fork failed\n";
    return 1;
  }
  if (pid == 0) {
    ::setsid();
    ::execvp(program.c_str(), argv.data());
    const std::string message = "could not start " + program + ": exec failed\n";
    [[maybe_unused]] const ssize_t written = ::write(STDERR_FILENO, message.data(), message.size());
    ::_exit(127);
  }
  {
    std::ofstream pidFile(pidFilePath(launch), std::ios::trunc);
    pidFile << pid << '\n';
  }

  for (int attempt = 0; attempt < 50; ++attempt) {
    sleepMillis(100);
    if (daemonHealthy(config)) {
      std::cout << "running (pid " << pid << ", mode " << config.mode << ")\n";
      printDashboardLine(config);
      return 0;
    }
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == pid) {
      std::cerr << "velmorad exited during startup — run it by hand to see why:\n  " << program;
      for (const std::string& arg : args) std::cerr << ' ' << arg;
      std::cerr << '\n';
      return 1;
    }
  }
  std::cerr << "started (pid " << pid << ") but the control port did not answer in 5 s\n";
  return 1;
}

int stopDaemon(const CliConfig& config) {
  const fs::path pidFile = pidFilePath(config);
  pid_t pid = 0;
  {
    std::ifstream in(pidFile);
    long long value = 0;
    if (in && (in >> value) && value > 0 && value <= INT32_MAX) pid = static_cast<pid_t>(value);
  }
  if (pid > 0 && ::kill(pid, 0) == 0 && !isDaemonProcess(pid)) {
    std::cerr << "the recorded pid " << pid << " is not a velmorad — removing the stale pid file "
              << pidFile.string() << '\n';
    removeQuietly(pidFile);
    pid = 0;
  }

  if (pid > 0 && ::kill(pid, 0) == 0) {
    if (!daemonHealthy(config)) {
      std::cerr << "the recorded pid " << pid << " is alive but no daemon answers on port " << config.control_port
                << " — not killing it; if it is a stuck daemon, `kill " << pid << "`\n";
      return 1;
    }
    ::kill(pid, SIGTERM);
    for (int attempt = 0; attempt < 50; ++attempt) {
      sleepMillis(100);
      if (processGone(pid)) {
        removeQuietly(pidFile);
        std::cout << "stopped\n";
        return 0;
      }
    }
    std::cerr << "still running after 5 s — `kill -9 " << pid << "` if you mean it\n";
    return 1;
  }

  if (daemonHealthy(config)) {
    std::cerr << "a daemon answers on port " << config.control_port << " but this CLI did not start it — not touching it\n";
    return 1;
  }
  removeQuietly(pidFile);
  std::cout << "not running\n";
  return 0;
}

}  // namespace velmora
