#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "cli/cli_config.h"

namespace velmora {

// One parsed `key: value` line.
struct ConfigEntry {
  std::string value;               // the unquoted scalar; empty for a list
  std::vector<std::string> items;  // list items, trimmed, unquoted, empties dropped
  bool is_list = false;
  int32_t line = 0;  // 1-based physical line
};

// By key, in byte order: the validator reports in this order.
using ConfigEntries = std::map<std::string, ConfigEntry>;

ConfigEntries parseConfigLines(const std::string& text, std::vector<std::string>& problems);
// The defaults with every valid entry applied; each rejected entry adds a problem.
CliConfig applyConfig(const ConfigEntries& entries, std::vector<std::string>& problems);

std::string trimBlanks(const std::string& text);
std::string unquoteScalar(const std::string& text);
std::string quoteScalar(const std::string& text);
std::string suggestKey(const std::string& key);
int editDistance(const std::string& a, const std::string& b);

}  // namespace velmora
