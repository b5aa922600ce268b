#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

#include "cli/cli_config.h"
#include "cli/daemon_finder.h"

namespace velmora {

std::filesystem::path defaultStateDir();
std::filesystem::path stateDir(const CliConfig& config);
// The state directory, created with its parents as velmorad creates them,
// owner-only whatever the umask; one of this user's that is already there is
// made owner-only too. Throws when the path is empty or cannot be made.
std::filesystem::path createStateDir(const CliConfig& config);
std::filesystem::path modelsDir(const CliConfig& config);
// Creates `dir` and its missing parents with mode 0700; an existing
// directory is left as it is. Throws std::filesystem::filesystem_error.
void createPrivateDirectories(const std::filesystem::path& dir);
std::filesystem::path pidFilePath(const CliConfig& config);

// The first line of control.token without its surrounding white space;
// empty when the file is missing, empty or not a small regular file.
std::string readControlToken(const CliConfig& config);

// The health probe answered. Throws when the port took the connection but
// gave no answer in time: a hung daemon must not pass for a stopped one.
bool daemonHealthy(const CliConfig& config);

std::vector<std::string> daemonArgs(const CliConfig& config);
std::string findDaemonBinary(const std::string& argv0);

void printDashboardLine(int controlPort);

// `moreArgs` follow the configuration's on the daemon's command line.
int startDaemon(const CliConfig& config, const std::string& argv0, const std::vector<std::string>& moreArgs = {});
// Runs `program` with `args` detached as the daemon of `config`'s state
// directory, in `workDir` (empty: here): its streams in the state
// directory's log, its pid in the record; waits until it answers on
// `config.control_port` and says so, or says why it did not.
int launchDaemon(const CliConfig& config, const std::string& program, const std::vector<std::string>& args,
                 const std::string& workDir);
int stopDaemon(const CliConfig& config);

}  // namespace velmora
