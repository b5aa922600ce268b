#pragma once

#include <sys/types.h>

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

// This configuration's daemon, or what answers on its control port instead.
// Its daemon is known by what no stale file can fake: the velmorad holding
// the state directory's lock, and a control port that takes the state
// directory's token, wherever that port is.
struct FoundDaemon {
  enum class Kind {
    Nothing,       // no daemon of this state directory, and no answer on the control port
    NotVelmorad,   // something answers the control port, but not as a velmorad does
    TokenRefused,  // a velmorad answers the control port but refuses the state directory's token
    Velmorad,      // a velmorad took the token; its status document came
    Silent,        // the velmorad holding the state directory answers with its token on no port
  };
  Kind kind = Kind::Nothing;
  std::string why;        // for NotVelmorad: what gave it away
  nlohmann::json status;  // for Velmorad: its status document
  int controlPort = 0;    // where it answered; the configured port unless a Velmorad answered elsewhere
  pid_t pid = 0;          // the velmorad's process when known (for NotVelmorad, 0)
  bool holdsStateDir = false;  // `pid` holds the state directory's lock: this configuration's daemon
};

FoundDaemon findDaemon(const CliConfig& config);

// Object, "mode" monitor or protect, "listeners" a list, "state_dir" a text.
bool isStatusDocument(const nlohmann::json& document);

std::vector<std::string> daemonArgs(const CliConfig& config);
std::string findDaemonBinary(const std::string& argv0);

void printDashboardLine(int controlPort);

int startDaemon(const CliConfig& config, const std::string& argv0);
int stopDaemon(const CliConfig& config);

}  // namespace velmora
