/*
 * Reads flags left to right into ObserverOptions: --non-streaming stands alone, each other known
 * flag takes the next argument as its value, and a repeated flag keeps its last value.
 */
#include "observer/observer_options.h"

#include <cstddef>

namespace velmora {

std::optional<ObserverOptions> parseObserverArgs(const std::vector<std::string>& args) {
  ObserverOptions options;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "--non-streaming") {
      options.non_streaming = true;
      continue;
    }
    std::string* target = nullptr;
    if (arg == "--request") {
      target = &options.request_file;
    } else if (arg == "--response") {
      target = &options.response_file;
    } else if (arg == "--path") {
      target = &options.path;
    } else if (arg == "--app") {
      target = &options.app;
    } else {
      // Anything else, such as "--request=q", "--req" or a stray value, is a usage error.
      return std::nullopt;
    }
    // The value is the next argument whatever it looks like; none left means empty.
    *target = i + 1 < args.size() ? args[++i] : std::string();
  }
  // Checked only after the loop, so flags may come in any order; a trailing --request or
  // --response with no value also ends here, empty.
  if (options.request_file.empty() || options.response_file.empty()) return std::nullopt;
  return options;
}

}  // namespace velmora
