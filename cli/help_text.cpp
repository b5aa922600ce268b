/*
 * Supplies the text of each `velmora help` topic. Most topics are fixed raw strings looked up by
 * name in helpText. The ports topic is built on each call from the configuration as peekConfig
 * reads it, so the addresses shown are the ports that `velmora start` would use. An unknown topic
 * returns false and leaves the caller's text as it was.
 */
#include "cli/help_text.h"

#include <algorithm>
#include <map>
#include <string>

#include "cli/cli_config.h"

namespace velmora {

namespace {

// Shown for the empty topic; each topic named on its last line has an entry in helpText.
constexpr const char* kGeneral =
    R"(velmora — the free command-line edition of the Velmora Connector.

Commands:
  velmora setup              Interactive first-run: writes the config file
  velmora start              Start the daemon with the configured settings
  velmora stop               Stop the daemon
  velmora restart            Stop, then start
  velmora status             What runs, in which mode, with which engine
  velmora mode off|watch|protect   Change the mode (restarts the daemon)
  velmora stats              Requests, cost and protected entities so far
  velmora model list         The downloaded model bundles and the one in use
  velmora model fetch        Download the detection model (~1.2 GB)
  velmora model use <id>     Point the config at a downloaded bundle
  velmora log                The last requests (RAM-only transcript)
  velmora config             Show the effective configuration and its file
  velmora help <topic>       Topics: config, modes, model, ports, routing
)";

constexpr const char* kConfig =
    R"(The config file lives at ~/.config/velmora/velmora.yaml (override with
VELMORA_CLI_CONFIG). It is a FLAT subset of YAML: `key: value` lines,
lists as [a, b], comments with #. Keys:

  mode: off | watch | protect     What the connector does (default watch)
  model_dir: /path/to/bundle      A downloaded detection model
  endpoint_url: https://…         A self-hosted detection engine instead of model_dir
  anthropic_port: 8900            Local listener for Anthropic clients
  openai_port: 8901               Local listener for OpenAI clients
  control_port: 8902              Loopback control API + dashboard
  state_dir: /path                Metrics, vault, CA (default: ~/.local/share/velmora)
  names: true                     Find names and cities on the device
  intercept_apps: [claude-desktop, chatgpt]   Desktop apps to intercept
  intercept_port: 8903            Port for the interception proxy

model_dir and endpoint_url exclude each other. The name lists of `names`
hold German, English, French, Italian and Japanese names and the larger
cities of Germany, the UK, the US and Japan; other cities are not found.
Without state_dir, VELMORA_STATE_DIR names the state directory, else
$XDG_DATA_HOME/velmora, else ~/.local/share/velmora: the daemon's own
default, so `make run` and `velmora start` share it.
)";

constexpr const char* kModes =
    R"(off      Nothing runs. Tools talk to their vendors directly.
watch    The daemon forwards everything unchanged and records what went
         where and what it cost. Message content is not stored; a
         provider's error message is, as the provider wrote it, and it
         may quote your request.
protect  Personal data is replaced before a request leaves this machine,
         and restored in the answer you read. Runs with the pattern
         detector alone (email, IBAN, card, phone, IP); a detection model
         (model_dir), a self-hosted engine (endpoint_url) or `names: true`
         find more.

A mode change restarts the daemon: the mode is a launch flag, and a
restart takes about two seconds.
)";

constexpr const char* kModel =
    R"(Protection quality comes from the detection model. Get one:

  1. `velmora model fetch` downloads the model bundle; `velmora model use
     velmora-pii-m-v1.3` points model_dir at it (any bundle folder works).
  2. Or run a self-hosted detection engine and set endpoint_url to its URL.
  3. Without either, the built-in patterns cover labelled values and known
     shapes, and `names: true` finds German, English, French, Italian and
     Japanese names and the larger cities of Germany, the UK, the US and
     Japan on the device — honest, but far weaker.
)";

// With the ports the daemon that `velmora start` runs will listen on: those
// of the configuration file when there is one.
std::string portsText() {
  // peekConfig sets `found`, which picks which of the two explanations below is printed; the ports
  // come from the returned configuration either way.
  bool found = false;
  const CliConfig config = peekConfig(found);
  // Exported, so that a line pasted into a shell reaches the tools started
  // from it, not the shell alone.
  const std::string anthropic =
      "  export ANTHROPIC_BASE_URL=http://127.0.0.1:" + std::to_string(config.anthropic_port);
  // The OpenAI SDKs append "/chat/completions" to their base URL; the
  // Anthropic SDK appends "/v1/messages" to its own.
  const std::string openai =
      "  export OPENAI_BASE_URL=http://127.0.0.1:" + std::to_string(config.openai_port) + "/v1";
  // The comments line up three spaces past the longer export line. With ports 8900 and 8901 both
  // lines are 49 characters, so each gets three spaces of padding before its "#".
  const size_t width = std::max(anthropic.size(), openai.size()) + 3;
  std::string text = "Point your tools at the local listeners:\n\n";
  text += anthropic + std::string(width - anthropic.size(), ' ') + "# Claude Code and friends\n";
  text += openai + std::string(width - openai.size(), ' ') + "# OpenAI-speaking tools\n\n";
  text += "OpenAI clients need the /v1; Anthropic clients add it themselves.\n";
  // This names the configuration file only when peekConfig reported finding one; otherwise it says
  // the ports are the defaults.
  text += found ? "These are the ports of " + configPath() + ", for the daemon `velmora start` runs.\n"
                : "These are the ports of the daemon `velmora start` runs, the tool's defaults;\n"
                  "anthropic_port and openai_port in the config file change them.\n";
  text +=
      "velmorad started by hand, as `make run` does, listens on its own defaults\n"
      "instead: 8917 for Anthropic clients and 8918 for OpenAI clients.\n";
  // The dashboard URL uses the configured control port, read from the same configuration as the
  // listener ports.
  text += "The control port serves the dashboard: open http://127.0.0.1:" + std::to_string(config.control_port) +
          "/ in a\nbrowser while the daemon runs.\n";
  return text;
}

constexpr const char* kRouting =
    R"(CLI tools route through environment variables (see `velmora help ports`).
Desktop apps need interception: list them in intercept_apps and trust the
generated CA certificate. Certificate trust is a system change the CLI
does not make for you; at your own risk, trust mitm-root.pem from the
state directory by hand.
)";

}  // namespace

bool helpText(const std::string& topic, std::string& text) {
  // Ports is handled before the table because its text depends on the configuration at the time of
  // the call.
  if (topic == "ports") {
    text = portsText();
    return true;
  }
  // The static table is built once; the empty key maps to the general text.
  static const std::map<std::string, const char*> topics = {
      {"", kGeneral}, {"config", kConfig}, {"modes", kModes}, {"model", kModel}, {"routing", kRouting}};
  const auto found = topics.find(topic);
  // On an unknown topic `text` is not written.
  if (found == topics.end()) return false;
  text = found->second;
  return true;
}

}  // namespace velmora
