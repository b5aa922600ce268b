#pragma once

#include "cli/cli_config.h"

namespace velmora {

// The `status` command: what runs, in which mode, with which engine.
int printStatus(const CliConfig& config);

}  // namespace velmora
