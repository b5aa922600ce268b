#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace velmora {

// The command-line tool's settings, as kept in velmora.yaml.
struct CliConfig {
  std::string mode = "watch";
  std::string model_dir;
  std::string endpoint_url;
  int32_t anthropic_port = 8900;
  int32_t openai_port = 8901;
  int32_t control_port = 8902;
  std::string state_dir;  // empty: the default state directory
  bool names = true;
  std::vector<std::string> intercept_apps;
  int32_t intercept_port = 8903;
};

std::string homeDir();
std::string configPath();

// Reads, parses and validates the file into `config` (which then holds the
// defaults plus every entry that passed); true when read without problems.
bool loadConfig(CliConfig& config, bool reportMissing);
// No file at configPath().
bool configFileMissing();
// The file's settings over the defaults, saying nothing: entries with
// problems are left out, and no file gives the defaults. Whether a file was
// read is in `found`.
CliConfig peekConfig(bool& found);
// Writes the file whole and says so; false (with a message) when it could not.
bool saveConfig(const CliConfig& config);
std::string renderConfig(const CliConfig& config);

}  // namespace velmora
