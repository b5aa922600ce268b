#pragma once

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "cli/cli_config.h"

namespace velmora {

std::filesystem::path defaultStateDir();
std::filesystem::path stateDir(const CliConfig& config);
// The state directory, created with its parents; throws when the path is
// empty or cannot be made.
std::filesystem::path createStateDir(const CliConfig& config);
std::filesystem::path modelsDir(const CliConfig& config);
std::filesystem::path pidFilePath(const CliConfig& config);

// The first line of control.token without its surrounding white space;
// empty when the file is missing, empty or not a small regular file.
std::string readControlToken(const CliConfig& config);

// The health probe answered. Throws when the port took the connection but
// gave no answer in time: a hung daemon must not pass for a stopped one.
bool daemonHealthy(const CliConfig& config);

// An authenticated GET with the state directory's token; throws on a
// time-out as `daemonHealthy` does, else the body of a 200 answer or empty.
std::string controlDocument(const CliConfig& config, const std::string& path);

// What answers on the configured control port, told apart by the status
// document that only a velmorad writes.
struct FoundDaemon {
  enum class Kind {
    Nothing,       // the health probe got no answer
    NotVelmorad,   // something answers, but not as a velmorad does
    TokenRefused,  // a velmorad, by its health answer, that refuses this state directory's token
    Velmorad,      // a velmorad whose status document came
  };
  Kind kind = Kind::Nothing;
  std::string why;          // for NotVelmorad: what gave it away
  nlohmann::json status;    // for Velmorad: its status document
};

FoundDaemon findDaemon(const CliConfig& config);

// Object, "mode" monitor or protect, "listeners" a list, "state_dir" a text.
bool isStatusDocument(const nlohmann::json& document);

std::vector<std::string> daemonArgs(const CliConfig& config);
std::string findDaemonBinary(const std::string& argv0);

void printDashboardLine(const CliConfig& config);

int startDaemon(const CliConfig& config, const std::string& argv0);
int stopDaemon(const CliConfig& config);

}  // namespace velmora
