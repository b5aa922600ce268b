/*
 * Turns velmorad's argument vector into a checked DaemonOptions, or into a CommandLineError that
 * carries the text and exit status, and creates the state directory those options name.
 * parseDaemonOptions walks the arguments once, reading values through small readers that return
 * nothing instead of throwing. It then runs the checks that span several options: exclusive and
 * paired options, URL shape through upstreamUrlProblem and parseUpstreamUrl, and intercept ids
 * through splitList and the client-app catalogue. prepareStateDir is a separate later step; it
 * falls back to the environment when no directory was given and creates the directory with
 * makeDirectories.
 */
#include "daemon/daemon_options.h"

#include <sys/stat.h>
#include <sys/types.h>

#include <cerrno>
#include <cstdlib>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <utility>

namespace velmora {
namespace {

// Returned unchanged by daemonUsageText, returned with status 0 for --help, and appended after the
// message for an unreadable value or an unknown argument; checkError messages never carry it.
constexpr std::string_view kUsageText = R"usage(usage: velmorad [--anthropic-port N] [--openai-port N] [--control-port N]
                [--state-dir PATH] [--protect] [--quiet]
                [--anthropic-upstream URL] [--openai-upstream URL]
                [--compat-port N --compat-upstream URL]
                [--detector local|remote] [--velmora-url URL]

  --anthropic-port N  the listener for Anthropic clients (default 8917)
  --openai-port N     the listener for OpenAI clients (default 8918)
  --control-port N    the control API and the dashboard (default 8902)
                      Every port is on 127.0.0.1; 0 takes any free one,
                      and the banner names the port bound.
  --state-dir PATH    where the metrics, the vault, the settings, the
                      control token and the CA live (default:
                      $VELMORA_STATE_DIR when set, else
                      $XDG_DATA_HOME/velmora, else ~/.local/share/velmora)
  --quiet             print no banner at start-up (off by default)

  --anthropic-upstream URL  the server the Anthropic listener forwards to,
  --openai-upstream URL     and the one the OpenAI listener forwards to; by
                            default the providers' own APIs over https. A
                            scheme, host and port, no path: for example
                            https://llm-gateway.example.com:8443 or
                            http://127.0.0.1:4000 (http:// is sent in clear).
                            A bare host means https on port 443.
                            The wait for an answer's header is 10 minutes,
                            as the providers' own SDKs wait, and so is each
                            wait for the next bytes of an answer: silence
                            is bounded, length is not. An answer that
                            keeps arriving is never cut, however long.

  --compat-port N       an additional OpenAI-compatible listener, for tools
  --compat-upstream URL that speak the OpenAI API to a server you name --
                        Ollama, LM Studio, vLLM, a gateway of your own.
                        Both are required together; point the tool's base
                        URL at http://127.0.0.1:N/v1. Off by default.

