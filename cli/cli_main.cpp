/*
 * Turns the command line into one command and its exit status. dispatch takes the command and up
 * to two operands from argv. It answers help and setup before any configuration is read, then
 * loads the configuration for every other command and routes to it. runCli turns any exception
 * into a message on stderr and status 1.
 */
#include "cli/cli_main.h"

#include <exception>
#include <iostream>
#include <string>

#include "cli/cli_commands.h"
#include "cli/cli_config.h"
#include "cli/daemon_control.h"
#include "cli/help_text.h"
#include "cli/model_commands.h"
#include "cli/status_report.h"

namespace velmora {

namespace {

int dispatch(int argc, char** argv) {
  const std::string argv0 = argc > 0 ? argv[0] : "velmora";
  const std::string command = argc > 1 ? argv[1] : "help";
  // Missing operands become empty strings, and anything after the second operand is ignored;
  // setMode treats an empty operand as a request to show the current mode.
  const std::string a = argc > 2 ? argv[2] : "";
  const std::string b = argc > 3 ? argv[3] : "";

  if (command == "help" || command == "--help" || command == "-h") {
    std::string text;
    if (!helpText(a, text)) {
      std::cerr << "no help topic `" << a << "` — topics: config, modes, model, ports, routing\n";
      return 2;
    }
    std::cout << text;
    return 0;
  }
  if (command == "setup") return runSetup();

  CliConfig config;
  // The readers of the daemon and `stop` need no file: without one they go
  // to the daemon the defaults describe, the one `make run` starts.
  const bool needsNoFile = command == "status" || command == "stats" || command == "log" || command == "stop";
  // With no file, the four readers run on the defaults and every other command fails in
  // loadConfig; a file with problems stops every command here with status 1.
  if (!(needsNoFile && configFileMissing()) && !loadConfig(config, true)) return 1;
  if (command == "start") return startDaemon(config, argv0);
  if (command == "stop") return stopDaemon(config);
  if (command == "restart") return restartDaemon(config, argv0);
  if (command == "status") return printStatus(config);
  if (command == "stats") return showStats(config);
  if (command == "log") return showLog(config);
  if (command == "config") return showConfig(config);
  if (command == "model") return runModelCommand(config, a, b);
  if (command == "mode") return setMode(config, a, argv0);
  std::cerr << "unknown command `" << command << "` — `velmora help` lists them\n";
  return 2;
}

}  // namespace

int runCli(int argc, char** argv) {
  try {
    return dispatch(argc, argv);
  } catch (const std::exception& e) {
    // Standard output is flushed first so that what a command already printed appears before the
    // error.
    std::cout.flush();
    std::cerr << e.what() << '\n';
  } catch (...) {
    std::cerr << "unexpected failure\n";
  }
  return 1;
}

}  // namespace velmora
