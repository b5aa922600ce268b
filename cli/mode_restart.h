#pragma once

#include <string>

#include "cli/cli_config.h"
#include "cli/daemon_finder.h"

namespace velmora {

// Restarts `found`, the daemon that answers for `config`, in `config`'s mode.
// The state directory's own daemon keeps the ports and upstreams it runs
// with, so that the tools pointed at it still reach it; when the new one
// does not come up, the one before is started again as it was.
int restartInMode(const CliConfig& config, const FoundDaemon& found, const std::string& argv0);

}  // namespace velmora
