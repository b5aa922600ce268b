/*
 * Reads facts about running processes from /proc: a process's program and command line, the TCP
 * sockets it holds open, and which of those sockets listen. Listening sockets are found by inode
 * in the tcp and tcp6 tables and matched against the socket:[inode] links in a process's fd
 * folder. The public functions combine those two lookups to tell whether a pid runs velmorad,
 * which ports it serves, who else listens on a port, and how to start it again. An unreadable
 * /proc entry gives an empty or absent result rather than an exception.
 */
#include "cli/daemon_process.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string_view>

namespace velmora {

namespace fs = std::filesystem;

namespace {

// A TCP socket in the kernel's tables is listening in this state.
constexpr std::string_view kListenState = "0A";

std::string procPath(pid_t pid) { return "/proc/" + std::to_string(pid); }

std::string baseName(std::string path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::vector<std::string> commandLine(pid_t pid) {
  // Arguments in cmdline are separated by NUL bytes, hence binary mode and '\0' as the delimiter;
  // a process that is gone gives an empty vector.
  std::ifstream in(procPath(pid) + "/cmdline", std::ios::binary);
  std::vector<std::string> args;
  for (std::string arg; std::getline(in, arg, '\0');) args.push_back(arg);
  return args;
}

// Listening socket inode to port, from the tables of one network namespace
// (`netDir` is a /proc/.../net folder), IPv4 and IPv6 alike.
std::map<std::string, int> listeningInodes(const std::string& netDir) {
  std::map<std::string, int> ports;
  // Both tables fill one map, so a port served over IPv4 and IPv6 alike contributes two inodes.
  for (const char* table : {"/tcp", "/tcp6"}) {
    std::ifstream in(netDir + table);
    std::string line;
    std::getline(in, line);  // the header
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
      // A row with fewer than ten fields is skipped rather than guessed at.
      if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode)) {
        continue;
      }
      // The port is the hex number after the last colon of the local address: a local field ending
      // in ":22C6" gives 8902.
      const size_t colon = local.rfind(':');
      // Only rows in the listening state with a nonzero inode enter the map.
      if (state != kListenState || colon == std::string::npos || inode == "0") continue;
      ports[inode] = static_cast<int>(std::strtol(local.c_str() + colon + 1, nullptr, 16));
    }
  }
  return ports;
}

// The inodes of the sockets `pid` has open.
std::set<std::string> socketInodes(pid_t pid) {
  std::set<std::string> inodes;
  std::error_code error;
  // The loop stops quietly at the first error, for example when the fd folder belongs to another
  // user and cannot be listed, and the caller then sees no sockets.
  for (fs::directory_iterator it(procPath(pid) + "/fd", error), end; !error && it != end; it.increment(error)) {
    std::error_code linkError;
    const std::string target = fs::read_symlink(it->path(), linkError).string();
    if (!linkError && target.starts_with("socket:[") && target.ends_with("]")) {
      // Link targets look like "socket:[12345]": dropping the 8-character prefix and the closing
      // bracket leaves "12345", the same text the net tables hold.
      inodes.insert(target.substr(8, target.size() - 9));
    }
  }
  return inodes;
}

// The daemon's own reading: these three stand alone, every other option
// takes the next argument, and the last occurrence wins. Ports start at the
// daemon's defaults.
std::map<std::string, std::string> optionValues(const std::vector<std::string>& args) {
  const std::set<std::string_view> flags = {"--names", "--protect", "--quiet"};
  std::map<std::string, std::string> values = {{"--control-port", "8902"},
                                               {"--anthropic-port", "8917"},
                                               {"--openai-port", "8918"},
                                               {"--compat-port", "0"},
                                               {"--intercept-port", "8919"}};
  // Index 0 is the program. Each option that is not a flag takes the next argument, so
  // "--control-port 0 --quiet" sets the control port to "0". An option at the very end gets an
  // empty value.
  for (size_t i = 1; i < args.size(); ++i) {
    if (flags.contains(args[i])) continue;
    values[args[i]] = i + 1 < args.size() ? args[i + 1] : std::string();
    ++i;
  }
  return values;
}

// A port value read as the daemon reads it: a leading decimal number from 0
// to 65535.
std::optional<int> portValue(const std::string& text) {
  char* end = nullptr;
  const long value = std::strtol(text.c_str(), &end, 10);
  // As with the daemon, text after the digits is ignored: "8902x" gives 8902, while "" or "x" give
  // nothing.
  if (end == text.c_str() || value < 0 || value > 65535) return std::nullopt;
  return static_cast<int>(value);
}

}  // namespace

std::string programName(pid_t pid) {
  std::error_code error;
  std::string exe = fs::read_symlink(procPath(pid) + "/exe", error).string();
  // A program replaced on disk while running reads back with this suffix.
  if (exe.ends_with(" (deleted)")) exe.resize(exe.size() - 10);
  // The first command-line word is the fallback when the exe link cannot be read, as for another
  // user's process.
  if (!error && !exe.empty()) return baseName(exe);
  const std::vector<std::string> args = commandLine(pid);
  return args.empty() ? std::string() : baseName(args.front());
}

