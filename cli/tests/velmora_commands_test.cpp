// The built tool as a child process, without a daemon: every help topic and
// every command's answer byte for byte, with its exit status.

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "cli/tests/cli_test_support.h"
#include "cli/tests/hand_started_daemon.h"

namespace velmora {
namespace velmora_commands_test {

namespace fs = std::filesystem;
using namespace cli_test;

std::string lines(const std::vector<std::string>& text) {
  std::string out;
  for (const std::string& line : text) out += line + "\n";
  return out;
}

const std::string kGeneralHelp = lines({
    "velmora — the free command-line edition of the Velmora Connector.",
    "",
    "Commands:",
    "  velmora setup              Interactive first-run: writes the config file",
    "  velmora start              Start the daemon with the configured settings",
    "  velmora stop               Stop the daemon",
    "  velmora restart            Stop, then start",
    "  velmora status             What runs, in which mode, with which engine",
    "  velmora mode off|watch|protect   Change the mode (restarts the daemon)",
    "  velmora stats              Requests, cost and protected entities so far",
    "  velmora model list         The downloaded model bundles and the one in use",
    "  velmora model fetch        Download the detection model (~1.2 GB)",
    "  velmora model use <id>     Point the config at a downloaded bundle",
    "  velmora log                The last requests (RAM-only transcript)",
    "  velmora config             Show the effective configuration and its file",
    "  velmora help <topic>       Topics: config, modes, model, ports, routing",
});

const std::string kConfigHelp = lines({
    "The config file lives at ~/.config/velmora/velmora.yaml (override with",
    "VELMORA_CLI_CONFIG). It is a FLAT subset of YAML: `key: value` lines,",
    "lists as [a, b], comments with #. Keys:",
    "",
    "  mode: off | watch | protect     What the connector does (default watch)",
    "  model_dir: /path/to/bundle      A downloaded detection model",
    "  endpoint_url: https://…         A self-hosted detection engine instead of model_dir",
    "  anthropic_port: 8900            Local listener for Anthropic clients",
    "  openai_port: 8901               Local listener for OpenAI clients",
    "  control_port: 8902              Loopback control API + dashboard",
    "  state_dir: /path                Metrics, vault, CA (default: ~/.local/share/velmora)",
    "  names: true                     Find names and cities on the device",
    "  intercept_apps: [claude-desktop, chatgpt]   Desktop apps to intercept",
    "  intercept_port: 8903            Port for the interception proxy",
    "",
    "model_dir and endpoint_url exclude each other. The name lists of `names`",
    "hold German, English, French, Italian and Japanese names and the larger",
    "cities of Germany, the UK, the US and Japan; other cities are not found.",
    "Without state_dir, VELMORA_STATE_DIR names the state directory, else",
    "$XDG_DATA_HOME/velmora, else ~/.local/share/velmora: the daemon's own",
    "default, so `make run` and `velmora start` share it.",
});

const std::string kModesHelp = lines({
    "off      Nothing runs. Tools talk to their vendors directly.",
    "watch    The daemon forwards everything unchanged and records what went",
    "         where and what it cost. Message content is not stored; a",
    "         provider's error message is, as the provider wrote it, and it",
    "         may quote your request.",
    "protect  Personal data is replaced before a request leaves this machine,",
    "         and restored in the answer you read. Runs with the pattern",
    "         detector alone (email, IBAN, card, phone, IP); a detection model",
    "         (model_dir), a self-hosted engine (endpoint_url) or `names: true`",
    "         find more.",
    "",
    "A mode change restarts the daemon: the mode is a launch flag, and a",
    "restart takes about two seconds.",
});

const std::string kModelHelp = lines({
    "Protection quality comes from the detection model. Get one:",
    "",
    "  1. `velmora model fetch` downloads the model bundle; `velmora model use",
    "     velmora-pii-m-v1.3` points model_dir at it (any bundle folder works).",
    "  2. Or run a self-hosted detection engine and set endpoint_url to its URL.",
    "  3. Without either, the built-in patterns cover labelled values and known",
    "     shapes, and `names: true` finds German, English, French, Italian and",
    "     Japanese names and the larger cities of Germany, the UK, the US and",
    "     Japan on the device — honest, but far weaker.",
});

// Without a configuration file, the tool's default ports.
const std::string kPortsHelp = lines({
    "Point your tools at the local listeners:",
    "",
    "  export ANTHROPIC_BASE_URL=http://127.0.0.1:8900   # Claude Code and friends",
    "  export OPENAI_BASE_URL=http://127.0.0.1:8901/v1   # OpenAI-speaking tools",
    "",
    "OpenAI clients need the /v1; Anthropic clients add it themselves.",
    "These are the ports of the daemon `velmora start` runs, the tool's defaults;",
    "anthropic_port and openai_port in the config file change them.",
    "velmorad started by hand, as `make run` does, listens on its own defaults",
    "instead: 8917 for Anthropic clients and 8918 for OpenAI clients.",
    "The control port serves the dashboard: open http://127.0.0.1:8902/ in a",
    "browser while the daemon runs.",
});

const std::string kRoutingHelp = lines({
    "CLI tools route through environment variables (see `velmora help ports`).",
    "Desktop apps need interception: list them in intercept_apps and trust the",
    "generated CA certificate. Certificate trust is a system change the CLI",
    "does not make for you; at your own risk, trust mitm-root.pem from the",
    "state directory by hand.",
});

const std::string kNoTopic = "no help topic `mode` — topics: config, modes, model, ports, routing\n";

struct Case {
  std::vector<std::string> args;
  int status;
  std::string out;
  std::string err;
};

void expectRun(ToolHome& home, const Case& c) {
  std::string trace;
  for (const std::string& arg : c.args) trace += arg + " ";
  SCOPED_TRACE(trace);
  const ToolResult result = home.run(c.args);
  EXPECT_EQ(result.status, c.status);
  EXPECT_EQ(result.out, c.out);
  EXPECT_EQ(result.err, c.err);
}

TEST(VelmoraHelp, EveryTopicByteForByteWithoutAConfiguration) {
  ToolHome home;
  const Case cases[] = {
      {{}, 0, kGeneralHelp, ""},
      {{"help"}, 0, kGeneralHelp, ""},
      {{"help", "config"}, 0, kConfigHelp, ""},
      {{"help", "modes"}, 0, kModesHelp, ""},
      {{"help", "model"}, 0, kModelHelp, ""},
      {{"help", "ports"}, 0, kPortsHelp, ""},
      {{"help", "routing"}, 0, kRoutingHelp, ""},
      {{"--help", "model"}, 0, kModelHelp, ""},
      {{"-h", "ports"}, 0, kPortsHelp, ""},
      {{"help", "mode"}, 2, "", kNoTopic},
      {{"-h", "Config"}, 2, "", "no help topic `Config` — topics: config, modes, model, ports, routing\n"},
  };
  for (const Case& c : cases) expectRun(home, c);
  EXPECT_FALSE(fs::exists(home.configFile()));
}

// The ports the configured daemon listens on, also when the file has a
// problem elsewhere; help still needs no file and says nothing of it.
TEST(VelmoraHelp, PortsTopicShowsTheConfiguredPorts) {
  ToolHome home;
  writeText(home.configFile(), "anthropic_port: 7100\nopenai_port: 17101\ncontrol_port: 7102\nmode: fast\n");
  expectRun(home, {{"help", "ports"}, 0,
                   lines({
                       "Point your tools at the local listeners:",
                       "",
                       "  export ANTHROPIC_BASE_URL=http://127.0.0.1:7100    # Claude Code and friends",
                       "  export OPENAI_BASE_URL=http://127.0.0.1:17101/v1   # OpenAI-speaking tools",
                       "",
                       "OpenAI clients need the /v1; Anthropic clients add it themselves.",
                       "These are the ports of " + home.configFile() + ", for the daemon `velmora start` runs.",
                       "velmorad started by hand, as `make run` does, listens on its own defaults",
                       "instead: 8917 for Anthropic clients and 8918 for OpenAI clients.",
                       "The control port serves the dashboard: open http://127.0.0.1:7102/ in a",
                       "browser while the daemon runs.",
                   }),
                   ""});
}

// The lines to paste, pasted into a shell as they stand, reach a tool that
// shell starts.
TEST(VelmoraHelp, PortLinesPastedIntoAShellReachTheToolsItStarts) {
  ToolHome home;
  const ToolResult help = home.run({"help", "ports"});
  ASSERT_EQ(help.status, 0);
  std::string pasted;
  std::istringstream lines(help.out);
  for (std::string line; std::getline(lines, line);) {
    if (line.find("_BASE_URL=") != std::string::npos) pasted += line + "\n";
  }
  home.program = "/bin/sh";
  home.argv0 = "sh";
  const ToolResult shell = home.run({"-c", pasted + "exec env"});
  ASSERT_EQ(shell.status, 0) << shell.err;
  const std::string seen = "\n" + shell.out;
  EXPECT_NE(seen.find("\nANTHROPIC_BASE_URL=http://127.0.0.1:8900\n"), std::string::npos) << pasted << shell.out;
  EXPECT_NE(seen.find("\nOPENAI_BASE_URL=http://127.0.0.1:8901/v1\n"), std::string::npos) << pasted << shell.out;
}

TEST(VelmoraCommands, EveryOtherWordNeedsTheConfigurationFirst) {
  ToolHome home;
  const std::string missing = "no configuration at " + home.configFile() + " — run `velmora setup` first\n";
  for (const char* word : {"start", "restart", "config", "model", "mode", "frobnicate"}) {
    expectRun(home, {{word}, 1, "", missing});
  }
  // Stopping needs none: the state directory names the daemon. Another
  // test's daemon may hold the default control port meanwhile; it is left
  // alone.
  const ToolResult stopped = home.run({"stop"});
  if (stopped.status == 0) {
    EXPECT_EQ(stopped.out, "not running\n");
  } else {
    EXPECT_EQ(stopped.status, 1);
    EXPECT_TRUE(stopped.err.ends_with("not touching it\n")) << stopped.err;
  }
  home.env["VELMORA_CLI_CONFIG"] = "";
  expectRun(home, {{"start"}, 1, "", "no configuration at  — run `velmora setup` first\n"});
}

// Without a configuration file the readers of the daemon take the defaults,
// and so reach the daemon `make run` starts: its default control port and
// the state directory both resolve alike. Skipped where something else
// holds that port.
TEST(VelmoraCommands, WithoutAConfigurationTheReadersReachTheDefaultDaemon) {
  ToolHome home;
  home.anthropicPort = freePort();
  home.openaiPort = freePort();
  home.controlPort = 8902;
  if (!portIsFree(home.controlPort)) GTEST_SKIP() << "port 8902 is in use";
  const HandStartedDaemon daemon(home, home.stateDir());
  if (!daemon.answering()) GTEST_SKIP() << "port 8902 was taken meanwhile";

  ToolResult result = home.run({"status"});
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_TRUE(result.out.starts_with("mode:      watch\n")) << result.out;
  EXPECT_TRUE(result.out.ends_with("dashboard: http://127.0.0.1:8902/\n")) << result.out;
  result = home.run({"stats"});
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_TRUE(result.out.starts_with("requests:            0\n")) << result.out;
  expectRun(home, {{"log"}, 0, "no requests yet (the transcript is RAM-only and empties on restart)\n", ""});
  // A file with problems is still reported, not passed over for the defaults.
  writeText(home.configFile(), "mode: fast\n");
  expectRun(home, {{"status"}, 1, "", home.configFile() + " has problems:\n  line 1: mode must be off, watch or protect (got `fast`)\n"});
  fs::remove(home.configFile());

  // Stopping needs no file either.
  expectRun(home, {{"stop"}, 0, "stopped\n", ""});
  expectRun(home, {{"stats"}, 0, "not running\n", ""});
  EXPECT_FALSE(fs::exists(home.configFile()));
}

TEST(VelmoraCommands, AnswersWithoutADaemon) {
  ToolHome home;
  home.writeConfig("mode: monitor\nnames: false\n");
  const std::string wrote = "wrote " + home.configFile() + "\n";
  const std::string rendered = "# Velmora CLI configuration. `velmora help config` documents every key.\nmode: watch\n"
                               "anthropic_port: " + std::to_string(home.anthropicPort) +
                               "\nopenai_port: " + std::to_string(home.openaiPort) +
                               "\ncontrol_port: " + std::to_string(home.controlPort) + "\nnames: false\n";
  const Case cases[] = {
      {{"frobnicate"}, 2, "", "unknown command `frobnicate` — `velmora help` lists them\n"},
      {{"status"}, 0, "not running (configured mode: watch)\n", ""},
      {{"stats"}, 0, "not running\n", ""},
      {{"log"}, 0, "not running\n", ""},
      {{"stop"}, 0, "not running\n", ""},
      {{"config"}, 0, "file: " + home.configFile() + "\n\n" + rendered, ""},
      {{"model"}, 0, "no models — `velmora model fetch` downloads one (~1.2 GB)\n", ""},
      {{"model", "list"}, 0, "no models — `velmora model fetch` downloads one (~1.2 GB)\n", ""},
      {{"model", "remove"}, 2, "", "usage: velmora model [list|fetch [compact]|use <id>]\n"},
      {{"model", "use"}, 2, "", "usage: velmora model use <id-or-path>\n"},
      {{"model", "use", "nothere"}, 1, "", "no bundle at nothere — `velmora model list`\n"},
      {{"mode"}, 0, "mode: watch — `velmora mode off|watch|protect` changes it\n", ""},
      {{"mode", "monitor"}, 2, "", "usage: velmora mode off|watch|protect\n"},
  };
  for (const Case& c : cases) expectRun(home, c);
  // Neither a usage error nor a read rewrote the file as typed.
  EXPECT_NE(readText(home.configFile()).find("mode: monitor"), std::string::npos);

  expectRun(home, {{"mode", "off"}, 0, wrote, ""});
  EXPECT_NE(readText(home.configFile()).find("mode: off\n"), std::string::npos);
  expectRun(home, {{"start"}, 0, "mode is off — nothing to start (see `velmora mode`)\n", ""});
}

TEST(VelmoraCommands, AConfigurationWithProblemsStopsStartBeforeAnything) {
  ToolHome home;
  writeText(home.configFile(), "mode: fast\n  names: true\nmodle_dir: /x\nopenai_port: 0\n");
  const ToolResult result = home.run({"start"});
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, home.configFile() + " has problems:\n"
                        "  line 2: indentation is not part of this file's format (flat keys only)\n"
                        "  line 1: mode must be off, watch or protect (got `fast`)\n"
                        "  line 3: unknown key `modle_dir` — did you mean `model_dir`?\n"
                        "  line 4: openai_port must be a port between 1 and 65535\n");
  EXPECT_FALSE(fs::exists(home.stateDir()));
}

// Only a small regular file is read as the configuration: nothing else may
// hang the tool, exhaust its memory or pass for an empty file.
TEST(VelmoraCommands, TheConfigurationIsASmallRegularFile) {
  ToolHome home;
  const std::string defaults = "# Velmora CLI configuration. `velmora help config` documents every key.\nmode: watch\n"
                               "anthropic_port: 8900\nopenai_port: 8901\ncontrol_port: 8902\n";
  const std::string fifo = home.path("fifo.yaml");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  fs::create_directories(home.path("dir.yaml"));
  writeText(home.path("bom.yaml"), "\xEF\xBB\xBFmode: protect\nnames: false\n");
  writeText(home.path("large.yaml"), "# " + std::string(size_t{1} << 20, 'x') + "\nmode: protect\n");
  writeText(home.path("limit.yaml"), "mode: protect\n#" + std::string((size_t{1} << 20) - 16, 'x') + "\n");
  writeText(home.path("secret.yaml"), "endpoint_url: https://user:hunter2@engine.example\n");
  struct FileCase {
    std::string file;
    int status;
    std::string out;
    std::string err;
  };
  const FileCase cases[] = {
      {"bom.yaml", 0, "mode: protect\n" + defaults.substr(defaults.find("anthropic_port")) + "names: false\n", ""},
      {"limit.yaml", 0, "mode: protect\n" + defaults.substr(defaults.find("anthropic_port")) + "names: true\n", ""},
      {"dir.yaml", 1, "", ": not a regular file\n"},
      {"fifo.yaml", 1, "", ": not a regular file\n"},
      {"/dev/zero", 1, "", ": not a regular file\n"},
      {"large.yaml", 1, "", ": larger than 1048576 bytes\n"},
      {"secret.yaml", 1, "", " has problems:\n  line 1: endpoint_url must not carry credentials (user:password@)\n"},
  };
  for (const FileCase& c : cases) {
    SCOPED_TRACE(c.file);
    const std::string path = c.file.starts_with('/') ? c.file : home.path(c.file);
    home.env["VELMORA_CLI_CONFIG"] = path;
    const ToolResult result = home.run({"config"});
    EXPECT_EQ(result.status, c.status);
    if (c.status == 0) {
      EXPECT_EQ(result.out, "file: " + path + "\n\n" + defaults.substr(0, defaults.find("mode:")) + c.out);
      EXPECT_EQ(result.err, "");
    } else {
      EXPECT_EQ(result.out, "");
      EXPECT_EQ(result.err, (c.err.starts_with(':') ? "cannot read " + path : path) + c.err);
    }
  }
}

TEST(VelmoraSetup, TheDialogueReadsStandardInput) {
  ToolHome home;
  const std::string wrote = "wrote " + home.configFile() + "\n";
  const std::string next = "next: `velmora start`, then `velmora help ports` to route your tools.\n";
  const std::string intro = "Velmora CLI setup — Enter keeps the value in brackets.\n\n";
  const std::string detection = "Detection: path to a model bundle, a self-hosted engine URL, or `none`";
  const std::string names = "Find names and cities on this device (yes / no)";

  // Input at its end takes every default.
  ToolResult result = home.run({"setup"});
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.out,
            intro + "Mode (off / watch / protect) [watch]: " + detection + " [none]: " + names + " [yes]: " + wrote + next);
  EXPECT_EQ(readText(home.configFile()),
            "# Velmora CLI configuration. `velmora help config` documents every key.\nmode: watch\n"
            "anthropic_port: 8900\nopenai_port: 8901\ncontrol_port: 8902\nnames: true\n");

