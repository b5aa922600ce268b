/*
 * Locates, reads and writes the command-line tool's settings file. configPath chooses the file,
 * and readSmallFile brings in at most kConfigFileLimit bytes. parseConfigLines then applyConfig
 * turn that text into a CliConfig laid over its defaults. loadConfig reports a missing file or
 * problems on stderr, while peekConfig stays quiet. saveConfig writes what renderConfig produces,
 * and renderConfig passes paths and app names through quoteScalar so the parser reads the same
 * values back.
 */
#include "cli/cli_config.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <system_error>

#include "cli/config_parser.h"
#include "cli/small_file.h"

namespace velmora {

namespace fs = std::filesystem;

namespace {

// A hand-written configuration is a few hundred bytes; anything near this is
// not one.
constexpr size_t kConfigFileLimit = size_t{1} << 20;

}  // namespace

std::string homeDir() {
  const char* home = std::getenv("HOME");
  // An unset HOME gives /tmp, but a set and empty HOME is returned as is, which makes configPath a
  // relative .config path.
  return home != nullptr ? home : "/tmp";
}

std::string configPath() {
  // VELMORA_CLI_CONFIG is taken whenever it is set, even when empty, while an empty
  // XDG_CONFIG_HOME falls through to the home directory.
  if (const char* explicitPath = std::getenv("VELMORA_CLI_CONFIG"); explicitPath != nullptr) return explicitPath;
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg != nullptr && *xdg != '\0') {
    return (fs::path(xdg) / "velmora" / "velmora.yaml").string();
  }
  return (fs::path(homeDir()) / ".config" / "velmora" / "velmora.yaml").string();
}

bool loadConfig(CliConfig& config, bool reportMissing) {
  const std::string path = configPath();
  const SmallFile file = readSmallFile(path, kConfigFileLimit);
  if (file.missing) {
    if (reportMissing) std::cerr << "no configuration at " << path << " — run `velmora setup` first\n";
    return false;
  }
  if (!file.error.empty()) {
    std::cerr << "cannot read " << path << ": " << file.error << '\n';
    return false;
  }

  std::vector<std::string> problems;
  const ConfigEntries entries = parseConfigLines(file.text, problems);
  // config is assigned before the problem check, so a false result still leaves the defaults plus
  // every valid entry; runSetup ignores the result and builds on exactly that.
  config = applyConfig(entries, problems);
  if (problems.empty()) return true;
  std::cerr << path << " has problems:\n";
  for (const std::string& problem : problems) std::cerr << "  " << problem << '\n';
  return false;
}

bool configFileMissing() { return readSmallFile(configPath(), kConfigFileLimit).missing; }

CliConfig peekConfig(bool& found) {
  const SmallFile file = readSmallFile(configPath(), kConfigFileLimit);
  // Unlike loadConfig, a file that parses with problems still counts as found here, and its
  // problems are dropped unseen.
  found = !file.missing && file.error.empty();
  if (!found) return CliConfig();
  std::vector<std::string> problems;
  return applyConfig(parseConfigLines(file.text, problems), problems);
}

std::string renderConfig(const CliConfig& config) {
  std::string out = "# Velmora CLI configuration. `velmora help config` documents every key.\n";
  out += "mode: " + config.mode + "\n";
  if (!config.model_dir.empty()) out += "model_dir: " + quoteScalar(config.model_dir) + "\n";
  if (!config.endpoint_url.empty()) out += "endpoint_url: " + quoteScalar(config.endpoint_url) + "\n";
  out += "anthropic_port: " + std::to_string(config.anthropic_port) + "\n";
  out += "openai_port: " + std::to_string(config.openai_port) + "\n";
  out += "control_port: " + std::to_string(config.control_port) + "\n";
  if (!config.state_dir.empty()) out += "state_dir: " + quoteScalar(config.state_dir) + "\n";
  out += std::string("names: ") + (config.names ? "true" : "false") + "\n";
  if (!config.intercept_apps.empty()) {
    out += "intercept_apps: [";
    for (size_t i = 0; i < config.intercept_apps.size(); ++i) {
      if (i > 0) out += ", ";
      out += quoteScalar(config.intercept_apps[i]);
    }
    out += "]\n";
    // intercept_port is written only alongside a non-empty app list, so without one a reload gets
    // its default 8903.
    out += "intercept_port: " + std::to_string(config.intercept_port) + "\n";
  }
  return out;
}

bool saveConfig(const CliConfig& config) {
  const std::string path = configPath();
  const fs::path parent = fs::path(path).parent_path();
  std::error_code error;
  if (!parent.empty()) fs::create_directories(parent, error);
  if (error) {
    std::cerr << "could not create " << parent.string() << ": " << error.message() << '\n';
    return false;
  }
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << renderConfig(config);
  out.close();
  // Checked after close, so a failed final flush counts as a failed write too.
  if (!out) {
    std::cerr << "could not write " << path << '\n';
    return false;
  }
  std::cout << "wrote " << path << '\n';
  return true;
}

}  // namespace velmora
