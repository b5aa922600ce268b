// The built tool driving the built daemon it starts itself, on free ports,
// and the tool against stand-ins for the control API.

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "cli/control_client.h"
#include "cli/tests/cli_test_support.h"
#include "cli/tests/fake_control_api.h"
#include "cli/tests/fake_daemon.h"
#include "cli/tests/hand_started_daemon.h"

namespace velmora {
namespace velmora_daemon_test {

namespace fs = std::filesystem;
using namespace cli_test;

// Reads the process's argument vector from /proc, where each argument ends with a NUL byte, and
// splits it at those bytes; for a cmdline of "sleep\0120\0" the loop yields {"sleep", "120"} and
// stops once start passes the final NUL.
std::vector<std::string> commandLineOf(pid_t pid) {
  const std::string text = readText("/proc/" + std::to_string(pid) + "/cmdline");
  std::vector<std::string> args;
  size_t start = 0;
  while (start < text.size()) {
    const size_t end = text.find('\0', start);
    args.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return args;
}

// The built daemon refuses --names until it has its name lexicon; these runs
// keep names off.
TEST(VelmoraDaemon, SetupStartStatusStatsLogModeStop) {
  // One home drives the whole sequence below; each step relies on the daemon state left by the
  // step before it, so the steps cannot be reordered or split apart.
  ToolHome home;
  home.writeConfig("names: false\n");
  const std::string ports = std::to_string(home.controlPort);
  const std::string wrote = "wrote " + home.configFile() + "\n";
  const std::string dashboard = "dashboard: http://127.0.0.1:" + ports + "/\n";

  // Setup reads its answers one per line from standard input. The check below expects the written
  // file to hold the control port directly followed by the names line from writeConfig.
  ToolResult result = home.run({"setup"}, "watch\nnone\n");
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_NE(readText(home.configFile()).find("control_port: " + ports + "\nnames: false\n"), std::string::npos);

  result = home.run({"start"});
  ASSERT_EQ(result.status, 0) << result.err;
  // The record holds the pid and a newline, and the started daemon must be exactly that pid.
  const pid_t first = recordedPid(home);
  EXPECT_EQ(readText(home.stateDir() + "/velmora-cli.pid"), std::to_string(first) + "\n");
  EXPECT_EQ(result.out, "running (pid " + std::to_string(first) + ", mode watch)\n" + dashboard);
  // The full argument vector is pinned, including its order, so later checks can index into it;
  // --detector sits at index 10 here.
  EXPECT_EQ(commandLineOf(first),
            (std::vector<std::string>{VELMORAD_PATH, "--anthropic-port", std::to_string(home.anthropicPort),
                                      "--openai-port", std::to_string(home.openaiPort), "--control-port", ports,
                                      "--state-dir", home.stateDir(), "--quiet", "--detector", "local"}));

  // The listener lines name each client listener with its configured port, in
  // anthropic-then-openai order, just before the dashboard line.
  const std::string listeners = "listener:  anthropic-client on port " + std::to_string(home.anthropicPort) +
                                "\nlistener:  openai-client on port " + std::to_string(home.openaiPort) + "\n";
  result = home.run({"status"});
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.err, "");
  // The engine line shows whatever the daemon reports without a model.
  EXPECT_TRUE(result.out.starts_with("mode:      watch\n")) << result.out;
  EXPECT_TRUE(result.out.ends_with(listeners + dashboard)) << result.out;

  // A freshly started daemon reports every counter as zero, and the cost as "$0".
  result = home.run({"stats"});
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.out, "requests:            0\nentities protected:  0\nblocked requests:    0\n"
                        "failed requests:     0\ncost (list prices):  $0\n");
  result = home.run({"log"});
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.out, "no requests yet (the transcript is RAM-only and empties on restart)\n");