  --detector remote  use the Velmora service, which detects names, cities
                     and companies. Your text is sent there to be analysed;
                     the mapping still never leaves this machine.
  --detector local   pattern matching only (email, IBAN, card, phone, IP).
                     Nothing leaves this machine. The default.
  --velmora-url URL  the Velmora service that --detector remote sends text
                     to (default http://127.0.0.1:8080).

  --names    also detect PEOPLE and PLACES on this device, using the
             bundled name lexicon. Adds to the patterns rather than
             replacing them, and still sends nothing anywhere. It knows
             German, English, French, Italian and Japanese names, and
             the larger cities of Germany, the UK, the US and Japan
             only: a city elsewhere (Madrid, Paris, Vienna) is not found.
             Needs --protect. Off by default.

  --protect  pseudonymise personal data before it leaves this machine,
             and restore it in the response. Without it the connector
             only observes; it does not rewrite anything (the default).

  --intercept LIST   terminate TLS for these apps, so tools with no
                     base-URL override can be reached at all. Comma-
                     separated: claude-desktop, chatgpt, cursor, gemini, grok.
                     Off unless asked for. This installs a local
                     certificate authority and requires the machine's
                     proxy to point at --intercept-port; everything not
                     named is tunnelled untouched.
  --intercept-port N the forward-proxy port (default 8919).

  --model DIR        load an on-device model bundle from DIR. Reads the
                     sentence rather than matching a table: people, places,
                     streets, companies and (Velmora 1.3) e-mail, phone,
                     account, card, id and secret values. Nothing is sent
                     anywhere. Off by default.
  --model-heads LIST which heads to run. Default `auto`: every head the
                     bundle declares except those its labels.json lists as
                     default_off (ORG on 1.1, whose German F1 fails the
                     model's own gate). An explicit list overrides that.
  --model-threads N  inference threads (default 4). This is a desktop daemon;
                     letting the runtime take every core pseudonymises one
                     prompt at the cost of the whole machine.

  --model-endpoint URL       use a self-hosted Velmora Engine instead of the
                             on-device model (mutually exclusive with --model).
                             Adds people, places and streets via that server:
                             your text is sent THERE to be analysed. Only the
                             mapping stays on this machine. Patterns still run
                             locally, and an unreachable endpoint degrades to
                             patterns rather than failing the request.
                             --model-heads applies to the endpoint too.
                             Off by default.
  --model-endpoint-threshold F  confidence gate sent to the engine (default
                             0.7, the engine's calibrated scale).
  VELMORA_ENDPOINT_TOKEN     bearer token for the endpoint, via environment
                             (argv is visible to every process on the machine).
)usage";


// The six bytes the C locale calls white space, compared directly, so a non-ASCII byte (a negative
// char) needs no cast and the current locale plays no part.
bool isWhiteSpaceByte(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// A leading decimal integer read as std::stoi reads it: white space and one
// sign first, digits up to the first other character. Nothing when there are
// no digits or the value leaves the signed 32-bit range.
std::optional<int32_t> leadingInt(std::string_view text) {
  // strtoll needs a NUL-terminated string, which a string_view need not point to.
  const std::string copy(text);
  char* end = nullptr;
  // Cleared first so that a stale ERANGE from an earlier call is not read as overflow here.
  errno = 0;
  const long long value = std::strtoll(copy.c_str(), &end, 10);
  // Trailing text is ignored: "  +42abc" gives 42, while "abc" gives nothing because end never
  // moved. "3000000000" fits a long long but exceeds INT32_MAX, so it gives nothing too.
  if (end == copy.c_str() || errno == ERANGE || value < INT32_MIN || value > INT32_MAX) return std::nullopt;
  return static_cast<int32_t>(value);
}

// Ports are never cut to their low 16 bits: 65536 is a mistake, not port 0.
std::optional<uint16_t> portNumber(std::string_view text) {
  const auto value = leadingInt(text);
  // "65536" reads as 65536 and is refused rather than wrapped to 0, and "-1" is refused. "0" is
  // accepted; the usage text gives it as any free port.
  if (!value || *value < 0 || *value > 65535) return std::nullopt;
  return static_cast<uint16_t>(*value);
}

// A leading floating-point number read as std::stod reads it.
std::optional<double> leadingDouble(std::string_view text) {
  const std::string copy(text);
  char* end = nullptr;
  errno = 0;
  const double value = std::strtod(copy.c_str(), &end);
  // Same rules as leadingInt: "0.7x" gives 0.7, and text with no number gives nothing. Values
  // strtod accepts, such as "inf" or hexadecimal, pass through unchanged.
  if (end == copy.c_str() || errno == ERANGE) return std::nullopt;
  return value;
}

// An option whose value does not read: the option, the value and what it
// takes are named before the usage, so the mistake need not be looked for.
CommandLineError valueError(std::string_view option, std::optional<std::string_view> value, std::string_view takes) {
  // With a value, for example "--model-threads takes a whole number, not 'x'"; without one, when
  // the option was the last argument, "--anthropic-port needs a port number from 0 to 65535".
  const std::string said = value ? "takes " + std::string(takes) + ", not '" + std::string(*value) + "'"
                                 : "needs " + std::string(takes);
  return CommandLineError{"velmorad: " + std::string(option) + " " + said + "\n" + std::string(kUsageText), 2};
}

// One "velmorad: " line; status 2 for a bad command line, 1 for what this
// build or this machine cannot do.
CommandLineError checkError(const std::string& message, int exitStatus = 2) {
  // No usage text follows, because these errors concern option combinations or values that were
  // read, not the syntax of the line.
  return CommandLineError{"velmorad: " + message + "\n", exitStatus};
}

bool isDirectory(const std::filesystem::path& dir) {
  struct stat st{};
  // stat follows symbolic links, so a link to a directory counts as a directory.
  return ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Creates dir and its missing parents, each 0700 (before the umask), so the
// vault key, the token and the metrics are never readable by other users in
// the window before their own files are locked down. Returns 0 or an errno.
int makeDirectories(const std::filesystem::path& dir) {
  // The common case first; the parents are walked only when this mkdir reports ENOENT.
  if (::mkdir(dir.c_str(), 0700) == 0) return 0;
  int err = errno;
  if (err == ENOENT) {
    const auto parent = dir.parent_path();
    // Stops the recursion: "/" is its own parent, and a one-component relative path such as "a"
    // has an empty parent, so ENOENT is returned as it is.
    if (parent.empty() || parent == dir) return err;
    // A parent's own failure, for example EACCES, is returned in place of this directory's ENOENT.
    if (const int parentErr = makeDirectories(parent); parentErr != 0) return parentErr;
    if (::mkdir(dir.c_str(), 0700) == 0) return 0;
    err = errno;
  }
  // EEXIST is success only for a directory; it covers a directory that already existed or that
  // appeared between the two mkdir calls. An existing plain file still returns EEXIST.
  if (err == EEXIST && isDirectory(dir)) return 0;
  return err;
}

// Where the scheme ends and where the host and port end.
std::pair<size_t, size_t> authorityBounds(std::string_view url) {
  // Any other scheme is not skipped, so begin stays 0 and the scheme text is treated as part of
  // the authority.
  size_t begin = 0;
  if (url.starts_with("http://")) begin = 7;
  else if (url.starts_with("https://")) begin = 8;
  const size_t end = url.find_first_of("/?#", begin);
  return {begin, end == std::string_view::npos ? url.size() : end};
}

}  // namespace

// Runs before parseUpstreamUrl in parseDaemonOptions, so the messages about credentials and paths
// come from here.
std::optional<std::string> upstreamUrlProblem(std::string_view url) {
  const auto [begin, end] = authorityBounds(url);
  // A URL without a host is the host check's to report.
  if (end == begin) return std::nullopt;
  // Never echoed: a password in a URL would land in the terminal and the log.
  if (url.substr(begin, end - begin).find('@') != std::string_view::npos) {
    return "must not carry credentials (user:password@): the command line is visible to every process";
  }
  const std::string_view rest = url.substr(end);
  // A lone trailing "/" is allowed, because the host and port are complete without it; "?x" or
  // "#y" are refused like a path.
  if (!rest.empty() && rest != "/") {
    return "must not have a path: give only the scheme, host and port (" + std::string(url.substr(0, end)) +
           "); the client's own request path is forwarded as it is";
  }
  return std::nullopt;
}

std::string_view daemonUsageText() { return kUsageText; }

// Option order does not matter for the checks, because each of them runs after the loop on the
// final values. A repeated option keeps its last value.
std::variant<DaemonOptions, CommandLineError> parseDaemonOptions(int argc, const char* const* argv) {
  DaemonOptions options;
  int index = 1;
  // A value is always the next argument; a missing one reads as empty.
  const auto nextArg = [&]() -> std::string {
    if (index + 1 >= argc) return {};
    ++index;
    return argv[index];
  };
  // What the option before a value that did not read takes.
  std::string_view takes;
  const auto readPort = [&](uint16_t& field) {
    takes = "a port number from 0 to 65535";
    const auto port = portNumber(nextArg());
    if (port) field = *port;
    return port.has_value();
  };

  for (; index < argc; ++index) {
    // Recorded so that, on failure, index > optionIndex shows whether a value was consumed and can
    // be quoted.
    const int optionIndex = index;
    const std::string_view arg = argv[index];
    bool ok = true;
    if (arg == "--anthropic-port") {
      ok = readPort(options.anthropicPort);
    } else if (arg == "--openai-port") {
      ok = readPort(options.openaiPort);
    } else if (arg == "--control-port") {
      ok = readPort(options.controlPort);
    } else if (arg == "--state-dir") {
      options.stateDir = nextArg();
    } else if (arg == "--anthropic-upstream") {
      options.anthropicUpstream = nextArg();
    } else if (arg == "--openai-upstream") {
      options.openaiUpstream = nextArg();
    } else if (arg == "--compat-port") {
      ok = readPort(options.compatPort);
    } else if (arg == "--compat-upstream") {
      options.compatUpstream = nextArg();
    } else if (arg == "--detector") {
      options.detector = nextArg();
    } else if (arg == "--names") {
      options.names = true;
    } else if (arg == "--velmora-url") {
      options.velmoraUrl = nextArg();
    } else if (arg == "--protect") {
      options.protect = true;
    } else if (arg == "--model") {
      options.modelDir = nextArg();
    } else if (arg == "--model-heads") {
      options.modelHeads = nextArg();
    } else if (arg == "--model-threads") {
      takes = "a whole number";
      const auto threads = leadingInt(nextArg());
      if (threads) options.modelThreads = *threads;
      ok = threads.has_value();
    } else if (arg == "--model-endpoint") {
      options.modelEndpoint = nextArg();
    } else if (arg == "--model-endpoint-threshold") {
      takes = "a number";
      const auto threshold = leadingDouble(nextArg());
      if (threshold) options.modelEndpointThreshold = *threshold;
      ok = threshold.has_value();
    } else if (arg == "--intercept") {
      options.intercept = nextArg();
    } else if (arg == "--intercept-port") {
      ok = readPort(options.interceptPort);
    } else if (arg == "--quiet") {
      options.quiet = true;
    } else if (arg == "--help" || arg == "-h") {
      // Returns at once: arguments after --help are not looked at, although an earlier bad value
      // has already returned an error.
      return CommandLineError{std::string(kUsageText), 0};
    } else {
      // Named first: sixty lines of usage alone leave the reader to find it.
      return CommandLineError{"velmorad: unknown argument '" + std::string(arg) + "'\n" + std::string(kUsageText), 2};
    }
    if (!ok) {
      // Points into argv, which outlives the returned error because valueError copies it into the
      // message.
      const std::optional<std::string_view> value =
          index > optionIndex ? std::optional<std::string_view>(argv[index]) : std::nullopt;
      return valueError(arg, value, takes);
    }
  }

  if (!options.modelDir.empty() && !options.modelEndpoint.empty()) {
    return checkError("--model and --model-endpoint are mutually exclusive; the endpoint replaces the on-device model");
  }
  // Works as an exclusive-or, with port 0 counting as not given, so "--compat-port 0
  // --compat-upstream URL" is refused as well.
  if ((options.compatPort != 0) != !options.compatUpstream.empty()) {
    return checkError("--compat-port and --compat-upstream must be given together");
  }
  // Pointers to the stored values, so the check reads the last value each option was given; empty
  // URLs pass, because upstreamUrlProblem sees no host.
  const std::pair<const char*, const std::string*> urls[] = {
      {"--anthropic-upstream", &options.anthropicUpstream}, {"--openai-upstream", &options.openaiUpstream},
      {"--compat-upstream", &options.compatUpstream},       {"--velmora-url", &options.velmoraUrl},
      {"--model-endpoint", &options.modelEndpoint}};
  for (const auto& [option, url] : urls) {
    if (const auto problem = upstreamUrlProblem(*url)) return checkError(std::string(option) + " " + *problem);
  }
  if (options.compatPort != 0) {
    Upstream compat;
    try {
      compat = parseUpstreamUrl(options.compatUpstream, "");
    } catch (const std::invalid_argument& e) {
      return checkError(e.what());
    }
    if (compat.host.empty()) {
      return checkError("--compat-upstream must be a URL with a host, for example http://127.0.0.1:11434");
    }
    const uint16_t compatPort = options.compatPort;
    // compatPort is nonzero here, so a clash means two listeners would ask for the same fixed
    // port.
    if (compatPort == options.anthropicPort || compatPort == options.openaiPort ||
        compatPort == options.controlPort || compatPort == options.interceptPort) {
      return checkError("--compat-port must differ from the other ports");
    }
  }
  // An empty or all-comma --intercept yields no ids; an id given twice is looked up and stored
  // twice.
  for (const auto& id : splitList(options.intercept)) {
    auto app = findClientApp(id);
    if (!app) {
      std::string message = "unknown --intercept app '" + id + "'. Known:";
      for (const auto& known : knownClientApps()) message += " " + known.id;
      return checkError(message);
    }
    options.selectedApps.push_back(std::move(*app));
  }

  // Names found without --protect would replace nothing: accepted, the
  // option would look as if it did something.
  if (options.names && !options.protect) {
    return checkError("--names works only with --protect: without it nothing is replaced, so the names it finds "
                      "change nothing");
  }
  // Compared exactly, so "Local" or "" is refused.
  if (options.detector != "local" && options.detector != "remote") {
    return checkError("--detector must be 'local' or 'remote'");
  }
  // Start-up must not fail on a URL after the state files exist.
  for (const std::string* url :
       {&options.anthropicUpstream, &options.openaiUpstream, &options.velmoraUrl, &options.modelEndpoint}) {
    try {
      parseUpstreamUrl(*url, "");
    } catch (const std::invalid_argument& e) {
      // Status 1, unlike the status 2 used for the other checks, even though the text is still a
      // command-line value.
      return checkError(e.what(), 1);
    }
  }
  return options;
}

Upstream parseUpstreamUrl(std::string_view url, std::string_view defaultHost) {
  // A URL without a scheme, and an empty URL, keep https on port 443; for an empty URL the host is
  // defaultHost.
  Upstream upstream{std::string(defaultHost), 443, true};
  if (url.empty()) return upstream;
  std::string_view rest = url;
  if (rest.starts_with("http://")) {
    upstream.tls = false;
    upstream.port = 80;
    rest.remove_prefix(7);
  } else if (rest.starts_with("https://")) {
    rest.remove_prefix(8);
  }
  // An upstream never carries a base path.
  rest = rest.substr(0, rest.find('/'));
  const std::string badPort = "the port of upstream URL '" + std::string(url) + "' is not a number from 0 to 65535";
  size_t colon = rest.rfind(':');
  // An IPv6 literal keeps its brackets; the colons inside are not the port's.
  if (rest.starts_with('[')) {
    const size_t close = rest.find(']');
    if (close == std::string_view::npos) {
      throw std::invalid_argument("the IPv6 address of upstream URL '" + std::string(url) + "' has no closing ']'");
    }
    // "[::1]:4000" has ']' at 4, so colon is 5 and the port is 4000 with host "[::1]"; "[::1]" has
    // nothing after ']' and keeps the default port; "[::1]x" throws badPort.
    colon = close + 1 < rest.size() ? close + 1 : std::string_view::npos;
    if (colon != std::string_view::npos && rest[colon] != ':') throw std::invalid_argument(badPort);
  }
  if (colon == std::string_view::npos) {
    upstream.host = std::string(rest);
    return upstream;
  }
  upstream.host = std::string(rest.substr(0, colon));
  // portNumber ignores trailing text, so "h:80abc" gives port 80, while "h:" has no digits and
  // throws.
  const auto port = portNumber(rest.substr(colon + 1));
  if (!port) throw std::invalid_argument(badPort);
  upstream.port = *port;
  return upstream;
}

// " claude-desktop, ,cursor," gives "claude-desktop" and "cursor". White space is dropped inside
// items too, so "chat gpt" becomes "chatgpt".
std::vector<std::string> splitList(std::string_view text) {
  std::vector<std::string> items;
  std::string item;
  for (const char c : text) {
    if (c == ',') {
      if (!item.empty()) items.push_back(std::move(item));
      item.clear();
    } else if (!isWhiteSpaceByte(c)) {
      item += c;
    }
  }
  if (!item.empty()) items.push_back(std::move(item));
  return items;
}

std::filesystem::path resolveStateDir() {
  // Set but empty still counts: it names no directory and creation fails.
  if (const char* dir = std::getenv("VELMORA_STATE_DIR")) return dir;
  // XDG_DATA_HOME is consulted only when HOME is set, and an empty value is ignored.
  if (const char* home = std::getenv("HOME")) {
    const char* dataHome = std::getenv("XDG_DATA_HOME");
    if (dataHome && *dataHome) return std::filesystem::path(dataHome) / "velmora";
    return std::filesystem::path(home) / ".local" / "share" / "velmora";
  }
  // current_path throws filesystem_error when the working directory cannot be determined;
  // prepareStateDir turns that into exit status 1.
  return std::filesystem::current_path() / ".velmora";
}

std::variant<std::filesystem::path, CommandLineError> prepareStateDir(const DaemonOptions& options) {
  std::filesystem::path dir = options.stateDir;
  if (dir.empty()) {
    try {
      dir = resolveStateDir();
    } catch (const std::filesystem::filesystem_error& e) {
      return checkError("cannot determine the state directory: " + e.code().message(), 1);
    }
  }
  // A relative path, given on the command line or found in the environment, is created relative to
  // the working directory; mkdir resolves it.
  if (const int err = makeDirectories(dir); err != 0) {
    return checkError("cannot create " + quotedPath(dir.native()) + ": " + std::generic_category().message(err), 1);
  }
  return dir;
}

// a"b\c becomes "a\"b\\c", so the path reads back unambiguously in a message.
std::string quotedPath(std::string_view path) {
  std::string quoted = "\"";
  for (const char c : path) {
    if (c == '"' || c == '\\') quoted += '\\';
    quoted += c;
  }
  quoted += '"';
  return quoted;
}

}  // namespace velmora
