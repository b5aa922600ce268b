#pragma once

#include <sys/types.h>

#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace velmora {

// What the process table says of a running daemon: facts a stale file in the
// state directory cannot fake. Each reads /proc and returns nothing (or
// false) when it cannot be read.

// The file name of the program `pid` runs, e.g. "velmorad".
std::string programName(pid_t pid);

// `pid` runs a velmorad.
bool isDaemonProcess(pid_t pid);

// The TCP ports `pid` listens on.
std::vector<int> listeningPorts(pid_t pid);

// The processes listening on TCP `port`, other than this one.
std::vector<pid_t> processesListeningOn(int port);

// `pid` runs as this process's effective user.
bool runsAsThisUser(pid_t pid);

// The inodes of the sockets listening on TCP `port` in this process's
// network namespace (the ones a connection to it can reach), when every one
// of them is a socket `pid` has open; nothing when there is none or one is
// not `pid`'s.
std::optional<std::set<std::string>> listenersOwnedBy(pid_t pid, int port);

// The control port of the velmorad `pid`, as its command line sets it, when
// `pid` listens there.
std::optional<int> daemonControlPort(pid_t pid);

// How a velmorad was started: enough to start it again as it was.
struct DaemonLaunch {
  std::string program;            // its executable
  std::vector<std::string> args;  // its arguments after the program
  std::string workDir;            // where relative paths among them lead
  // Each option that takes a value, with the last value given; the ports
  // the daemon chooses itself when not given.
  std::map<std::string, std::string> options;
};

// Read from the process table; nothing when `pid` is gone or unreadable.
std::optional<DaemonLaunch> daemonLaunch(pid_t pid);

}  // namespace velmora