  // A second start must not spawn anything: it reports the running daemon and the recorded pid
  // stays the first one.
  result = home.run({"start"});
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.out, "already running on control port " + ports + "\n");
  EXPECT_EQ(recordedPid(home), first);

  // Changing mode rewrites the config, stops the old daemon and starts a new one, so the recorded
  // pid must change.
  result = home.run({"mode", "protect"});
  ASSERT_EQ(result.status, 0) << result.err;
  const pid_t second = recordedPid(home);
  EXPECT_NE(second, first);
  EXPECT_EQ(result.out, wrote + "stopped\nrunning (pid " + std::to_string(second) + ", mode protect)\n" + dashboard);
  // In protect mode --protect is inserted before --detector, so it takes index 10 and pushes
  // --detector to 11.
  EXPECT_EQ(commandLineOf(second).at(10), "--protect");

  result = home.run({"status"});
  EXPECT_EQ(result.status, 0);
  EXPECT_TRUE(result.out.starts_with("mode:      protect\n")) << result.out;

  // Restart keeps the mode now saved in the config, so the new daemon still runs in protect.
  result = home.run({"restart"});
  ASSERT_EQ(result.status, 0) << result.err;
  const pid_t third = recordedPid(home);
  EXPECT_EQ(result.out, "stopped\nrunning (pid " + std::to_string(third) + ", mode protect)\n" + dashboard);

  result = home.run({"stop"});
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.out, "stopped\n");
  // A stop removes the pid record, and status then falls back to the mode saved in the
  // configuration.
  EXPECT_FALSE(fs::exists(home.stateDir() + "/velmora-cli.pid"));
  EXPECT_EQ(home.run({"status"}).out, "not running (configured mode: protect)\n");

  // A wrong token: the health probe answers, the routes refuse.
  ASSERT_EQ(home.run({"start"}).status, 0);
  // The real token is kept aside, so the running daemon can be reached again once the wrong-token
  // checks are done.
  fs::copy_file(home.stateDir() + "/control.token", home.stateDir() + "/control.token.bak");
  writeText(home.stateDir() + "/control.token", "not-the-token\n");
  result = home.run({"status"});
  EXPECT_EQ(result.status, 1);
  // /healthz answers without a token while /v1/status needs one, so the tool can tell a token
  // mismatch from a dead daemon.
  EXPECT_EQ(result.err, "the daemon answers /healthz but refused /v1/status — token mismatch?\n");
  EXPECT_EQ(home.run({"stats"}).err, "could not read /v1/stats\n");
  EXPECT_EQ(home.run({"log"}).err, "could not read /v1/transcript\n");
  // Putting back the saved token lets the following mode commands reach and stop the daemon that
  // is still running.
  writeText(home.stateDir() + "/control.token", readText(home.stateDir() + "/control.token.bak"));

  // Off stops; watch starts a daemon that was not running.
  EXPECT_EQ(home.run({"mode", "off"}).out, wrote + "stopped\n");
  // With nothing running, a second "off" only rewrites the config and prints no "stopped".
  EXPECT_EQ(home.run({"mode", "off"}).out, wrote);
  result = home.run({"mode", "watch"});
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.out, wrote + "running (pid " + std::to_string(recordedPid(home)) + ", mode watch)\n" + dashboard);

  // Choosing a bundle while the daemon runs only advises a restart.
  const fs::path bundle = home.path("bundle");
  // The three files hold only "x"; the tool accepts the directory as a bundle without loading it,
  // because nothing is restarted.
  fs::create_directories(bundle);
  for (const char* name : {"model.fp32.onnx", "tokenizer.json", "labels.json"}) writeText(bundle / name, "x");
  result = home.run({"model", "use", bundle.string()});
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.out, wrote + "restart to load it: velmora restart\n");
  EXPECT_EQ(home.run({"stop"}).out, "stopped\n");
}

// The test bundle of the model detector, which the daemon loads.
TEST(VelmoraDaemon, StartsWithTheChosenBundle) {
  ToolHome home;
  home.writeConfig("names: false\n");
  // The fixture bundle from the source tree is one the daemon can actually load, so start must
  // succeed with it.
  const fs::path bundle = fs::path(VELMORA_SOURCE_DIR) / "detect/tests/fixtures/model";
  ASSERT_EQ(home.run({"model", "use", bundle.string()}).status, 0);
  const ToolResult result = home.run({"start"});
  ASSERT_EQ(result.status, 0) << result.err;
  const std::vector<std::string> args = commandLineOf(recordedPid(home));
  // The model flag and its path come last on the command line, after --detector local.
  EXPECT_EQ(args.at(args.size() - 2), "--model");
  EXPECT_EQ(args.back(), bundle.string());
  EXPECT_EQ(home.run({"stop"}).out, "stopped\n");
}

// Names are looked for by default in protect mode; watch mode, which
// replaces nothing, is started without them.
TEST(VelmoraDaemon, ProtectsWithTheNameLexiconByDefault) {
  ToolHome home;
  home.writeConfig("mode: protect\n");
  ToolResult result = home.run({"start"});
  ASSERT_EQ(result.status, 0) << result.err;
  // Protect mode with no names setting adds --names as the final argument.
  EXPECT_EQ(commandLineOf(recordedPid(home)).back(), "--names");
  result = home.run({"mode", "watch"});
  ASSERT_EQ(result.status, 0) << result.err;
  // Watch mode omits --names, so the last argument is the value of --detector.
  EXPECT_EQ(commandLineOf(recordedPid(home)).back(), "local");
  EXPECT_EQ(home.run({"stop"}).out, "stopped\n");
}

