#pragma once

#include <filesystem>
#include <functional>

#include "daemon/daemon_options.h"

namespace velmora {

// velmorad from its command line to its exit status: checks the options,
// creates the state directory, builds and wires every server, runs the event
// loop until SIGINT or SIGTERM and takes everything down again.
// `adjust`, when given, changes the parsed options before anything is
// started: the tests' build of the program shortens waits with it.
int runDaemon(int argc, const char* const* argv, const std::function<void(DaemonOptions&)>& adjust = {});

// Everything after the state directory exists, on the calling thread, for
// options that parseDaemonOptions accepted. 0 after a signal, 1 when
// start-up or the event loop fails.
int serveDaemon(const DaemonOptions& options, const std::filesystem::path& stateDir);

}  // namespace velmora