bool isDaemonProcess(pid_t pid) {
  // A match on either the executable's file name or the first command-line word counts, so a
  // process whose exe link is unreadable or named otherwise is still recognised by its argv[0].
  if (programName(pid) == "velmorad") return true;
  const std::vector<std::string> args = commandLine(pid);
  return !args.empty() && baseName(args.front()) == "velmorad";
}

std::vector<int> listeningPorts(pid_t pid) {
  // The net tables are read as `pid` sees them, so its listeners are looked up in its own network
  // namespace.
  const std::map<std::string, int> listening = listeningInodes(procPath(pid) + "/net");
  std::set<int> ports;
  for (const std::string& inode : socketInodes(pid)) {
    if (const auto found = listening.find(inode); found != listening.end()) ports.insert(found->second);
  }
  return {ports.begin(), ports.end()};
}

std::vector<pid_t> processesListeningOn(int port) {
  std::set<std::string> wanted;
  // This process's namespace is used: these are the listeners a connection from here would reach.
  for (const auto& [inode, listeningPort] : listeningInodes("/proc/self/net")) {
    if (listeningPort == port) wanted.insert(inode);
  }
  std::vector<pid_t> pids;
  if (wanted.empty()) return pids;
  std::error_code error;
  for (fs::directory_iterator it("/proc", error), end; !error && it != end; it.increment(error)) {
    const std::string name = it->path().filename().string();
    // Only numeric /proc entries are processes.
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t pid = static_cast<pid_t>(std::strtol(name.c_str(), nullptr, 10));
    // A socket this tool inherited does not make it the server.
    if (pid == ::getpid()) continue;
    const std::set<std::string> inodes = socketInodes(pid);
    if (std::any_of(inodes.begin(), inodes.end(), [&](const std::string& inode) { return wanted.contains(inode); })) {
      pids.push_back(pid);
    }
  }
  return pids;
}

bool runsAsThisUser(pid_t pid) {
  struct stat info{};
  // The owner of /proc/<pid> is compared with this process's effective uid; a failed stat, as for
  // a process that is gone, gives false.
  return ::stat(procPath(pid).c_str(), &info) == 0 && info.st_uid == ::geteuid();
}

std::optional<std::set<std::string>> listenersOwnedBy(pid_t pid, int port) {
  std::set<std::string> wanted;
  for (const auto& [inode, listeningPort] : listeningInodes("/proc/self/net")) {
    if (listeningPort == port) wanted.insert(inode);
  }
  if (wanted.empty()) return std::nullopt;
  const std::set<std::string> held = socketInodes(pid);
  // Both are sorted sets, as std::includes needs. A single listener that is not among pid's
  // sockets rejects the whole port.
  if (!std::includes(held.begin(), held.end(), wanted.begin(), wanted.end())) return std::nullopt;
  return wanted;
}

std::optional<int> daemonControlPort(pid_t pid) {
  const std::vector<std::string> args = commandLine(pid);
  if (args.empty()) return std::nullopt;
  const std::map<std::string, std::string> values = optionValues(args);
  std::map<std::string, int> ports;
  for (const char* option : {"--control-port", "--anthropic-port", "--openai-port", "--compat-port", "--intercept-port"}) {
    // Every port option must read as a number. An empty value left by a trailing option makes the
    // whole answer nothing.
    const auto number = portValue(values.at(option));
    if (!number) return std::nullopt;
    ports[option] = *number;
  }
  const std::vector<int> listening = listeningPorts(pid);
  int control = ports.at("--control-port");
  // For example, with the anthropic, openai and intercept ports at 8917, 8918 and 8919, compat at
  // 0 and listeners on {8917, 8918, 8919, 40123}, the only unnamed port is 40123, and that becomes
  // the control port.
  if (control == 0) {
    // Any free port: the one listening port no other listener was given.
    std::vector<int> others;
    for (const int port : listening) {
      const bool named = std::any_of(ports.begin(), ports.end(), [&](const auto& entry) { return entry.second == port; });
      if (!named) others.push_back(port);
    }
    if (others.size() != 1) return std::nullopt;
    control = others.front();
  }
  // A control port taken from the command line counts only if `pid` listens there.
  if (std::find(listening.begin(), listening.end(), control) == listening.end()) return std::nullopt;
  return control;
}

std::optional<DaemonLaunch> daemonLaunch(pid_t pid) {
  std::vector<std::string> args = commandLine(pid);
  std::error_code error;
  const fs::path workDir = fs::read_symlink(procPath(pid) + "/cwd", error);
  if (args.empty() || error) return std::nullopt;
  DaemonLaunch launch;
  launch.workDir = workDir.string();
  launch.program = fs::read_symlink(procPath(pid) + "/exe", error).string();
  // Rebuilt since it started: the file at its path is the program now.
  if (launch.program.ends_with(" (deleted)")) launch.program.resize(launch.program.size() - 10);
  // The path operator keeps args.front() as it is when absolute and joins it to the working
  // directory when relative.
  if (error || launch.program.empty()) launch.program = (workDir / args.front()).string();
  // Parsed before the program name is erased, because optionValues skips index 0.
  launch.options = optionValues(args);
  args.erase(args.begin());
  launch.args = std::move(args);
  return launch;
}

}  // namespace velmora