// Each failure must name what went wrong and, where the daemon was launched, the exact command
// line to retry by hand.
TEST(VelmoraDaemon, StartFailuresAreReportedWithTheCommandLine) {
  ToolHome home;
  // A model_dir that does not exist is refused before any daemon is launched, with a pointer to
  // the model help.
  home.writeConfig("names: false\nmodel_dir: " + home.path("no-bundle") + "\n");
  ToolResult result = home.run({"start"});
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.err, "model_dir does not exist: " + home.path("no-bundle") +
                            "\n`velmora help model` explains how to get a model.\n");

  home.writeConfig("names: false\n");
  const std::string args = " --anthropic-port " + std::to_string(home.anthropicPort) + " --openai-port " +
                           std::to_string(home.openaiPort) + " --control-port " + std::to_string(home.controlPort) +
                           " --state-dir " + home.stateDir() + " --quiet --detector local\n";
  // VELMORAD overrides which daemon binary is launched; /bin/false exits at once, which counts as
  // a failed startup.
  home.env["VELMORAD"] = "/bin/false";
  result = home.run({"start"});
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.err, "velmorad exited during startup — run it by hand to see why:\n  /bin/false" + args);

  // A bundle and apps to intercept reach the daemon's command line.
  fs::create_directories(home.path("bundle"));
  // Keys appended to the config reach the command line in a fixed order: --protect, --detector,
  // --model, then the intercept list joined by commas, then --intercept-port.
  writeText(home.configFile(), readText(home.configFile()) + "mode: protect\nmodel_dir: " + home.path("bundle") +
                                   "\nintercept_apps: [claude-desktop, chatgpt]\nintercept_port: 9999\n");
  result = home.run({"start"});
  EXPECT_EQ(result.status, 1);
  EXPECT_TRUE(result.err.ends_with(" --quiet --protect --detector local --model " + home.path("bundle") +
                                   " --intercept claude-desktop,chatgpt --intercept-port 9999\n"))
      << result.err;
  // Rewriting the config drops the protect, model and intercept keys again, so the expected tail
  // returns to the plain one.
  home.writeConfig("names: false\n");
  const std::string samePorts = " --anthropic-port " + std::to_string(home.anthropicPort) + " --openai-port " +
                                std::to_string(home.openaiPort) + " --control-port " +
                                std::to_string(home.controlPort) + " --state-dir " + home.stateDir() +
                                " --quiet --detector local\n";

  // A path that does not exist makes the exec in the child fail. The child's message reaches the
  // daemon log, and the tool quotes the new lines of that log.
  home.env["VELMORAD"] = home.path("missing-daemon");
  result = home.run({"start"});
  EXPECT_EQ(result.status, 1);
  // The child's own message went to the daemon's log, whose new lines follow.
  EXPECT_EQ(result.err, "velmorad exited during startup — run it by hand to see why:\n  " +
                            home.path("missing-daemon") + samePorts + "its log " + home.stateDir() +
                            "/velmorad.log ends with:\n  could not start " + home.path("missing-daemon") +
                            ": exec failed\n");
}

// The daemon next to the tool binary is preferred over the one named by VELMORAD. Setting VELMORAD
// to /bin/false proves that the override was not used.
TEST(VelmoraDaemon, TheDaemonBesideTheToolComesFirst) {
  ToolHome home;
  home.writeConfig();
  home.env["VELMORAD"] = "/bin/false";
  // Other tests run a copy of the tool from elsewhere; only the build tree's binary has a velmorad
  // link next to it.
  home.program = VELMORA_PATH;  // the build tree's tool, beside its daemon link
  ToolResult result = home.run({"start"});
  ASSERT_EQ(result.status, 0) << result.err;
  // The expected argv[0] is the velmorad path in the tool's own directory.
  const std::string beside = (fs::path(VELMORA_PATH).parent_path() / "velmorad").string();
  EXPECT_EQ(commandLineOf(recordedPid(home)).at(0), beside);
  EXPECT_EQ(home.run({"stop"}).out, "stopped\n");

  // Found by a bare name on PATH, the tool cannot tell where it lies.
  home.argv0 = "velmora";
  // With a bare argv[0] and the home as working directory, there is no directory to look beside,
  // so VELMORAD's /bin/false is launched and fails.
  home.workDir = home.path("");
  result = home.run({"start"});
  EXPECT_EQ(result.status, 1);
  EXPECT_TRUE(result.err.starts_with("velmorad exited during startup — run it by hand to see why:\n  /bin/false "))
      << result.err;
}

// The error_code overload returns an empty path instead of throwing when the link cannot be read,
// so a missing fd makes the comparison fail cleanly.
std::string linkTarget(const std::string& path) {
  std::error_code error;
  return fs::read_symlink(path, error).string();
}

