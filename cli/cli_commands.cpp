#include "cli/cli_commands.h"

#include <iostream>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>

#include "cli/daemon_control.h"
#include "cli/mode_restart.h"
#include "observe/provider_error.h"

namespace velmora {

using nlohmann::json;

namespace {

bool isMode(const std::string& text) { return text == "off" || text == "watch" || text == "protect"; }

// A yes or no as the configuration file reads `names`.
std::optional<bool> yesOrNo(const std::string& text) {
  if (text == "yes" || text == "true" || text == "on") return true;
  if (text == "no" || text == "false" || text == "off") return false;
  return std::nullopt;
}

// The document at `path` from this configuration's daemon, found as
// `status` finds it; a discarded value when it did not come or parse.
// Nothing when no such daemon answers: then what `status` would say of it
// is printed, and `exitStatus` set.
std::optional<json> readDocument(const CliConfig& config, const std::string& path, int& exitStatus) {
  const FoundDaemon found = findDaemon(config);
  switch (found.kind) {
    case FoundDaemon::Kind::Nothing:
      std::cout << "not running\n";
      exitStatus = 0;
      return std::nullopt;
    case FoundDaemon::Kind::NotVelmorad:
    case FoundDaemon::Kind::OtherVelmorad:
    case FoundDaemon::Kind::Silent:
      std::cerr << notOurDaemonLine(config, found) << '\n';
      exitStatus = 1;
      return std::nullopt;
    case FoundDaemon::Kind::TokenRefused:
    case FoundDaemon::Kind::Velmorad:
      break;
  }
  const ControlReply reply = fetchFromDaemon(config, found.pid, found.controlPort, path);
  return json::parse(reply.body, nullptr, /*allow_exceptions=*/false);
}

}  // namespace

std::string promptLine(const std::string& label, const std::string& defaultValue) {
  std::cout << label;
  if (!defaultValue.empty()) std::cout << " [" << defaultValue << "]";
  std::cout << ": " << std::flush;
  std::string line;
  if (!std::getline(std::cin, line) || line.empty()) return defaultValue;
  return line;
}

int runSetup() {
  CliConfig config;
  loadConfig(config, false);
  std::cout << "Velmora CLI setup — Enter keeps the value in brackets.\n\n";

  std::string mode = promptLine("Mode (off / watch / protect)", config.mode);
  while (!isMode(mode)) {
    std::cout << "  `" << mode << "` is not a mode. `velmora help modes` explains them.\n";
    mode = promptLine("Mode (off / watch / protect)", config.mode);
  }
  config.mode = mode;

  const std::string detectionDefault =
      !config.model_dir.empty() ? config.model_dir : !config.endpoint_url.empty() ? config.endpoint_url : "none";
  const std::string detection =
      promptLine("Detection: path to a model bundle, a self-hosted engine URL, or `none`", detectionDefault);
  config.model_dir.clear();
  config.endpoint_url.clear();
  if (detection.starts_with("http")) {
    config.endpoint_url = detection;
  } else if (detection != "none") {
    config.model_dir = detection;
  }

  // The name lists are on unless the user says no, and the user is asked.
  const std::string namesLabel = "Find names and cities on this device (yes / no)";
  std::string names = promptLine(namesLabel, config.names ? "yes" : "no");
  while (!yesOrNo(names)) {
    std::cout << "  `" << names << "` is neither yes nor no.\n";
    names = promptLine(namesLabel, config.names ? "yes" : "no");
  }
  config.names = *yesOrNo(names);

  if (config.mode == "protect" && config.model_dir.empty() && config.endpoint_url.empty()) {
    std::cout << "\nProtect without a model falls back to the pattern floor — much\n"
                 "weaker. `velmora help model` explains how to get one.\n\n";
  }
  if (!saveConfig(config)) return 1;
  // Made now as the daemon makes it, owner-only: a directory left for later
  // could be made first by someone else, or open to all under a wide umask.
  createStateDir(config);
  std::cout << "next: `velmora start`, then `velmora help ports` to route your tools.\n";
  return 0;
}

int restartDaemon(const CliConfig& config, const std::string& argv0) {
  const int stopped = stopDaemon(config);
  return stopped != 0 ? stopped : startDaemon(config, argv0);
}

int setMode(CliConfig& config, const std::string& mode, const std::string& argv0) {
  if (mode.empty()) {
    std::cout << "mode: " << config.mode << " — `velmora mode off|watch|protect` changes it\n";
    return 0;
  }
  if (!isMode(mode)) {
    std::cerr << "usage: velmora mode off|watch|protect\n";
    return 2;
  }
  config.mode = mode;
  if (!saveConfig(config)) return 1;
  // This configuration's daemon, wherever it answers, or whatever holds its port.
  const FoundDaemon found = findDaemon(config);
  const bool running = found.kind != FoundDaemon::Kind::Nothing;
  if (mode == "off") return running ? stopDaemon(config) : 0;
  return running ? restartInMode(config, found, argv0) : startDaemon(config, argv0);
}

int showStats(const CliConfig& config) {
  int exitStatus = 0;
  const std::optional<json> read = readDocument(config, "/v1/stats", exitStatus);
  if (!read) return exitStatus;
  const json& stats = *read;
  if (stats.is_discarded()) {
    std::cerr << "could not read /v1/stats\n";
    return 1;
  }
  std::ostringstream out;
  out << "requests:            " << stats.value("requests", int32_t{0}) << '\n'
      << "entities protected:  " << stats.value("entities_protected", int32_t{0}) << '\n'
      << "blocked requests:    " << stats.value("blocked_requests", int32_t{0}) << '\n'
      << "failed requests:     " << stats.value("failed_requests", int32_t{0}) << '\n'
      << "cost (list prices):  $" << static_cast<double>(stats.value("cost_micros", int64_t{0})) / 1000000 << '\n';
  // What these totals leave out is said, never left to be guessed.
  if (const int64_t unpriced = stats.value("unpriced_requests", int64_t{0}); unpriced > 0) {
    out << "not priced:          " << unpriced << " requests of models without a list price, left out of the cost\n";
  }
  if (const int64_t waiting = stats.value("records_waiting", int64_t{0}); waiting > 0) {
    out << "not yet counted:     " << waiting << " records waiting for the metrics database\n";
  }
  if (const int64_t dropped = stats.value("records_dropped", int64_t{0}); dropped > 0) {
    out << "not counted:         " << dropped << " records lost (the metrics database did not take them)\n";
  }
  std::cout << out.str();
  return 0;
}

int showLog(const CliConfig& config) {
  int exitStatus = 0;
  const std::optional<json> read = readDocument(config, "/v1/transcript", exitStatus);
  if (!read) return exitStatus;
  const json& transcript = *read;
  if (transcript.is_discarded()) {
    std::cerr << "could not read /v1/transcript\n";
    return 1;
  }
  const json entries = transcript.value("entries", json::array());
  if (entries.is_null() || entries.empty()) {
    std::cout << "no requests yet (the transcript is RAM-only and empties on restart)\n";
    return 0;
  }
  std::ostringstream out;
  for (const json& entry : entries) {
    out << entry.value("app", "?") << "  " << entry.value("model", "") << "  " << entry.value("outcome", "") << "  "
        << entry.value("duration_ms", int32_t{0}) << " ms";
    // An error answer says so with its status and what was said, as one
    // printable line: the words come from the provider.
    const int32_t status = entry.value("status", int32_t{0});
    if (status >= 400) {
      std::string said = entry.value("error_message", "");
      if (said.empty()) said = entry.value("reason", "");
      out << "  " << status;
      said = oneLineMessage(said);
      if (!said.empty()) out << " " << said;
    } else if (const std::string said = oneLineMessage(entry.value("error_message", "")); !said.empty()) {
      // Sent as a 200, but the answer did not end whole: the message says why.
      out << "  failed: " << said;
    }
    out << '\n';
  }
  std::cout << out.str();
  return 0;
}

int showConfig(const CliConfig& config) {
  std::cout << "file: " << configPath() << "\n\n" << renderConfig(config);
  return 0;
}

}  // namespace velmora
