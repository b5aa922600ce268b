#include "cli/mode_restart.h"

#include <cstdlib>
#include <iostream>
#include <optional>
#include <string_view>
#include <vector>

#include "cli/daemon_control.h"
#include "cli/daemon_process.h"

namespace velmora {

namespace {

// What the new daemon is started with: the configuration on the running
// one's ports, and its upstreams after the configuration's arguments.
struct KeptRun {
  CliConfig config;
  std::vector<std::string> moreArgs;
};

// A port as the daemon reads one; nothing for 0, which names no port.
std::optional<int> portNumber(const std::string& text) {
  char* end = nullptr;
  const long value = std::strtol(text.c_str(), &end, 10);
  if (end == text.c_str() || value <= 0 || value > 65535) return std::nullopt;
  return static_cast<int>(value);
}

// The port the status document gives the listener for `app`.
std::optional<int> statusPort(const FoundDaemon& found, std::string_view app) {
  if (found.kind != FoundDaemon::Kind::Velmorad) return std::nullopt;
  for (const nlohmann::json& listener : found.status.at("listeners")) {
    if (!listener.is_object() || listener.value("app", "") != app) continue;
    const auto port = listener.find("port");
    if (port != listener.end() && port->is_number_unsigned()) return portNumber(std::to_string(port->get<uint64_t>()));
  }
  return std::nullopt;
}

// The ports it listens on, as its status says (a port given as 0 was bound
// to one) or else as its command line does.
KeptRun keptRun(const CliConfig& config, const FoundDaemon& found, const DaemonLaunch& launch) {
  KeptRun kept{config, {}};
  const auto port = [&](std::string_view app, const char* option) {
    if (const auto listening = statusPort(found, app)) return listening;
    return portNumber(launch.options.at(option));
  };
  if (const auto anthropic = port("anthropic-client", "--anthropic-port")) kept.config.anthropic_port = *anthropic;
  if (const auto openai = port("openai-client", "--openai-port")) kept.config.openai_port = *openai;
  kept.config.control_port = found.controlPort;
  for (const char* option : {"--anthropic-upstream", "--openai-upstream"}) {
    if (const auto given = launch.options.find(option); given != launch.options.end()) {
      kept.moreArgs.insert(kept.moreArgs.end(), {option, given->second});
    }
  }
  const auto compatUpstream = launch.options.find("--compat-upstream");
  const auto compat = port("compat-client", "--compat-port");
  if (compat && compatUpstream != launch.options.end()) {
    kept.moreArgs.insert(kept.moreArgs.end(),
                         {"--compat-port", std::to_string(*compat), "--compat-upstream", compatUpstream->second});
  }
  return kept;
}

bool ownDaemon(FoundDaemon::Kind kind) {
  return kind == FoundDaemon::Kind::Velmorad || kind == FoundDaemon::Kind::TokenRefused ||
         kind == FoundDaemon::Kind::Silent;
}

// Starts the daemon of before with its own program, arguments and working
// directory, in its state directory whatever this tool's environment names.
int startAgain(const CliConfig& config, const DaemonLaunch& before) {
  CliConfig previous = config;
  previous.mode = "watch";
  for (const std::string& arg : before.args) {
    if (arg == "--protect") previous.mode = "protect";
  }
  std::vector<std::string> args = before.args;
  if (!before.options.contains("--state-dir")) args.insert(args.end(), {"--state-dir", stateDir(config).string()});
  return launchDaemon(previous, before.program, args, before.workDir);
}

}  // namespace

int restartInMode(const CliConfig& config, const FoundDaemon& found, const std::string& argv0) {
  // Read while it runs: once stopped, the process table has nothing of it.
  const std::optional<DaemonLaunch> before =
      ownDaemon(found.kind) && found.pid > 0 ? daemonLaunch(found.pid) : std::nullopt;
  if (!before) {
    const int stopped = stopDaemon(config);
    return stopped != 0 ? stopped : startDaemon(config, argv0);
  }
  const KeptRun kept = keptRun(config, found, *before);
  const int stopped = stopDaemon(config);
  if (stopped != 0) return stopped;
  const int started = startDaemon(kept.config, argv0, kept.moreArgs);
  if (started == 0) {
    if (kept.config.anthropic_port != config.anthropic_port || kept.config.openai_port != config.openai_port) {
      std::cout << "kept the ports it ran on, where your tools point: " << kept.config.anthropic_port
                << " for Anthropic clients, " << kept.config.openai_port
                << " for OpenAI clients (`velmora restart` moves it to the configured " << config.anthropic_port
                << " and " << config.openai_port << ")\n";
    }
    return 0;
  }
  // A daemon still coming up holds the state directory and the ports: it is
  // left to come up, and nothing is started beside it.
  if (findDaemon(kept.config).kind != FoundDaemon::Kind::Nothing) return started;
  std::cout.flush();
  std::cerr << "mode " << config.mode << " did not take effect; the velmorad that ran before starts again, as it was:\n";
  startAgain(kept.config, *before);
  return 1;
}

}  // namespace velmora