// The daemon owns its streams: a pipe the tool writes into ends with the
// tool, and the daemon's words land in its log in the state directory.
TEST(VelmoraDaemon, StartReturnsThroughAPipeAndTheDaemonWritesItsOwnLog) {
  // The checks below pin where the daemon's three standard streams point and how its log is
  // rotated when start runs under a pipe.
  ToolHome home;
  home.writeConfig();
  fs::create_directories(home.stateDir());
  const std::string log = home.stateDir() + "/velmorad.log";
  // A log past its bound from earlier runs is moved aside.
  writeText(log, std::string((size_t{1} << 20) + 1, '\n'));
  // Mode 0644 is set so the check below can show the new log is created owner-only, 0600.
  fs::permissions(log, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);

  const std::string tool = home.program;
  // Running through sh with "| cat" puts a pipe on the tool's stdout. Cat ends only when every
  // writer has closed it, so a daemon that kept the pipe would make this run hang.
  home.program = "/bin/sh";
  home.argv0 = "sh";
  home.env["TOOL"] = tool;
  const ToolResult result = home.run({"-c", "\"$TOOL\" start | cat"});
  ASSERT_EQ(result.status, 0) << result.err;
  const pid_t pid = recordedPid(home);
  EXPECT_EQ(result.out, "running (pid " + std::to_string(pid) + ", mode watch)\ndashboard: http://127.0.0.1:" +
                            std::to_string(home.controlPort) + "/\n");
  // The daemon's stdin must be /dev/null, and its stdout and stderr must both point at the log
  // file.
  const std::string fds = "/proc/" + std::to_string(pid) + "/fd/";
  EXPECT_EQ(linkTarget(fds + "0"), "/dev/null");
  EXPECT_EQ(linkTarget(fds + "1"), log);
  EXPECT_EQ(linkTarget(fds + "2"), log);
  EXPECT_EQ(fs::status(log).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  // The new log is empty, and the old content sits whole in the .1 file, all 1048577 bytes.
  EXPECT_EQ(fs::file_size(log), 0u);
  EXPECT_EQ(fs::file_size(log + ".1"), (size_t{1} << 20) + 1);

  // The tool is put back as the program, and argv0 is cleared to its default, so stop runs the
  // tool directly.
  home.program = tool;
  home.argv0.clear();
  EXPECT_EQ(home.run({"stop"}).out, "stopped\n");
}

// What the daemon writes to its log begins with its time in UTC, so that a
// failure of last week does not read as one of today.
TEST(VelmoraDaemon, TheDaemonsLogLinesCarryTheirTime) {
  ToolHome home;
  home.writeConfig();
  // The test server holds the anthropic listener port, so the daemon fails to bind and writes a
  // dated error line to its log.
  const FakeControlApi otherProgram(Bodies{}, "secret", false, home.anthropicPort);
  // The two timestamps bracket the run, giving the window the logged time must fall in.
  const std::time_t before = std::time(nullptr);
  const ToolResult result = home.run({"start"});
  const std::time_t after = std::time(nullptr);
  EXPECT_EQ(result.status, 1);
  const std::string log = readText(home.stateDir() + "/velmorad.log");
  const std::string said = " velmorad: cannot listen on 127.0.0.1:" + std::to_string(home.anthropicPort) + " (";
  const size_t at = log.find(said);
  ASSERT_NE(at, std::string::npos) << log;
  // A stamp of the form YYYY-MM-DDTHH:MM:SSZ is 20 characters: a four-digit year, five two-digit
  // fields, and six separators including the trailing Z.
  ASSERT_GE(at, 20u) << log;
  // The stamp must open a line: either it starts the log, or the character before it is a newline.
  EXPECT_TRUE(at == 20 || log[at - 21] == '\n') << log;
  const std::string stamp = log.substr(at - 20, 20);
  std::tm utc{};
  // strptime must consume the whole 20-character stamp, so a trailing fragment or a wrong layout
  // fails.
  const char* end = ::strptime(stamp.c_str(), "%Y-%m-%dT%H:%M:%SZ", &utc);
  ASSERT_TRUE(end != nullptr && *end == '\0') << stamp;
  // timegm reads the fields as UTC, so a stamp written in local time would fall outside the window
  // whenever the zone is not UTC.
  EXPECT_GE(::timegm(&utc), before) << stamp;
  EXPECT_LE(::timegm(&utc), after) << stamp;
  // The tool shows the line as the log has it.
  EXPECT_NE(result.err.find("\n  " + stamp + said), std::string::npos) << result.err;
}

// `start` takes a velmorad on the control port for the configured one only
// when it runs as the configuration says; any other is named and nothing
// starts beside it.
TEST(VelmoraDaemon, StartNamesAnotherDaemonOnTheControlPort) {
  // The config asks for protect mode, while the hand-started daemon on the same state directory
  // runs in watch, as its status output shows.
  ToolHome home;
  home.writeConfig("names: false\nmode: protect\n");
  const std::string pidFile = home.stateDir() + "/velmora-cli.pid";
  const std::string port = std::to_string(home.controlPort);
  const std::string ports = std::to_string(home.anthropicPort) + ", " + std::to_string(home.openaiPort);
  const std::string header = "a velmorad other than the one " + home.configFile() +
                             " describes answers on control port " + port + ":\n";
  const std::string advice = "stop it first (`velmora stop`), then `velmora start` again\n";
  // The hand-started daemon holds this state directory and control port but was not launched by
  // the tool, so there is no pid record.
  const HandStartedDaemon monitor(home, home.stateDir());

  // The user believes protection is on; it is not.
  ToolResult result = home.run({"start"});
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, header + "  mode:      watch   (configured: protect)\n  ports:     " + ports +
                            "\n  state dir: " + home.stateDir() + "\n" + advice);
  // Refusing start leaves no pid record behind.
  EXPECT_FALSE(fs::exists(pidFile));
  result = home.run({"status"});
  EXPECT_EQ(result.status, 0);
  EXPECT_TRUE(result.out.starts_with("mode:      watch\n")) << result.out;

  // Other listener ports, under the same mode.
  const std::string config = readText(home.configFile());
  // The listener ports differ from the config, but the mode matches, so only the ports line
  // carries a configured value.
  writeText(home.configFile(), "anthropic_port: 9\nopenai_port: " + std::to_string(home.openaiPort) +
                                   "\ncontrol_port: " + port + "\nnames: false\n");
  result = home.run({"start"});
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.err, header + "  mode:      watch\n  ports:     " + ports + "   (configured: 9, " +
                            std::to_string(home.openaiPort) + ")\n  state dir: " + home.stateDir() + "\n" + advice);

  // The one the configuration describes.
  writeText(home.configFile(), config.substr(0, config.find("mode: protect")) + "mode: watch\n");
  result = home.run({"start"});
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.out, "already running on control port " + port + "\n");
  // kill with signal 0 only tests that the process exists; the adopted daemon must be left
  // running.
  EXPECT_EQ(::kill(monitor.pid(), 0), 0);
  // The record now names the daemon that runs on this state directory.
  EXPECT_EQ(readText(pidFile), std::to_string(monitor.pid()) + "\n");

  // The same daemon seen from a configuration whose state lies elsewhere:
  // it does not hold that state directory, and is sent none of its token.
  home.env["VELMORA_STATE_DIR"] = home.path("other-state");
  fs::create_directories(home.path("other-state"));
  writeText(home.path("other-state/control.token"), readText(home.stateDir() + "/control.token"));
  result = home.run({"start"});
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.err, "a velmorad answers on control port " + port + " but does not hold the state directory " +
                            home.path("other-state") +
                            ", so it keeps its state elsewhere: it is not the one this configuration describes. Stop "
                            "it first, or choose another control_port\n");
  EXPECT_EQ(home.run({"status"}).err, "the velmorad on control port " + port + " (pid " +
                                          std::to_string(monitor.pid()) +
                                          ") keeps its state elsewhere: it does not hold the state directory " +
                                          home.path("other-state") + "\n");
}