  // Leading blanks and the daemon's word for watch are not modes here; protect
  // without an engine warns before the file is written.
  result = home.run({"setup"}, " protect\nmonitor\nprotect\nnone\nmaybe\nno\n");
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.out, intro + "Mode (off / watch / protect) [watch]:   ` protect` is not a mode. "
                                "`velmora help modes` explains them.\n"
                                "Mode (off / watch / protect) [watch]:   `monitor` is not a mode. "
                                "`velmora help modes` explains them.\n"
                                "Mode (off / watch / protect) [watch]: " + detection + " [none]: " + names +
                                " [yes]:   `maybe` is neither yes nor no.\n" + names + " [yes]: "
                                "\nProtect without a model falls back to the pattern floor — much\n"
                                "weaker. `velmora help model` explains how to get one.\n\n" + wrote + next);
  EXPECT_TRUE(readText(home.configFile()).ends_with("\nnames: false\n"));

  // A URL answer sets the engine and clears the bundle; the loaded values
  // are the defaults shown.
  writeText(home.configFile(), "mode: protect\nmodel_dir: /opt/bundle\ncontrol_port: 9100\n");
  result = home.run({"setup"}, "\nhttps://engine.local:8443\n");
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.out, intro + "Mode (off / watch / protect) [protect]: " + detection + " [/opt/bundle]: " + names +
                            " [yes]: " + wrote + next);
  EXPECT_EQ(readText(home.configFile()),
            "# Velmora CLI configuration. `velmora help config` documents every key.\nmode: protect\n"
            "endpoint_url: \"https://engine.local:8443\"\nanthropic_port: 8900\nopenai_port: 8901\n"
            "control_port: 9100\nnames: true\n");

  // An answer that only begins with http is saved; the next load reports it.
  result = home.run({"setup"}, "watch\nhttpfoo\n");
  EXPECT_EQ(result.status, 0);
  result = home.run({"config"});
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.err, home.configFile() + " has problems:\n  line 3: endpoint_url must start with http:// or https://\n");
}

