#include "cli/daemon_control.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string_view>

#include "cli/control_client.h"
#include "cli/daemon_process.h"
#include "cli/small_file.h"
#include "records/state_dir_lock.h"
#include "records/unique_fd.h"

namespace velmora {

namespace fs = std::filesystem;

namespace {

// Sleeps the whole interval, resuming after an interrupting signal.
void sleepMillis(long millis) {
  timespec wait{millis / 1000, (millis % 1000) * 1000000};
  timespec left{};
  while (::nanosleep(&wait, &left) != 0 && errno == EINTR) wait = left;
}

// No longer in the process table: ended and collected by its parent.
bool processGone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

// Ended, every thread of it, but not yet collected by the process that
// adopted it: a zombie leader with no thread left beside it.
bool endedButNotCollected(pid_t pid) {
  const std::string proc = "/proc/" + std::to_string(pid);
  std::ifstream stat(proc + "/stat");
  std::string line;
  std::getline(stat, line);
  const size_t close = line.rfind(')');
  if (close == std::string::npos || close + 2 >= line.size() || line[close + 2] != 'Z') return false;
  std::error_code error;
  size_t threads = 0;
  for (fs::directory_iterator it(proc + "/task", error), end; !error && it != end; it.increment(error)) ++threads;
  return !error && threads <= 1;
}

void removeQuietly(const fs::path& path) {
  std::error_code ignored;
  fs::remove(path, ignored);
}

// The token and the pid record are a line each.
constexpr size_t kRecordFileLimit = 4096;

// The daemon's log is moved aside once it passes this at a start, so it and
// its one earlier generation stay small.
constexpr uintmax_t kDaemonLogLimit = uintmax_t{1} << 20;
constexpr size_t kLogTailLines = 20;
constexpr size_t kLogTailBytes = 16384;

fs::path daemonLogPath(const fs::path& state) { return state / "velmorad.log"; }

// A regular file of the state directory opened for writing, owner-only, or
// an exception saying why not. Non-blocking and no links followed: a FIFO or
// a link planted here must not stall the tool or redirect what it writes.
UniqueFd openOwnFile(const fs::path& path, int flags) {
  UniqueFd file = openFd(path.string(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | flags, 0600);
  struct stat info{};
  if (!file || ::fstat(file.get(), &info) != 0) {
    throw std::runtime_error("cannot open " + path.string() + ": " + std::strerror(errno));
  }
  if (!S_ISREG(info.st_mode)) throw std::runtime_error("cannot open " + path.string() + ": not a regular file");
  ::fchmod(file.get(), S_IRUSR | S_IWUSR);
  return file;
}

// The log opened for appending.
UniqueFd openDaemonLog(const fs::path& path) {
  std::error_code error;
  const uintmax_t size = fs::file_size(path, error);
  if (!error && size >= kDaemonLogLimit) fs::rename(path, path.string() + ".1", error);
  return openOwnFile(path, O_APPEND);
}

// Replaces what an open file holds.
void rewriteFile(const UniqueFd& file, std::string_view text) {
  if (::ftruncate(file.get(), 0) != 0) return;
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t put = ::pwrite(file.get(), text.data() + done, text.size() - done, static_cast<off_t>(done));
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) return;
    done += static_cast<size_t>(put);
  }
}

// Something other than a regular file where the pid record belongs (a FIFO,
// a link) is a damaged record: it goes, to be written anew.
void clearDamagedRecord(const fs::path& path) {
  std::error_code error;
  const fs::file_status status = fs::symlink_status(path, error);
  if (!error && fs::exists(status) && !fs::is_regular_file(status)) fs::remove(path, error);
}

// Notes `pid` in the record; a record that cannot be written only loses the
// note, since nothing is decided by it.
void recordPid(const fs::path& path, pid_t pid) {
  try {
    clearDamagedRecord(path);
    const std::string text = std::to_string(pid) + "\n";
    if (readSmallFile(path.string(), kRecordFileLimit).text == text) return;
    rewriteFile(openOwnFile(path, 0), text);
  } catch (const std::exception&) {
  }
}

// The end of what was written to the log after `from`, at most
// kLogTailBytes of it.
std::string logTextSince(const fs::path& path, uintmax_t from) {
  const UniqueFd log = openFd(path.string(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
  struct stat info{};
  if (!log || ::fstat(log.get(), &info) != 0 || !S_ISREG(info.st_mode)) return "";
  const auto size = static_cast<uintmax_t>(info.st_size);
  if (size <= from) return "";
  const uintmax_t start = std::max(from, size > kLogTailBytes ? size - kLogTailBytes : 0);
  std::string text(static_cast<size_t>(size - start), '\0');
  const ssize_t got = ::pread(log.get(), text.data(), text.size(), static_cast<off_t>(start));
  if (got <= 0) return "";
  text.resize(static_cast<size_t>(got));
  return text;
}

// A log line without the UTC time ("2026-12-15T08:13:40Z ") the daemon
// puts before each line it writes there.
std::string_view withoutLogTime(std::string_view line) {
  constexpr size_t kStamp = 21;
  const bool stamped = line.size() > kStamp && line[4] == '-' && line[7] == '-' && line[10] == 'T' &&
                       line[19] == 'Z' && line[20] == ' ';
  return stamped ? line.substr(kStamp) : line;
}

// The daemon's own lines ("velmorad: ...") written to the log after `from`:
// what it warned of while starting, shown as it said them.
std::string startWarnings(const fs::path& path, uintmax_t from) {
  const std::string text = logTextSince(path, from);
  std::string warnings;
  std::string_view rest = text;
  while (!rest.empty()) {
    const size_t end = rest.find('\n');
    const std::string_view line = withoutLogTime(rest.substr(0, end));
    if (line.starts_with("velmorad: ")) warnings += std::string(line) + "\n";
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
  }
  return warnings;
}

// The last lines written to the log after `from`, each indented two spaces.
std::string logTail(const fs::path& path, uintmax_t from) {
  const std::string text = logTextSince(path, from);
  std::vector<std::string_view> lines;
  std::string_view rest = text;
  while (!rest.empty()) {
    const size_t end = rest.find('\n');
    lines.push_back(rest.substr(0, end));
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
  }
  if (lines.size() > kLogTailLines) lines.erase(lines.begin(), lines.end() - static_cast<std::ptrdiff_t>(kLogTailLines));
  std::string tail;
  for (const std::string_view line : lines) tail += "  " + std::string(line) + "\n";
  return tail;
}

// The port of the status document's listener for `app`, as text; "?" when
// it has none.
std::string listenerPort(const nlohmann::json& status, std::string_view app) {
  for (const nlohmann::json& listener : status.at("listeners")) {
    if (!listener.is_object()) continue;
    const auto label = listener.find("app");
    const auto port = listener.find("port");
    if (label != listener.end() && *label == app && port != listener.end() && port->is_number_unsigned()) {
      return std::to_string(port->get<uint64_t>());
    }
  }
  return "?";
}

bool sameDirectory(const std::string& reported, const fs::path& configured) {
  std::error_code error;
  const fs::path a = fs::weakly_canonical(reported, error);
  if (error) return fs::path(reported) == configured;
  const fs::path b = fs::weakly_canonical(configured, error);
  if (error) return fs::path(reported) == configured;
  return a == b;
}

// What the velmorad behind `status` runs with, a line each, with what the
// configuration says beside each that differs; empty when nothing does.
std::string differencesFrom(const CliConfig& config, const nlohmann::json& status) {
  bool differs = false;
  std::string lines;
  const auto line = [&](const char* label, const std::string& seen, const std::string& configured, bool same) {
    lines += std::string("  ") + label + seen;
    if (!same) lines += "   (configured: " + configured + ")";
    lines += "\n";
    differs = differs || !same;
  };
  const std::string mode = status.at("mode") == "monitor" ? "watch" : "protect";
  line("mode:      ", mode, config.mode, mode == config.mode);
  const std::string ports = listenerPort(status, "anthropic-client") + ", " + listenerPort(status, "openai-client");
  const std::string configuredPorts = std::to_string(config.anthropic_port) + ", " + std::to_string(config.openai_port);
  line("ports:     ", ports, configuredPorts, ports == configuredPorts);
  const std::string state = status.at("state_dir").get<std::string>();
  line("state dir: ", state, stateDir(config).string(), sameDirectory(state, stateDir(config)));
  return differs ? lines : std::string();
}

}  // namespace

void printDashboardLine(int controlPort) { std::cout << "dashboard: http://127.0.0.1:" << controlPort << "/\n"; }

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
  createPrivateDirectories(state);
  // One made before, by hand or under another umask, is closed now; one of
  // another user's is left for the daemon to refuse.
  if (const UniqueFd dir = openFd(state.string(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW)) {
    struct stat info{};
    if (::fstat(dir.get(), &info) == 0 && info.st_uid == ::geteuid() && (info.st_mode & 077) != 0) {
      ::fchmod(dir.get(), 0700);
    }
  }
  return state;
}

void createPrivateDirectories(const fs::path& dir) {
  // mkdir's own mode, not a chmod after: the directory is never open to
  // others, not even for a moment.
  if (::mkdir(dir.c_str(), 0700) == 0) return;
  int error = errno;
  if (error == ENOENT) {
    const fs::path parent = dir.parent_path();
    if (!parent.empty() && parent != dir) {
      createPrivateDirectories(parent);
      if (::mkdir(dir.c_str(), 0700) == 0) return;
      error = errno;
    }
  }
  std::error_code status;
  if (error == EEXIST && fs::is_directory(dir, status)) return;
  throw fs::filesystem_error("cannot create directories", dir, std::error_code(error, std::generic_category()));
}

fs::path modelsDir(const CliConfig& config) { return stateDir(config) / "models"; }

fs::path pidFilePath(const CliConfig& config) { return stateDir(config) / "velmora-cli.pid"; }

std::string readControlToken(const CliConfig& config) {
  const SmallFile file = readSmallFile((stateDir(config) / "control.token").string(), kRecordFileLimit);
  const std::string_view text = file.text;
  std::string_view line = text.substr(0, text.find('\n'));
  // A token saved by an editor may carry a carriage return or blanks.
  constexpr std::string_view kWhiteSpace = " \t\r\v\f";
  const size_t first = line.find_first_not_of(kWhiteSpace);
  if (first == std::string_view::npos) return "";
  line = line.substr(first, line.find_last_not_of(kWhiteSpace) + 1 - first);
  return std::string(line);
}

bool daemonHealthy(const CliConfig& config) {
  return !controlFetchOrThrow(config.control_port, "/healthz", "").body.empty();
}

std::vector<std::string> daemonArgs(const CliConfig& config) {
  std::vector<std::string> args = {"--anthropic-port", std::to_string(config.anthropic_port),
                                   "--openai-port",    std::to_string(config.openai_port),
                                   "--control-port",   std::to_string(config.control_port)};
  if (!config.state_dir.empty()) args.insert(args.end(), {"--state-dir", config.state_dir});
  args.push_back("--quiet");
  if (config.mode == "protect") args.push_back("--protect");
  args.insert(args.end(), {"--detector", "local"});
  // Names are looked for only to be replaced, which watch mode never does.
  if (config.names && config.mode == "protect") args.push_back("--names");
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

int startDaemon(const CliConfig& config, const std::string& argv0, const std::vector<std::string>& moreArgs) {
  if (config.mode == "off") {
    std::cout << "mode is off — nothing to start (see `velmora mode`)\n";
    return 0;
  }
  // Only a velmorad that runs as this configuration says is "already running";
  // anything else is named, and nothing is started beside it.
  const FoundDaemon found = findDaemon(config);
  const std::string port = std::to_string(config.control_port);
  const std::string stateText = stateDir(config).string();
  switch (found.kind) {
    case FoundDaemon::Kind::Nothing:
      break;
    case FoundDaemon::Kind::Velmorad: {
      if (found.controlPort != config.control_port) {
        std::cerr << "this configuration's velmorad (pid " << found.pid << ", state directory " << stateText
                  << ") answers on control port " << found.controlPort << ", not on the configured " << port
                  << " — `velmora stop` ends it, then `velmora start` again\n";
        return 1;
      }
      const std::string differences = differencesFrom(config, found.status);
      if (differences.empty()) {
        recordPid(pidFilePath(config), found.pid);
        std::cout << "already running on control port " << port << '\n';
        return 0;
      }
      std::cerr << "a velmorad other than the one " << configPath() << " describes answers on control port " << port
                << ":\n"
                << differences << "stop it first (`velmora stop`), then `velmora start` again\n";
      return 1;
    }
    case FoundDaemon::Kind::Silent:
      std::cerr << found.why << " — still starting, or stuck? `velmora stop` ends it\n";
      return 1;
    case FoundDaemon::Kind::TokenRefused:
      std::cerr << "the velmorad holding the state directory " << stateText << " (pid " << found.pid
                << ") answers on control port " << found.controlPort << " but refuses the token in " << stateText
                << "/control.token — `velmora stop` ends it, then `velmora start` again\n";
      return 1;
    case FoundDaemon::Kind::OtherVelmorad:
      std::cerr << "a velmorad answers on control port " << port << " but does not hold the state directory "
                << stateText
                << ", so it keeps its state elsewhere: it is not the one this configuration describes. Stop it "
                   "first, or choose another control_port\n";
      return 1;
    case FoundDaemon::Kind::NotVelmorad:
      std::cerr << "control port " << port << " is taken by a server that is not a velmorad (" << found.why
                << ") — stop it, or choose another control_port\n";
      return 1;
  }
  if (!config.model_dir.empty() && !fs::exists(config.model_dir)) {
    std::cerr << "model_dir does not exist: " << config.model_dir << '\n'
              << "`velmora help model` explains how to get a model.\n";
    return 1;
  }
  const fs::path state = createStateDir(config);

  CliConfig launch = config;
  if (launch.state_dir.empty()) launch.state_dir = state.string();
  std::vector<std::string> args = daemonArgs(launch);
  args.insert(args.end(), moreArgs.begin(), moreArgs.end());
  return launchDaemon(launch, findDaemonBinary(argv0), args, "");
}

int launchDaemon(const CliConfig& config, const std::string& program, const std::vector<std::string>& args,
                 const std::string& workDir) {
  const fs::path state = stateDir(config);
  std::vector<std::string> vector = {program};
  vector.insert(vector.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& arg : vector) argv.push_back(arg.data());
  argv.push_back(nullptr);

  // The daemon's streams are its own: one that kept the tool's would hold a
  // pipe such as `velmora start | cat` open for as long as it runs.
  const fs::path logPath = daemonLogPath(state);
  const UniqueFd log = openDaemonLog(logPath);
  const UniqueFd devNull = openFd("/dev/null", O_RDONLY);
  if (!devNull) throw std::runtime_error(std::string("cannot open /dev/null: ") + std::strerror(errno));
  struct stat logInfo{};
  const uintmax_t logStart = ::fstat(log.get(), &logInfo) == 0 ? static_cast<uintmax_t>(logInfo.st_size) : 0;
  // Put back if this start fails, so that a refused second daemon does not
  // take the record of the one that runs.
  clearDamagedRecord(pidFilePath(config));
  const SmallFile earlierPidFile = readSmallFile(pidFilePath(config).string(), kRecordFileLimit);
  // Opened before anything starts, so that a path that cannot hold the
  // record stops the start instead of leaving a daemon no record names.
  const UniqueFd pidRecord = openOwnFile(pidFilePath(config), 0);

  std::cout.flush();
  const pid_t pid = ::fork();
  if (pid < 0) {
    if (earlierPidFile.missing) removeQuietly(pidFilePath(config));
    std::cerr << "fork failed\n";
    return 1;
  }
  if (pid == 0) {
    ::setsid();
    // Where it ran before, for relative paths on its command line; one that
    // cannot be entered leaves the absolute ones to work.
    if (!workDir.empty()) {
      [[maybe_unused]] const int entered = ::chdir(workDir.c_str());
    }
    ::dup2(devNull.get(), STDIN_FILENO);
    ::dup2(log.get(), STDOUT_FILENO);
    ::dup2(log.get(), STDERR_FILENO);
    ::execvp(program.c_str(), argv.data());
    const std::string message = "could not start " + program + ": exec failed\n";
    [[maybe_unused]] const ssize_t written = ::write(STDERR_FILENO, message.data(), message.size());
    ::_exit(127);
  }
  rewriteFile(pidRecord, std::to_string(pid) + "\n");

  for (int attempt = 0; attempt < 50; ++attempt) {
    sleepMillis(100);
    if (daemonHealthy(config)) {
      std::cout << "running (pid " << pid << ", mode " << config.mode << ")\n";
      printDashboardLine(config.control_port);
      // Written before the control port answers, so all there by now.
      std::cerr << startWarnings(logPath, logStart);
      return 0;
    }
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == pid) {
      if (earlierPidFile.missing) {
        removeQuietly(pidFilePath(config));
      } else if (earlierPidFile.error.empty()) {
        rewriteFile(pidRecord, earlierPidFile.text);
      }
      std::cerr << "velmorad exited during startup — run it by hand to see why:\n  " << program;
      for (const std::string& arg : args) std::cerr << ' ' << arg;
      std::cerr << '\n';
      const std::string tail = logTail(logPath, logStart);
      if (!tail.empty()) std::cerr << "its log " << logPath.string() << " ends with:\n" << tail;
      return 1;
    }
  }
  std::cerr << "started (pid " << pid << ") but the control port did not answer in 5 s\n";
  return 1;
}

int stopDaemon(const CliConfig& config) {
  // The pid record only notes what `start` ran; what is ended is the daemon
  // found by the state directory's lock and token, whatever the record says.
  const fs::path pidFile = pidFilePath(config);
  const FoundDaemon found = findDaemon(config);
  const std::string port = std::to_string(found.controlPort);
  switch (found.kind) {
    case FoundDaemon::Kind::Nothing:
      removeQuietly(pidFile);
      std::cout << "not running\n";
      return 0;
    case FoundDaemon::Kind::NotVelmorad:
      removeQuietly(pidFile);
      std::cerr << "no velmorad of this configuration runs; control port " << port
                << " is taken by a server that is not a velmorad (" << found.why << ") — not touching it\n";
      return 1;
    case FoundDaemon::Kind::OtherVelmorad:
      removeQuietly(pidFile);
      std::cerr << "no velmorad of this configuration runs; the velmorad on control port " << port
                << " keeps its state elsewhere (it does not hold " << stateDir(config).string()
                << ") — not touching it\n";
      return 1;
    case FoundDaemon::Kind::TokenRefused:
    case FoundDaemon::Kind::Velmorad:
    case FoundDaemon::Kind::Silent:
      break;
  }

  const pid_t pid = found.pid;
  if (::kill(pid, SIGTERM) != 0) {
    std::cerr << "cannot signal velmorad pid " << pid << ": " << std::strerror(errno) << '\n';
    return 1;
  }
  // "stopped" only once the process is gone: until then it may still hold
  // the ports and the state directory a new start needs.
  for (int attempt = 0; attempt < 50; ++attempt) {
    sleepMillis(100);
    if (processGone(pid)) {
      removeQuietly(pidFile);
      std::cout << "stopped\n";
      return 0;
    }
  }
  if (endedButNotCollected(pid)) {
    removeQuietly(pidFile);
    std::cout << "stopped\n";
    std::cerr << "pid " << pid << " has ended, but the process that adopted it has not collected it yet\n";
    return 0;
  }
  std::cerr << "still running after 5 s — `kill -9 " << pid << "` if you mean it\n";
  return 1;
}

}  // namespace velmora