// A server that answers /healthz, even one that would answer every path
// with the state directory's token as a velmorad does, is not taken for the
// daemon, and is sent no token: only the state directory's daemon is.
TEST(VelmoraDaemon, AServerThatAnswersHealthzIsNotTheDaemon) {
  // The test server runs inside this test process, so the tool names this binary and its pid as
  // whoever listens on the port.
  const std::string self = "the process listening there is velmora_cli_tests (pid " + std::to_string(::getpid()) + ")";
  const std::string status = R"({"mode":"monitor","listeners":[],"state_dir":"/s"})";
  struct Case {
    const char* name;
    Bodies bodies;
    std::string why;
  };
  // Each case pairs a set of canned answers with the reason the tool must give for rejecting the
  // server.
  const Case cases[] = {
      {"health only", {{"/healthz", R"({"status":"ok"})"}}, self},
      {"health in other words", {{"/healthz", "OK"}, {"/v1/status", "{}"}}, "its /healthz answer is not a velmorad's"},
      {"every route as velmorad's",
       {{"/healthz", R"({"status":"ok"})"}, {"/v1/status", status}, {"/v1/stats", "{}"}, {"/v1/transcript", "{}"}},
       self},
      {"no health", {{"/v1/status", status}}, "it answers /healthz with HTTP 404"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own server and home, so answers and recorded headers do not leak between
    // cases.
    FakeControlApi api(c.bodies);
    ToolHome home;
    writeText(home.configFile(), "control_port: " + std::to_string(api.port()) + "\n");
    fs::create_directories(home.stateDir());
    // A token is present, so any Authorization header the server recorded would show that the
    // token had been sent.
    writeText(home.stateDir() + "/control.token", "secret\n");
    const std::string port = std::to_string(api.port());
    const std::string notOurs = "not a velmorad on control port " + port + ": " + c.why + "\n";

    ToolResult result = home.run({"start"});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, "");
    // Start names the reason in parentheses and exits 1 without writing a pid record.
    EXPECT_EQ(result.err, "control port " + port + " is taken by a server that is not a velmorad (" + c.why +
                              ") — stop it, or choose another control_port\n");
    EXPECT_FALSE(fs::exists(home.stateDir() + "/velmora-cli.pid"));

    // The readers say what `status` says.
    for (const char* command : {"status", "stats", "log"}) {
      SCOPED_TRACE(command);
      result = home.run({command});
      EXPECT_EQ(result.status, 1);
      EXPECT_EQ(result.out, "");
      EXPECT_EQ(result.err, notOurs);
    }

    // Stop refuses to signal a server it did not identify, repeating the same reason.
    result = home.run({"stop"});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "no velmorad of this configuration runs; control port " + port +
                              " is taken by a server that is not a velmorad (" + c.why + ") — not touching it\n");
    // Every request the server received came without an Authorization header.
    for (const std::string& sent : api.authorizations()) EXPECT_EQ(sent, "");
  }
}