TEST(VelmoraSetup, AnUnwritableConfigurationIsReportedNotConfirmed) {
  ToolHome home;
  // Below a regular file: no directory can be made there, not even by root.
  writeText(home.path("plain"), "x");
  for (const char* path : {"plain/sub/velmora.yaml", "plain/velmora.yaml"}) {
    SCOPED_TRACE(path);
    home.env["VELMORA_CLI_CONFIG"] = home.path(path);
    const ToolResult result = home.run({"setup"});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out.find("wrote"), std::string::npos);
    EXPECT_NE(result.err.find("could not"), std::string::npos);
  }
}

TEST(VelmoraCommands, StateDirectoryFailuresEndInAnOrderlyWay) {
  ToolHome home;
  home.writeConfig();
  // Set but empty: nothing to create the daemon's directory from.
  home.env["VELMORA_STATE_DIR"] = "";
  home.workDir = home.path("work");
  fs::create_directories(home.workDir);
  ToolResult result = home.run({"start"});
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, "the state directory is empty (VELMORA_STATE_DIR is set to nothing)\n");
  result = home.run({"model", "fetch"});
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.err, "the state directory is empty (VELMORA_STATE_DIR is set to nothing)\n");
  EXPECT_TRUE(fs::is_empty(home.workDir));
  // status and stop look in the working directory instead.
  EXPECT_EQ(home.run({"stop"}).out, "not running\n");

  // A state directory below a regular file cannot be created.
  writeText(home.path("plain"), "x");
  home.env["VELMORA_STATE_DIR"] = home.path("plain/state");
  for (const char* command : {"start", "model"}) {
    SCOPED_TRACE(command);
    result = home.run({command, "fetch"});
    EXPECT_EQ(result.status, 1);
    EXPECT_FALSE(result.err.empty());
  }
}

