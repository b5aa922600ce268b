#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmora {

inline constexpr std::string_view kObserverUsage =
    "usage: velmora-observe --request <file> --response <file>\n"
    "                       [--path <url-path>] [--app <name>] [--non-streaming]\n";

// What the command line asks the observer to replay.
struct ObserverOptions {
  std::string request_file;
  std::string response_file;
  // Empty: the bodies tell the protocol.
  std::string path;
  std::string app = "unknown";
  bool non_streaming = false;
};

// Reads the arguments after the program name. Absent on a usage error: an
// argument that is no option name, or an empty request or response file name.
std::optional<ObserverOptions> parseObserverArgs(const std::vector<std::string>& args);

}  // namespace velmora