// "stopped" comes once the pid is gone, also where whoever adopted the
// daemon collects it late; a process ended but never collected is said so.
TEST(VelmoraDaemon, StoppedOnlyOnceThePidIsGone) {
  // The tool must not print "stopped" until the pid is fully gone.
  ToolHome home;
  home.writeConfig();
  ASSERT_EQ(home.run({"start"}).status, 0);
  pid_t pid = recordedPid(home);
  // reapDelay postpones collection of the stopped daemon; one second is long enough that stop must
  // wait through the zombie stage.
  home.reapDelay = std::chrono::milliseconds(1000);
  ToolResult result = home.run({"stop"});
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.out, "stopped\n");
  EXPECT_EQ(result.err, "");
  errno = 0;
  // ESRCH means the pid no longer exists even as a zombie, so it has been collected.
  EXPECT_EQ(::kill(pid, 0), -1);
  EXPECT_EQ(errno, ESRCH);

  home.reapDelay = std::chrono::milliseconds(0);
  ASSERT_EQ(home.run({"start"}).status, 0);
  pid = recordedPid(home);
  // A 30 s delay outlasts the tool's wait, so stop reports the uncollected pid on stderr yet still
  // succeeds.
  home.reapDelay = std::chrono::seconds(30);
  result = home.run({"stop"});
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.out, "stopped\n");
  EXPECT_EQ(result.err, "pid " + std::to_string(pid) + " has ended, but the process that adopted it has not collected "
                        "it yet\n");
  EXPECT_FALSE(fs::exists(home.stateDir() + "/velmora-cli.pid"));
  // waitpid with WNOHANG returns the pid here, so this test process is the daemon's parent and
  // collects the zombie itself.
  EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), pid);
}

// The status document of a velmorad with no listeners, as the stand-in serves it.
const std::string kStatusDocument = R"({"mode":"monitor","listeners":[],"state_dir":"/s"})";

// The token is read only up to the first line, with surrounding whitespace trimmed, and a FIFO
// token file is never opened in a way that blocks.
TEST(VelmoraDaemon, TheTokenFileIsTrimmedAndNeverWaitedOn) {
  ToolHome home;
  fs::create_directories(home.stateDir());
  const FakeDaemon daemon(home, {.stateDir = home.stateDir(),
                                 .bodies = {{"/v1/status", kStatusDocument}, {"/v1/stats", "{}"}}});
  ASSERT_TRUE(daemon.serving());
  writeText(home.configFile(), "control_port: " + std::to_string(daemon.port()) + "\n");
  const std::string token = home.stateDir() + "/control.token";
  // Each of the three texts must yield the bare token "secret": a CRLF ending, surrounding blanks
  // with a second line, and no line ending at all.
  for (const char* text : {"secret\r\n", " \tsecret \r\nsecond\n", "secret"}) {
    SCOPED_TRACE(text);
    writeText(token, text);
    EXPECT_EQ(home.run({"stats"}).status, 0);
  }
  fs::remove(token);
  // Opening a FIFO for reading blocks until a writer appears. This run must return anyway, sending
  // no token, and the stats request then fails.
  ASSERT_EQ(::mkfifo(token.c_str(), 0600), 0);
  const ToolResult result = home.run({"stats"});
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.err, "could not read /v1/stats\n");
  // Each run asks for the status document, then for the statistics.
  EXPECT_EQ(daemon.authorizations(), (std::vector<std::string>{"Bearer secret", "Bearer secret", "Bearer secret",
                                                               "Bearer secret", "Bearer secret", "Bearer secret", "",
                                                               ""}));
}

// A server that answers /healthz but is not a velmorad is never signalled, and restart fails
// without printing anything to stdout.
TEST(VelmoraDaemon, AServerOnTheControlPortIsLeftAlone) {
  FakeControlApi api(Bodies{{"/healthz", R"({"status":"ok"})"}});
  ToolHome home;
  writeText(home.configFile(), "control_port: " + std::to_string(api.port()) + "\n");
  const ToolResult result = home.run({"stop"});
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.err, "no velmorad of this configuration runs; control port " + std::to_string(api.port()) +
                            " is taken by a server that is not a velmorad (the process listening there is "
                            "velmora_cli_tests (pid " + std::to_string(::getpid()) + ")) — not touching it\n");
  const ToolResult restart = home.run({"restart"});
  EXPECT_EQ(restart.status, 1);
  EXPECT_EQ(restart.out, "");
}

TEST(VelmoraDaemon, AHungDaemonGivesAClearMessageNotAHang) {
  // The hung server accepts the connection but never replies, so every command must give up within
  // the 3 s limit.
  FakeControlApi api(Bodies{}, "secret", /*hung=*/true);
  ToolHome home;
  writeText(home.configFile(), "control_port: " + std::to_string(api.port()) + "\n");
  for (const char* command : {"status", "stats", "log", "stop", "start"}) {
    SCOPED_TRACE(command);
    const ToolResult result = home.run({command});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "the daemon on control port " + std::to_string(api.port()) +
                              " took the connection but did not answer /healthz within 3 s\n");
  }
}

