#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "proxy/client_apps.h"

namespace velmora {

// Where one provider listener forwards to.
struct Upstream {
  std::string host;
  uint16_t port = 443;
  bool tls = true;
};

// The daemon's command line after parsing and checking, defaults filled in.
struct DaemonOptions {
  uint16_t anthropicPort = 8917;
  uint16_t openaiPort = 8918;
  uint16_t controlPort = 8902;
  uint16_t compatPort = 0;  // 0: no OpenAI-compatible listener
  uint16_t interceptPort = 8919;
  std::string stateDir;  // empty: resolveStateDir() decides
  std::string anthropicUpstream;
  std::string openaiUpstream;
  std::string compatUpstream;
  std::string detector = "local";  // checked by start-up
  std::string velmoraUrl = "http://127.0.0.1:8080";
  bool names = false;
  bool protect = false;
  bool quiet = false;
  std::string modelDir;
  std::string modelHeads = "auto";
  int32_t modelThreads = 0;  // 0: the model detector's own default
  std::string modelEndpoint;
  double modelEndpointThreshold = 0.7;
  std::string intercept;  // comma-separated catalogue ids, as given
  // How long the provider listeners wait on a silent upstream, each wait
  // apart. No option sets it; the tests' build of the program shortens it.
  uint64_t upstreamTimeoutSeconds = 600;
  // The catalogue entries named by intercept, in the order given; an id named
  // twice is here twice.
  std::vector<ClientApp> selectedApps;
};

// Why the daemon must not start: the text for standard error (usage text or
// one message line) and the process exit status. Exit status 0 is the help
// the user asked for, which goes to standard output.
struct CommandLineError {
  std::string message;
  int exitStatus = 2;
};

// Reads argv[1..argc) into options and runs the checks that need nothing but
// the options. Never prints and never exits: the caller writes the message.
std::variant<DaemonOptions, CommandLineError> parseDaemonOptions(int argc, const char* const* argv);

// The whole usage text, every line ended by a line feed.
std::string_view daemonUsageText();

// Host, port and TLS flag of an upstream URL; the path is dropped. A
// bracketed IPv6 literal is the host with its brackets. Throws
// std::invalid_argument when the port part is not a number from 0 to 65535
// or the literal's ']' is missing.
Upstream parseUpstreamUrl(std::string_view url, std::string_view defaultHost);

// Why an upstream URL is refused: credentials before the host, or anything
// after the host and port but a lone "/". The text names neither the
// credentials nor the path; nothing when the URL is acceptable or has no host.
std::optional<std::string> upstreamUrlProblem(std::string_view url);

// Comma-separated items with every white-space byte removed; empty items are
// skipped.
std::vector<std::string> splitList(std::string_view text);

// The state directory when none is given on the command line, from
// VELMORA_STATE_DIR, XDG_DATA_HOME, HOME or the working directory. Throws
// std::filesystem::filesystem_error when HOME is unset and the working
// directory cannot be determined.
std::filesystem::path resolveStateDir();

// The state directory of these options, created with every missing parent
// (mode 0700 for each directory made here; an existing directory is left as
// it is). Fails with exit status 1.
std::variant<std::filesystem::path, CommandLineError> prepareStateDir(const DaemonOptions& options);

// A path in double quotes, with double quotes and backslashes inside escaped.
std::string quotedPath(std::string_view path);

}  // namespace velmora
