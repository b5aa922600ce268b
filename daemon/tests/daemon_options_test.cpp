/*
 * Tests the daemon's command-line parsing, upstream URL parsing, list splitting, state directory
 * resolution and creation, and path quoting. Most tests are tables of cases run in a loop, each
 * labelled with SCOPED_TRACE so a failure names its input. parse feeds a word list to
 * parseDaemonOptions the way a process would receive it. ScopedEnv, TempDir and the
 * StateDirCreation fixture hold the environment, a scratch directory and the umask steady, so
 * expected paths and modes do not depend on the machine running the tests.
 */
#include "daemon/daemon_options.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace velmora {
namespace daemon_options_test {

namespace fs = std::filesystem;

// Puts the program name in front as argv[0], so the parser starts at the second element as it does
// for a real process; the c_str pointers stay valid because args outlives the call.
std::variant<DaemonOptions, CommandLineError> parse(const std::vector<std::string>& args) {
  std::vector<const char*> argv{"velmorad"};
  for (const auto& arg : args) argv.push_back(arg.c_str());
  return parseDaemonOptions(static_cast<int>(argv.size()), argv.data());
}

// Brackets each word so empty and space-filled arguments show in traces: {"--state-dir", ""}
// becomes "[--state-dir][]".
std::string joined(const std::vector<std::string>& args) {
  std::string text;
  for (const auto& arg : args) text += "[" + arg + "]";
  return text;
}

// Keeps the order and any duplicates of selectedApps, so tests can compare the exact sequence the
// parser produced.
std::vector<std::string> appIds(const DaemonOptions& options) {
  std::vector<std::string> ids;
  for (const auto& app : options.selectedApps) ids.push_back(app.id);
  return ids;
}

// Sets or unsets environment variables for one test and puts the old values
// back afterwards.
class ScopedEnv {
 public:
  // Restores in reverse order so the value saved first wins when a name was set twice: with X
  // unset, set("X","a") saves nullopt and set("X","b") saves "a"; walking backwards sets "a" and
  // then unsets X, which is the original state.
  ~ScopedEnv() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->second) {
        ::setenv(it->first.c_str(), it->second->c_str(), 1);
      } else {
        ::unsetenv(it->first.c_str());
      }
    }
  }
  // A nullopt value unsets the variable rather than setting it empty, because the lookup code
  // treats set-but-empty and unset differently.
  void set(const std::string& name, std::optional<std::string> value) {
    // The old value is copied into a string at once, because the pointer getenv returns may be
    // invalidated by the setenv or unsetenv that follows.
    const char* old = std::getenv(name.c_str());
    saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    if (value) {
      ::setenv(name.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }

 private:
  // Each entry pairs a variable name with its value before the change; nullopt records that it was
  // unset.
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// A uniquely named scratch directory under the system temporary directory, deleted with all its
// contents when the object goes.
class TempDir {
 public:
  TempDir() {
    // mkdtemp replaces the trailing XXXXXX in place, so the pattern has to live in a writable
    // buffer; data() on the non-const string provides one.
    std::string pattern = (fs::temp_directory_path() / "velmora-options-XXXXXX").string();
    path_ = ::mkdtemp(pattern.data());
  }
  ~TempDir() {
    std::error_code ec;
    // The error_code overload is used so that a failed removal cannot throw out of the destructor.
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Masks with 07777 to keep the permission, setuid, setgid and sticky bits and drop the file-type
// bits, so results compare directly with literals such as 0700. EXPECT is used because ASSERT
// cannot appear in a function that returns a value.
mode_t modeOf(const fs::path& path) {
  struct stat st{};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// Checks every field after an empty command line. Empty strings mean "not given": an empty
// stateDir, for example, is resolved from the environment later. A compatPort of 0 also counts as
// not given, as the "together" error cases below show.
TEST(DaemonOptions, NoArgumentsGiveTheDefaults) {
  const auto result = parse({});
  const auto* options = std::get_if<DaemonOptions>(&result);
  ASSERT_NE(options, nullptr);
  EXPECT_EQ(options->anthropicPort, 8917);
  EXPECT_EQ(options->openaiPort, 8918);
  EXPECT_EQ(options->controlPort, 8902);
  EXPECT_EQ(options->compatPort, 0);
  EXPECT_EQ(options->interceptPort, 8919);
  EXPECT_EQ(options->stateDir, "");
  EXPECT_EQ(options->anthropicUpstream, "");
  EXPECT_EQ(options->openaiUpstream, "");
  EXPECT_EQ(options->compatUpstream, "");
  EXPECT_EQ(options->detector, "local");
  EXPECT_EQ(options->velmoraUrl, "http://127.0.0.1:8080");
  EXPECT_FALSE(options->names);
  EXPECT_FALSE(options->protect);
  EXPECT_FALSE(options->quiet);
  EXPECT_EQ(options->modelDir, "");
  EXPECT_EQ(options->modelHeads, "auto");
  EXPECT_EQ(options->modelThreads, 0);
  EXPECT_EQ(options->modelEndpoint, "");
  // DOUBLE_EQ because the threshold is a parsed floating-point value, compared within a few units
  // in the last place.
  EXPECT_DOUBLE_EQ(options->modelEndpointThreshold, 0.7);
  EXPECT_EQ(options->intercept, "");
  EXPECT_TRUE(options->selectedApps.empty());
}

TEST(DaemonOptions, AcceptedOptionsSetTheirFields) {
  struct Case {
    std::vector<std::string> args;
    std::function<void(const DaemonOptions&)> check;
  };
  // Each case is parsed on its own, so fields it does not mention keep their defaults. The
  // --intercept cases show that repeated app ids are kept, and that an empty list or one made only
  // of separators selects no app.
  const Case cases[] = {
      {{"--anthropic-port", "1", "--openai-port", "2", "--control-port", "3", "--intercept-port", "4"},
       [](const DaemonOptions& o) {
         EXPECT_EQ(o.anthropicPort, 1);
         EXPECT_EQ(o.openaiPort, 2);
         EXPECT_EQ(o.controlPort, 3);
         EXPECT_EQ(o.interceptPort, 4);
       }},
      {{"--anthropic-port", "0", "--openai-port", "65535"},
       [](const DaemonOptions& o) {
         // Both ends of the port range are accepted; one step past either end ("-1", "65536") is a
         // usage error in the next test.
         EXPECT_EQ(o.anthropicPort, 0);
         EXPECT_EQ(o.openaiPort, 65535);
       }},
      // Read like the standard integer conversion: the digits before junk count.
      {{"--anthropic-port", "8917abc"}, [](const DaemonOptions& o) { EXPECT_EQ(o.anthropicPort, 8917); }},
      {{"--anthropic-port", " +80"}, [](const DaemonOptions& o) { EXPECT_EQ(o.anthropicPort, 80); }},
      {{"--anthropic-port", "1", "--anthropic-port", "2"},
       [](const DaemonOptions& o) { EXPECT_EQ(o.anthropicPort, 2); }},
      {{"--state-dir", "rel/dir", "--anthropic-upstream", "http://a:1", "--openai-upstream", "o.example"},
       [](const DaemonOptions& o) {
         // Values are stored as given: the relative path is not made absolute, and a bare host
         // without a scheme is kept as it is.
         EXPECT_EQ(o.stateDir, "rel/dir");
         EXPECT_EQ(o.anthropicUpstream, "http://a:1");
         EXPECT_EQ(o.openaiUpstream, "o.example");
       }},
      // A string option as the last argument takes the empty value.
      {{"--state-dir", "x", "--state-dir"}, [](const DaemonOptions& o) { EXPECT_EQ(o.stateDir, ""); }},
      {{"--compat-port", "11500", "--compat-upstream", "http://127.0.0.1:11434"},
       [](const DaemonOptions& o) {
         // The compat port and upstream are given together here; either one alone is rejected with
         // the "together" message.
         EXPECT_EQ(o.compatPort, 11500);
         EXPECT_EQ(o.compatUpstream, "http://127.0.0.1:11434");
       }},
      {{"--protect", "--quiet"},
       [](const DaemonOptions& o) {
         // Flags take no value, so "--quiet" following "--protect" is read as an option of its
         // own.
         EXPECT_TRUE(o.protect);
         EXPECT_TRUE(o.quiet);
       }},
      {{"--names", "--protect"}, [](const DaemonOptions& o) { EXPECT_TRUE(o.names); }},
      // The last occurrence wins.
      {{"--detector", "remote", "--detector", "local"}, [](const DaemonOptions& o) { EXPECT_EQ(o.detector, "local"); }},
      {{"--anthropic-upstream", "http://[::1]:8080", "--openai-upstream", "https://[fe80::1]"},
       [](const DaemonOptions& o) {
         // Bracketed IPv6 hosts are checked and then kept exactly as typed, brackets included.
         EXPECT_EQ(o.anthropicUpstream, "http://[::1]:8080");
         EXPECT_EQ(o.openaiUpstream, "https://[fe80::1]");
       }},
      {{"--compat-port", "11500", "--compat-upstream", "http://[::1]:11434"},
       [](const DaemonOptions& o) { EXPECT_EQ(o.compatUpstream, "http://[::1]:11434"); }},
      {{"--intercept", "cursor, grok"},
       [](const DaemonOptions& o) {
         // The raw --intercept text is kept unchanged, while selectedApps holds the split and
         // trimmed ids in order: "cursor, grok" gives two entries and loses the space.
         EXPECT_EQ(o.intercept, "cursor, grok");
         EXPECT_EQ(appIds(o), (std::vector<std::string>{"cursor", "grok"}));
         // Each selected app carries a non-empty host list.
         EXPECT_FALSE(o.selectedApps[0].hosts.empty());
       }},
      {{"--intercept", "chatgpt,chatgpt"},
       [](const DaemonOptions& o) { EXPECT_EQ(appIds(o), (std::vector<std::string>{"chatgpt", "chatgpt"})); }},
      {{"--intercept", ""}, [](const DaemonOptions& o) { EXPECT_TRUE(o.selectedApps.empty()); }},
      {{"--intercept", " , ,,"}, [](const DaemonOptions& o) { EXPECT_TRUE(o.selectedApps.empty()); }},
  };
  for (const auto& c : cases) {
    // Labels any failure in this case with the bracketed argument list.
    SCOPED_TRACE(joined(c.args));
    const auto result = parse(c.args);
    const auto* options = std::get_if<DaemonOptions>(&result);
    // If the parser rejected the case, its message is printed. ASSERT then returns from the whole
    // test, so no null pointer reaches check.
    ASSERT_NE(options, nullptr) << std::get<CommandLineError>(result).message;
    c.check(*options);
  }
}

// Expects status 0 for a help request and 2 for most errors. Port and bracket errors in the
// upstream, velmora-url and model-endpoint URLs give 1, while the same error in --compat-upstream
// gives 2. Only unknown words and bad option values are followed by the usage text.
TEST(DaemonOptions, UsageErrorsCarryTheirMessageAndStatus) {
  const std::string usage(daemonUsageText());
  const std::string together = "velmorad: --compat-port and --compat-upstream must be given together\n";
  const std::string differ = "velmorad: --compat-port must differ from the other ports\n";
  const std::string noHost =
      "velmorad: --compat-upstream must be a URL with a host, for example http://127.0.0.1:11434\n";
  const std::string detector = "velmorad: --detector must be 'local' or 'remote'\n";
  const std::string namesAlone =
      "velmorad: --names works only with --protect: without it nothing is replaced, so the names it finds change "
      "nothing\n";
  // Builds the unknown-word message with the full usage text appended.
  const auto unknown = [&usage](const std::string& arg) { return "velmorad: unknown argument '" + arg + "'\n" + usage; };
  // The option and its value first, then the usage.
  const auto bad = [&usage](const std::string& option, const std::string& takes, const char* value) {
    const std::string said = value != nullptr ? "takes " + takes + ", not '" + value + "'" : "needs " + takes;
    return "velmorad: " + option + " " + said + "\n" + usage;
  };
  const std::string port = "a port number from 0 to 65535";
  // The credentials and path messages carry no usage text.
  const auto credentials = [](const std::string& option) {
    return "velmorad: " + option +
           " must not carry credentials (user:password@): the command line is visible to every process\n";
  };
  const auto path = [](const std::string& option, const std::string& origin) {
    return "velmorad: " + option + " must not have a path: give only the scheme, host and port (" + origin +
           "); the client's own request path is forwarded as it is\n";
  };
  struct Case {
    std::vector<std::string> args;
    std::string message;
    int status;
  };
  // The cases show the checks in order. "--help" wins even when an unknown word follows it, and
  // the first unknown word ends parsing. Words in the form "--opt=value" are not recognised. A
  // value that looks like an option ("--protect") is still taken as the value. Numbers too large
  // for their field, and "1e999", are rejected rather than wrapped or made infinite. The compat
  // port may not equal any listener port, default or given. App ids are case-sensitive and only
  // the first unknown one is named. The compat pairing is reported before the --names check.
  const Case cases[] = {
      // Asked for, the usage text is the answer, not an error.
      {{"--help"}, usage, 0},
      {{"-h"}, usage, 0},
      {{"--protect", "--help", "bogus"}, usage, 0},
      {{"start"}, unknown("start"), 2},
      {{"--Protect"}, unknown("--Protect"), 2},
      {{"--anthropic-port=8080"}, unknown("--anthropic-port=8080"), 2},
      // The first unknown word ends parsing before any check runs.
      {{"--protect", "bogus", "--model", "m", "--model-endpoint", "e"}, unknown("bogus"), 2},
      {{"--anthropic-port"}, bad("--anthropic-port", port, nullptr), 2},
      {{"--anthropic-port", ""}, bad("--anthropic-port", port, ""), 2},
      {{"--anthropic-port", "abc"}, bad("--anthropic-port", port, "abc"), 2},
      {{"--anthropic-port", "99999"}, bad("--anthropic-port", port, "99999"), 2},
      {{"--openai-port", "-1"}, bad("--openai-port", port, "-1"), 2},
      {{"--control-port", "65536", "--protect"}, bad("--control-port", port, "65536"), 2},
      {{"--control-port", "--protect"}, bad("--control-port", port, "--protect"), 2},
      {{"--intercept-port", "99999999999"}, bad("--intercept-port", port, "99999999999"), 2},
      {{"--compat-port", "70000", "--compat-upstream", "http://h"}, bad("--compat-port", port, "70000"), 2},
      {{"--model-threads", "many"}, bad("--model-threads", "a whole number", "many"), 2},
      {{"--model-threads", "4294967296"}, bad("--model-threads", "a whole number", "4294967296"), 2},
      {{"--model-endpoint-threshold", "high"}, bad("--model-endpoint-threshold", "a number", "high"), 2},
      {{"--model-endpoint-threshold", "1e999"}, bad("--model-endpoint-threshold", "a number", "1e999"), 2},
      {{"--model-endpoint-threshold"}, bad("--model-endpoint-threshold", "a number", nullptr), 2},
      {{"--model", "m", "--model-endpoint", "http://e"},
       "velmorad: --model and --model-endpoint are mutually exclusive; the endpoint replaces the on-device model\n", 2},
      {{"--compat-port", "8080"}, together, 2},
      {{"--compat-upstream", "http://127.0.0.1:11434"}, together, 2},
      {{"--compat-port", "0", "--compat-upstream", "http://h"}, together, 2},
      {{"--compat-port", "8080", "--compat-upstream", "/api"}, noHost, 2},
      {{"--compat-port", "8080", "--compat-upstream", "http://"}, noHost, 2},
      {{"--compat-port", "8080", "--compat-upstream", "http://h:port"},
       "velmorad: the port of upstream URL 'http://h:port' is not a number from 0 to 65535\n", 2},
      {{"--compat-port", "8080", "--compat-upstream", "http://h:65536"},
       "velmorad: the port of upstream URL 'http://h:65536' is not a number from 0 to 65535\n", 2},
      {{"--compat-port", "8902", "--compat-upstream", "http://h:1"}, differ, 2},
      {{"--compat-port", "8917", "--compat-upstream", "http://h:1"}, differ, 2},
      {{"--compat-port", "8918", "--compat-upstream", "http://h:1"}, differ, 2},
      {{"--compat-port", "8919", "--compat-upstream", "http://h:1"}, differ, 2},
      {{"--compat-port", "9000", "--control-port", "9000", "--compat-upstream", "http://h:1"}, differ, 2},
      {{"--intercept", "ChatGPT"},
       "velmorad: unknown --intercept app 'ChatGPT'. Known: claude-desktop chatgpt cursor gemini grok\n", 2},
      {{"--intercept", "cursor,nope,alsonope"},
       "velmorad: unknown --intercept app 'nope'. Known: claude-desktop chatgpt cursor gemini grok\n", 2},
      {{"--names", "--compat-port", "8080"}, together, 2},
      // Names found in watch mode would replace nothing.
      {{"--names"}, namesAlone, 2},
      {{"--names", "--detector", "remote"}, namesAlone, 2},
      // Every option is judged here, before start-up opens any file.
      {{"--detector", "Remote"}, detector, 2},
      {{"--detector", ""}, detector, 2},
      {{"--detector"}, detector, 2},
      {{"--protect", "--detector", "pattern"}, detector, 2},
      {{"--anthropic-upstream", "http://h:port"},
       "velmorad: the port of upstream URL 'http://h:port' is not a number from 0 to 65535\n", 1},
      {{"--openai-upstream", "https://[::1]:99999"},
       "velmorad: the port of upstream URL 'https://[::1]:99999' is not a number from 0 to 65535\n", 1},
      {{"--openai-upstream", "http://[::1"},
       "velmorad: the IPv6 address of upstream URL 'http://[::1' has no closing ']'\n", 1},
      {{"--velmora-url", "http://v:x"},
       "velmorad: the port of upstream URL 'http://v:x' is not a number from 0 to 65535\n", 1},
      {{"--model-endpoint", "http://e:x"},
       "velmorad: the port of upstream URL 'http://e:x' is not a number from 0 to 65535\n", 1},
      {{"--compat-port", "8080", "--compat-upstream", "http://[::1]8080"},
       "velmorad: the port of upstream URL 'http://[::1]8080' is not a number from 0 to 65535\n", 2},
      // A path would be dropped without a word; credentials would be shown.
      {{"--anthropic-upstream", "http://127.0.0.1:19555/v1"}, path("--anthropic-upstream", "http://127.0.0.1:19555"), 2},
      {{"--openai-upstream", "https://gw.example?key=k"}, path("--openai-upstream", "https://gw.example"), 2},
      {{"--compat-port", "8080", "--compat-upstream", "http://h:1/v1#x"}, path("--compat-upstream", "http://h:1"), 2},
      {{"--velmora-url", "http://user:secret@v:8080"}, credentials("--velmora-url"), 2},
      {{"--model-endpoint", "https://token@e/api/analyze"}, credentials("--model-endpoint"), 2},
      {{"--openai-upstream", "u:p@[::1]:99"}, credentials("--openai-upstream"), 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(joined(c.args));
    const auto result = parse(c.args);
    const auto* error = std::get_if<CommandLineError>(&result);
    // ASSERT, because a parse that succeeded has no error fields to read.
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(error->message, c.message);
    EXPECT_EQ(error->exitStatus, c.status);
  }
}

// The remote detector, service URL, endpoint and threshold are stored as given, with the threshold
// parsed to 0.55. The head list is kept as raw text.
TEST(DaemonOptions, RemoteServiceAndEngineOptionsAreTaken) {
  const auto result = parse({"--detector", "remote", "--velmora-url", "https://127.0.0.1:9443", "--model-endpoint",
                             "http://127.0.0.1:9000", "--model-endpoint-threshold", "0.55", "--model-heads",
                             "PERSON,ORG"});
  const auto* options = std::get_if<DaemonOptions>(&result);
  ASSERT_NE(options, nullptr);
  EXPECT_EQ(options->detector, "remote");
  EXPECT_EQ(options->velmoraUrl, "https://127.0.0.1:9443");
  EXPECT_EQ(options->modelEndpoint, "http://127.0.0.1:9000");
  EXPECT_DOUBLE_EQ(options->modelEndpointThreshold, 0.55);
  EXPECT_EQ(options->modelHeads, "PERSON,ORG");
}

TEST(DaemonOptions, OnDeviceModelOptionsAreTaken) {
  // The head list keeps its inner space ("PERSON, ORG"), so it is stored unsplit.
  const auto result = parse({"--model", "/models/x", "--model-heads", "PERSON, ORG", "--model-threads", "2"});
  const auto* options = std::get_if<DaemonOptions>(&result);
  ASSERT_NE(options, nullptr);
  EXPECT_EQ(options->modelDir, "/models/x");
  EXPECT_EQ(options->modelHeads, "PERSON, ORG");
  EXPECT_EQ(options->modelThreads, 2);
}

// Requires the usage text to be made only of whole lines: each line ends in '\n' with no trailing
// space, and the total is exactly 91 lines, so adding or dropping a line makes the test fail.
TEST(DaemonOptions, UsageTextIsWholeLines) {
  const std::string_view text = daemonUsageText();
  EXPECT_TRUE(text.starts_with(
      "usage: velmorad [--anthropic-port N] [--openai-port N] [--control-port N]\n"
      "                [--state-dir PATH] [--protect] [--quiet]\n"));
  EXPECT_TRUE(text.ends_with(
      "  VELMORA_ENDPOINT_TOKEN     bearer token for the endpoint, via environment\n"
      "                             (argv is visible to every process on the machine).\n"));
  int64_t lines = 0;
  size_t start = 0;
  // Walks from one newline to the next; any text after the last newline is not counted as a line.
  for (size_t end = text.find('\n'); end != std::string_view::npos; end = text.find('\n', start)) {
    const auto line = text.substr(start, end - start);
    EXPECT_FALSE(line.ends_with(" ")) << line;
    ++lines;
    start = end + 1;
  }
  // start reaches the text's size only when the text ends with '\n', so this catches an
  // unterminated last line.
  EXPECT_EQ(start, text.size());
  EXPECT_EQ(lines, 91);
}

TEST(ParseUpstreamUrl, HostPortAndTls) {
  struct Case {
    const char* url;
    const char* defaultHost;
    const char* host;
    uint16_t port;
    bool tls;
  };
  const Case cases[] = {
      {"", "api.anthropic.example", "api.anthropic.example", 443, true},
      {"http://h", "d", "h", 80, false},
      {"h:8080", "d", "h", 8080, true},
      {"https://h/x:1", "d", "h", 443, true},
      {"http://127.0.0.1:11434", "", "127.0.0.1", 11434, false},
      {"https://gw.example.com:8080/api", "", "gw.example.com", 8080, true},
      {"localhost", "", "localhost", 443, true},
      {"[::1]:8080", "", "[::1]", 8080, true},
      {"http://[::1]:8080", "", "[::1]", 8080, false},
      {"http://[::1]", "d", "[::1]", 80, false},
      {"https://[2001:db8::7]/v1", "d", "[2001:db8::7]", 443, true},
      {"https://[::ffff:127.0.0.1]:8443/a:1", "d", "[::ffff:127.0.0.1]", 8443, true},
      {"http://h:8080x/v1", "", "h", 8080, false},
      {"http://", "d", "", 80, false},
      {"https://", "d", "", 443, true},
      {"/api", "d", "", 443, true},
      {"http://h:0", "", "h", 0, false},
      {"http://h:65535", "", "h", 65535, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    const auto upstream = parseUpstreamUrl(c.url, c.defaultHost);
    EXPECT_EQ(upstream.host, c.host);
    EXPECT_EQ(upstream.port, c.port);
    EXPECT_EQ(upstream.tls, c.tls);
  }
}

// Each of these throws std::invalid_argument: an upper-case scheme, an empty or non-numeric port,
// a port outside 0 to 65535 (large values are not wrapped), and a bracket that is unclosed or not
// followed by ':'.
TEST(ParseUpstreamUrl, PortThatIsNoPortThrows) {
  // The scheme is case-sensitive: HTTP: reads as a host with an empty port.
  for (const char* url :
       {"HTTP://h", "h:", "h:abc", "http://h:65536", "http://h:-1", "h:99999999999", "https://h:4294967377",
        "http://[::1", "http://[::1]8080", "http://[::1]:", "http://[::1]:x"}) {
    SCOPED_TRACE(url);
    EXPECT_THROW(parseUpstreamUrl(url, "d"), std::invalid_argument);
  }
}

// Every whitespace character is removed, including inside an item: "claude desktop" becomes
// "claudedesktop". Tab, CR, LF, VT and FF are removed too, and empty items are dropped.
TEST(SplitList, DropsWhiteSpaceAndEmptyItems) {
  struct Case {
    const char* text;
    std::vector<std::string> items;
  };
  const Case cases[] = {
      {"a, ,b,,c ", {"a", "b", "c"}},
      {"claude desktop", {"claudedesktop"}},
      {"\tx\r\n,\v\fy", {"x", "y"}},
      {"", {}},
      {",,, ,", {}},
      {"PERSON,CITY", {"PERSON", "CITY"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(splitList(c.text), c.items);
  }
}

// The cases show the order of lookup. VELMORA_STATE_DIR is used whenever it is set, even to an
// empty string. Otherwise a non-empty XDG_DATA_HOME with "velmora" appended is used, then HOME
// with ".local/share/velmora", then the working directory with ".velmora". XDG_DATA_HOME is used
// only when HOME is also set.
TEST(StateDir, ResolvedFromTheEnvironment) {
  // nullopt means the variable is unset, which is different from setting it to "".
  const std::optional<std::string> unset;
  struct Case {
    std::optional<std::string> stateDir, dataHome, home;
    fs::path expected;
  };
  const Case cases[] = {
      {"/v", "/x", "/home/u", "/v"},
      {"", "/x", "/home/u", ""},
      {unset, unset, "/home/u", "/home/u/.local/share/velmora"},
      {unset, "", "/home/u", "/home/u/.local/share/velmora"},
      {unset, "/x", "/home/u", "/x/velmora"},
      {unset, "/x", unset, fs::current_path() / ".velmora"},
      {unset, unset, unset, fs::current_path() / ".velmora"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected.string());
    // Created inside the loop, so each case's variables are restored before the next case starts.
    ScopedEnv env;
    env.set("VELMORA_STATE_DIR", c.stateDir);
    env.set("XDG_DATA_HOME", c.dataHome);
    env.set("HOME", c.home);
    EXPECT_EQ(resolveStateDir(), c.expected);
  }
}

// Fixes the umask at 022 so the resulting modes do not depend on the runner. Since 022 alone would
// leave 0755, a result of 0700 shows that the code asked for a private directory. TearDown puts
// the old umask back.
class StateDirCreation : public ::testing::Test {
 protected:
  void SetUp() override { oldMask_ = ::umask(022); }
  void TearDown() override { ::umask(oldMask_); }

  static DaemonOptions withStateDir(const fs::path& dir) {
    DaemonOptions options;
    options.stateDir = dir.string();
    return options;
  }

  TempDir temp_;
  mode_t oldMask_ = 0;
};

// Every missing parent is created as well, and each one gets 0700, not just the last directory.
TEST_F(StateDirCreation, MissingDirectoriesAreMadePrivate) {
  const auto dir = temp_.path() / "a" / "b" / "state";
  const auto result = prepareStateDir(withStateDir(dir));
  ASSERT_TRUE(std::holds_alternative<fs::path>(result)) << std::get<CommandLineError>(result).message;
  EXPECT_EQ(std::get<fs::path>(result), dir);
  EXPECT_EQ(modeOf(dir), 0700);
  EXPECT_EQ(modeOf(temp_.path() / "a"), 0700);
  EXPECT_EQ(modeOf(temp_.path() / "a" / "b"), 0700);
}

// An existing directory is accepted and its mode is left alone. The trailing-slash spelling is
// accepted too.
TEST_F(StateDirCreation, ExistingDirectoryIsLeftAsItIs) {
  const auto dir = temp_.path() / "shared";
  fs::create_directory(dir);
  ::chmod(dir.c_str(), 0755);
  for (const auto& given : {dir, fs::path(dir.string() + "/")}) {
    const auto result = prepareStateDir(withStateDir(given));
    ASSERT_TRUE(std::holds_alternative<fs::path>(result)) << std::get<CommandLineError>(result).message;
    EXPECT_EQ(modeOf(dir), 0755);
  }
}

// When no directory is given, the path resolved from the environment is both created and returned.
TEST_F(StateDirCreation, ResolvedDirectoryIsCreatedWhenNoneIsGiven) {
  ScopedEnv env;
  env.set("VELMORA_STATE_DIR", std::nullopt);
  env.set("XDG_DATA_HOME", (temp_.path() / "data").string());
  env.set("HOME", temp_.path().string());
  const auto result = prepareStateDir(DaemonOptions{});
  ASSERT_TRUE(std::holds_alternative<fs::path>(result)) << std::get<CommandLineError>(result).message;
  EXPECT_EQ(std::get<fs::path>(result), temp_.path() / "data" / "velmora");
  EXPECT_EQ(modeOf(temp_.path() / "data" / "velmora"), 0700);
}

// Each failure gives status 1 and a message with the path quoted. The third case shows '"' and '\'
// in the name escaped inside the quotes.
TEST_F(StateDirCreation, FailuresExitWithStatusOne) {
  const auto file = temp_.path() / "file";
  std::ofstream(file) << "x";
  const auto quoted = temp_.path() / "q\"uo\\te";
  std::ofstream(quoted) << "x";
  struct Case {
    fs::path dir;
    std::string message;
  };
  const Case cases[] = {
      {file, "velmorad: cannot create \"" + file.string() + "\": File exists\n"},
      {file / "sub", "velmorad: cannot create \"" + (file / "sub").string() + "\": Not a directory\n"},
      {quoted, "velmorad: cannot create \"" + temp_.path().string() + "/q\\\"uo\\\\te\": File exists\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dir.string());
    const auto result = prepareStateDir(withStateDir(c.dir));
    const auto* error = std::get_if<CommandLineError>(&result);
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(error->message, c.message);
    EXPECT_EQ(error->exitStatus, 1);
  }
}

// An empty VELMORA_STATE_DIR is taken as the directory rather than skipped, so creating "" fails.
TEST_F(StateDirCreation, EmptyStateDirVariableNamesNoDirectory) {
  ScopedEnv env;
  env.set("VELMORA_STATE_DIR", "");
  const auto result = prepareStateDir(DaemonOptions{});
  const auto* error = std::get_if<CommandLineError>(&result);
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(error->message, "velmorad: cannot create \"\": No such file or directory\n");
  EXPECT_EQ(error->exitStatus, 1);
}

// With HOME unset, lookup falls through to the working directory, which has been deleted here, so
// the state directory cannot be determined.
TEST_F(StateDirCreation, NoHomeAndNoWorkingDirectoryIsAFailure) {
  ScopedEnv env;
  env.set("VELMORA_STATE_DIR", std::nullopt);
  env.set("HOME", std::nullopt);
  // Keeps the current directory open so it can be restored with fchdir, even though the process is
  // about to sit in a deleted directory.
  const int previous = ::open(".", O_RDONLY | O_DIRECTORY);
  ASSERT_GE(previous, 0);
  const auto gone = temp_.path() / "gone";
  fs::create_directory(gone);
  ASSERT_EQ(::chdir(gone.c_str()), 0);
  // Removes the directory while it is still the working directory, so resolving the current path
  // fails inside prepareStateDir.
  fs::remove(gone);
  const auto result = prepareStateDir(DaemonOptions{});
  // Restores the working directory before any ASSERT can return early, so later tests do not run
  // from a deleted directory.
  EXPECT_EQ(::fchdir(previous), 0);
  ::close(previous);
  const auto* error = std::get_if<CommandLineError>(&result);
  ASSERT_NE(error, nullptr);
  EXPECT_TRUE(error->message.starts_with("velmorad: cannot determine the state directory: ")) << error->message;
  EXPECT_EQ(error->exitStatus, 1);
}

// Wraps the path in double quotes and escapes each '"' and '\' with a backslash; an empty path
// gives just the two quotes.
TEST(QuotedPath, EscapesQuotesAndBackslashes) {
  EXPECT_EQ(quotedPath(""), "\"\"");
  EXPECT_EQ(quotedPath("/home/u/.local/share/velmora"), "\"/home/u/.local/share/velmora\"");
  EXPECT_EQ(quotedPath("a\"b\\c"), "\"a\\\"b\\\\c\"");
}

}  // namespace
}  // namespace velmora