// The control API's documents as the commands print them, from a stand-in
// velmorad that holds the state directory.
TEST(VelmoraDaemon, DocumentsPrintedFromTheControlApi) {
  // PID, STATE and PORT are placeholders, replaced per case in the loop below with the server's
  // pid, the home's state directory and its port.
  const std::string kSilent =
      "velmorad pid PID holds the state directory STATE but does not answer on its control port PORT with the token "
      "there\n";
  struct Case {
    const char* command;
    std::string path;
    std::string body;
    int status;
    std::string out;
    std::string err;
  };
  // Cost is cost_micros divided by one million in default stream formatting: 12500 gives 0.0125,
  // 10 gives 1e-05, and 1234567890123 gives 1234567.890123, printed to six significant digits as
  // 1.23457e+06.
  const Case cases[] = {
      {"stats", "/v1/stats",
       R"({"requests":12,"entities_protected":3,"blocked_requests":1,"failed_requests":2,"cost_micros":12500,)"
       R"("other":true})",
       0,
       "requests:            12\nentities protected:  3\nblocked requests:    1\nfailed requests:     2\n"
       "cost (list prices):  $0.0125\n",
       ""},
      {"stats", "/v1/stats", R"({"cost_micros":12500000})", 0,
       "requests:            0\nentities protected:  0\nblocked requests:    0\nfailed requests:     0\n"
       "cost (list prices):  $12.5\n",
       ""},
      {"stats", "/v1/stats", R"({"cost_micros":10})", 0,
       "requests:            0\nentities protected:  0\nblocked requests:    0\nfailed requests:     0\n"
       "cost (list prices):  $1e-05\n",
       ""},
      {"stats", "/v1/stats", R"({"cost_micros":1234567890123})", 0,
       "requests:            0\nentities protected:  0\nblocked requests:    0\nfailed requests:     0\n"
       "cost (list prices):  $1.23457e+06\n",
       ""},
      // What the totals leave out is said.
      {"stats", "/v1/stats",
       R"({"requests":5,"cost_micros":12500,"unpriced_requests":2,"records_waiting":3,"records_dropped":4})", 0,
       "requests:            5\nentities protected:  0\nblocked requests:    0\nfailed requests:     0\n"
       "cost (list prices):  $0.0125\n"
       "not priced:          2 requests of models without a list price, left out of the cost\n"
       "not yet counted:     3 records waiting for the metrics database\n"
       "not counted:         4 records lost (the metrics database did not take them)\n",
       ""},
      {"stats", "/v1/stats", "not json", 1, "", "could not read /v1/stats\n"},
      {"stats", "/v1/stats", R"({"requests":"many"})", 1, "", ""},
      {"log", "/v1/transcript",
       R"({"entries":[{"app":"claude-code","model":"claude-x","outcome":"protected","duration_ms":41},)"
       R"({"app":"cursor","outcome":"passed through","duration_ms":7},{"model":"m"}]})",
       0, "claude-code  claude-x  protected  41 ms\ncursor    passed through  7 ms\n?  m    0 ms\n", ""},
      // Error answers with their status and what was said, one printable line each;
      // an answer sent as a 200 that did not end whole says it failed.
      {"log", "/v1/transcript",
       R"j({"entries":[{"app":"openai-client","model":"gpt-4o","outcome":"monitored","duration_ms":9,"status":404,)j"
       R"j("error_message":"Invalid URL (POST /chat/completions)","reason":""},)j"
       R"j({"app":"anthropic-client","outcome":"monitored","duration_ms":20,"status":502,)j"
       R"j("error_message":"velmora: could not reach 127.0.0.1: Connection refused\u001b[2J\nmore"},)j"
       R"j({"app":"anthropic-client","outcome":"refused","duration_ms":3,"status":400,"reason":"detection unavailable"},)j"
       R"j({"app":"openai-client","outcome":"monitored","duration_ms":4,"status":503},)j"
       R"j({"app":"openai-client","outcome":"monitored","duration_ms":5,"status":200,"error_message":"x"}]})j",
       0,
       "openai-client  gpt-4o  monitored  9 ms  404 Invalid URL (POST /chat/completions)\n"
       "anthropic-client    monitored  20 ms  502 velmora: could not reach 127.0.0.1: Connection refused[2J\n"
       "anthropic-client    refused  3 ms  400 detection unavailable\n"
       "openai-client    monitored  4 ms  503\n"
       "openai-client    monitored  5 ms  failed: x\n",
       ""},
      {"log", "/v1/transcript", R"({"entries":null})", 0,
       "no requests yet (the transcript is RAM-only and empties on restart)\n", ""},
      {"log", "/v1/transcript", R"({})", 0, "no requests yet (the transcript is RAM-only and empties on restart)\n",
       ""},
      {"log", "/v1/transcript", "", 1, "", "could not read /v1/transcript\n"},
      {"log", "/v1/transcript", R"({"entries":[1]})", 1, "", ""},
      {"status", "/v1/status",
       R"({"mode":"monitor","state_dir":"/s","model_status":"loaded","listeners":[{"app":"anthropic-client","port":8900},{}],)"
       R"("intercept":{"enabled":true,"port":8903}})",
       0,
       "mode:      watch\nengine:    model loaded (on-device)\nlistener:  anthropic-client on port 8900\n"
       "listener:  ? on port 0\nintercept: port 8903\n",
       ""},
      {"status", "/v1/status",
       R"({"mode":"protect","state_dir":"/s","listeners":[],"model_status":"endpoint","model_endpoint":"https://e",)"
       R"("intercept":{"enabled":false}})",
       0, "mode:      protect\nengine:    self-hosted (https://e)\n", ""},
      {"status", "/v1/status", R"({"mode":"protect","state_dir":"/s","listeners":[],"model_status":"missing"})", 0,
       "mode:      protect\nengine:    missing\n", ""},
      // Only a velmorad's status document is taken for one.
      {"status", "/v1/status", "{", 1, "", kSilent},
      {"status", "/v1/status", R"({"model_status":"endpoint","model_endpoint":"https://e","intercept":{"enabled":false}})",
       1, "", kSilent},
      {"status", "/v1/status", R"({"mode":"watch","state_dir":"/s","listeners":[]})", 1, "", kSilent},
      {"status", "/v1/status", "[]", 1, "", kSilent},
      {"status", "/v1/status", R"({"mode":"protect","state_dir":"/s","listeners":[],"patterns_enabled":false})", 0,
       "mode:      protect\npatterns:  off (the built-in pattern detectors are turned off in the settings)\n", ""},
      {"status", "/v1/status", R"({"mode":"protect","state_dir":"/s","listeners":[],"patterns_enabled":true})", 0,
       "mode:      protect\n", ""},
      {"status", "/v1/status", R"({"mode":"protect","state_dir":"/s","listeners":[],"patterns_enabled":"no"})", 1, "",
       "unexpected /v1/status: \"patterns_enabled\" is not true or false\n"},
      // A member of another type is one clear line, and nothing half printed.
      {"status", "/v1/status", R"({"mode":"monitor","state_dir":"/s","listeners":[],"model_status":3})", 1, "",
       "unexpected /v1/status: \"model_status\" is not a string\n"},
      {"status", "/v1/status", R"({"mode":"monitor","state_dir":"/s","listeners":[{"app":"a","port":1},7]})", 1, "",
       "unexpected /v1/status: an element of \"listeners\" is not an object\n"},
      {"status", "/v1/status", R"({"mode":"monitor","state_dir":"/s","listeners":[{"app":"a","port":"8900"}]})", 1, "",
       "unexpected /v1/status: \"port\" is not a number\n"},
      {"status", "/v1/status", R"({"mode":"monitor","state_dir":"/s","listeners":[],"intercept":{"enabled":"yes"}})",
       1, "", "unexpected /v1/status: \"enabled\" is not true or false\n"},
      {"status", "/v1/status", R"({"mode":"monitor","state_dir":"/s","listeners":[],"intercept":[]})", 1, "",
       "unexpected /v1/status: \"intercept\" is not an object\n"},
  };
  // Each case starts a server holding a fresh state directory, then runs one command against it.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command + (" " + c.body));
    ToolHome home;
    fs::create_directories(home.stateDir());
    // Only the first line of the token file counts, so the expected header is "Bearer secret".
    writeText(home.stateDir() + "/control.token", "secret\nsecond line\n");
    // Every case serves the default status document, and status cases replace it with their own
    // body.
    Bodies bodies = {{"/v1/status", kStatusDocument}};
    bodies[c.path] = c.body;
    const FakeDaemon daemon(home, {.stateDir = home.stateDir(), .bodies = bodies});
    ASSERT_TRUE(daemon.serving());
    const std::string port = std::to_string(daemon.port());
    writeText(home.configFile(), "control_port: " + port + "\n");
    const ToolResult result = home.run({c.command});
    EXPECT_EQ(result.status, c.status);
    // The dashboard line is appended only when status succeeds, so it is added to the expected
    // output only then.
    const std::string dashboard =
        std::string(c.command) == "status" && c.status == 0 ? "dashboard: http://127.0.0.1:" + port + "/\n" : "";
    EXPECT_EQ(result.out, c.out + dashboard);
    // Members of unexpected types end in an orderly way with some message.
    if (c.status == 1 && c.err.empty()) {
      EXPECT_FALSE(result.err.empty());
    } else {
      std::string err = c.err;
      // Each placeholder is replaced at its first occurrence only, which is enough because each
      // appears once in kSilent.
      for (const auto& [name, value] : {std::pair<std::string, std::string>{"PID", std::to_string(daemon.pid())},
                                        {"STATE", home.stateDir()},
                                        {"PORT", port}}) {
        if (const size_t at = err.find(name); at != std::string::npos) err.replace(at, name.size(), value);
      }
      EXPECT_EQ(result.err, err);
    }
    // The status document, then the command's own when it is another.
    const size_t asked = std::string(c.command) == "status" ? 1 : 2;
    EXPECT_EQ(daemon.authorizations(), std::vector<std::string>(asked, "Bearer secret"));
  }
}

// An empty token file makes the tool send no Authorization header at all, not an empty Bearer
// value.
TEST(VelmoraDaemon, AnEmptyTokenFileSendsNoAuthorization) {
  ToolHome home;
  fs::create_directories(home.stateDir());
  writeText(home.stateDir() + "/control.token", "");
  const FakeDaemon daemon(home, {.stateDir = home.stateDir(),
                                 .bodies = {{"/v1/status", kStatusDocument}, {"/v1/stats", "{}"}},
                                 .token = ""});
  ASSERT_TRUE(daemon.serving());
  writeText(home.configFile(), "control_port: " + std::to_string(daemon.port()) + "\n");
  EXPECT_EQ(home.run({"stats"}).status, 1);
  // Both requests, the status document and then the stats, arrive without a header, and the stats
  // command exits 1.
  EXPECT_EQ(daemon.authorizations(), (std::vector<std::string>{"", ""}));
}

}  // namespace
}  // namespace velmora
