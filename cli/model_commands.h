/*
 * Declares the `velmora model` subcommands; each returns an exit status, and runModelCommand
 * dispatches on the action word.
 */
#pragma once

#include <string>

#include "cli/cli_config.h"

namespace velmora {

int listModels(const CliConfig& config);
int fetchModel(const CliConfig& config, const std::string& variantWord);
int useModel(CliConfig& config, const std::string& idOrPath);

// `velmora model A B`.
int runModelCommand(CliConfig& config, const std::string& action, const std::string& argument);

}  // namespace velmora
