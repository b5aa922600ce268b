#pragma once

#include <sys/types.h>

#include <optional>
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

// The control port of the velmorad `pid`, as its command line sets it, when
// `pid` listens there.
std::optional<int> daemonControlPort(pid_t pid);

}  // namespace velmora
