#pragma once

#include <string>

#include "cli/cli_config.h"

namespace velmora {

// Asks one question on the terminal; the default on an empty answer or at
// the end of input.
std::string promptLine(const std::string& label, const std::string& defaultValue);

int runSetup();
int restartDaemon(const CliConfig& config, const std::string& argv0);
int setMode(CliConfig& config, const std::string& mode, const std::string& argv0);
int showStats(const CliConfig& config);
int showLog(const CliConfig& config);
int showConfig(const CliConfig& config);

}  // namespace velmora