TEST(VelmoraModels, UseAndListBundles) {
  ToolHome home;
  home.writeConfig("names: false\nendpoint_url: https://engine.local\n");
  const fs::path models = fs::path(home.stateDir()) / "models";
  const fs::path complete = models / "alpha";
  const fs::path partial = models / "beta";
  fs::create_directories(complete);
  fs::create_directories(partial);
  for (const char* name : {"model.int8.onnx", "tokenizer.json", "labels.json"}) writeText(complete / name, "x");
  for (const char* name : {"model.fp32.onnx", "tokenizer.json", "calibration.json", "manifest.json"}) {
    writeText(partial / name, "x");
  }
  writeText(models / "stray-file", "x");

  ToolResult result = home.run({"model", "use", "beta"});
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.err, partial.string() + " is incomplete (needs a graph, tokenizer.json, labels.json)\n");
  EXPECT_NE(readText(home.configFile()).find("endpoint_url"), std::string::npos);

  result = home.run({"model", "use", "alpha"});
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.out, "wrote " + home.configFile() + "\n");
  const std::string saved = readText(home.configFile());
  EXPECT_NE(saved.find("model_dir: " + complete.string() + "\n"), std::string::npos);
  EXPECT_EQ(saved.find("endpoint_url"), std::string::npos);

  // Directory order is the listing's own: compare as a set of lines.
  result = home.run({"model", "list"});
  EXPECT_EQ(result.status, 0);
  EXPECT_TRUE(result.out == "* alpha\n  beta  (incomplete)\n" || result.out == "  beta  (incomplete)\n* alpha\n")
      << result.out;

  // A bundle outside the models folder, named by a relative path from the
  // working directory, is stored absolute and listed last.
  const fs::path outside = home.path("work/mine");
  fs::create_directories(outside);
  for (const char* name : {"model.fp32.onnx", "tokenizer.json", "labels.json"}) writeText(outside / name, "x");
  home.workDir = home.path("work");
  result = home.run({"model", "use", "mine"});
  EXPECT_EQ(result.status, 0);
  result = home.run({"model"});
  EXPECT_TRUE(result.out.ends_with("* " + outside.string() + "  (external path)\n")) << result.out;
  EXPECT_EQ(result.out.find("* alpha"), std::string::npos);

  fs::remove_all(models);
  result = home.run({"model"});
  EXPECT_EQ(result.out, "* " + outside.string() + "  (external path)\n");
}

}  // namespace
}  // namespace velmora
